#include "service/connection.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/current_request.h"
#include "platform/operator_override.h"
#include "platform/requester.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {

using namespace SignCore;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes of request bodies held now, by every connection of the process.
std::atomic<std::uint64_t> g_bodies_in_flight{0};

int wait_milliseconds(Clock::time_point deadline, Clock::time_point now) {
    if (deadline <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000LL));
}

// Request bodies are large buffers that live for one request. glibc raises
// its threshold for serving allocations from their own mappings each time
// such a buffer is freed, and later ones then come from the heap, which
// keeps their pages after they are freed. A fixed threshold gives each body
// back to the system when its request ends.
void keep_bodies_in_their_own_mappings() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
}

}  // namespace

ConnectionLimits ConnectionLimits::FromEnvironment() {
    ConnectionLimits limits;
    const char* text = std::getenv("SEALDESK_CONNECTION_LIMITS_MS");
    if (!text || !*text) return limits;
    std::chrono::milliseconds* fields[] = {&limits.handshake, &limits.head,           &limits.body_stall,
                                           &limits.idle,      &limits.websocket_ping, &limits.stalled_send};
    for (auto* field : fields) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end == text) break;
        if (value > 0) *field = std::chrono::milliseconds(value);
        if (*end != ',') break;
        text = end + 1;
    }
    return limits;
}

// ---------------------------------------------------------------- connection

THTTPSServerThread::THTTPSServerThread(std::unique_ptr<TElSocket> socket, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      server_(std::make_unique<TElHTTPSServer>()),
      request_params_(std::make_unique<TElHTTPServerRequestParams>()),
      response_option_(settings.response_option),
      settings_(settings) {
    server_->UseTLS = settings.tls;
    if (settings.storage) server_->CertStorage = settings.storage;
    server_->OnSend = [this](const std::uint8_t* data, std::size_t size) { HandleSend(data, size); };
    server_->OnReceive = [this](std::uint8_t* buffer, std::size_t max) { return HandleReceive(buffer, max); };
    server_->OnOpenConnection = [this] { Log("Connection opened"); };
    server_->OnCloseConnection = [this](int reason) { HandleClose(reason); };
    server_->OnRequest = [this](TElHTTPServerRequest& request, bool& handled) { HandleRequest(request, handled); };
    server_->OnData = [this](const std::uint8_t* data, std::size_t size) { HandleData(data, size); };
    server_->OnDataComplete = [this] { HandleDataComplete(); };
    server_->OnTLSError = [this](int code, bool fatal, bool remote) { HandleTLSError(code, fatal, remote); };
    server_->OnWebSocketSessionCreated = [this](TElWebSocketServer* session) { websocket_ = session; };
    server_->OnWebSocketSessionReady = [this](TElWebSocketServer* session) {
        session->OnTextMessage = [this](const std::string& text) { HandleWebSocketText(text); };
    };
    server_->AcceptWebSocket = [this] { return AcceptWebSocket(); };
}

THTTPSServerThread::~THTTPSServerThread() {
    if (server_) {
        try {
            if (server_->SessionActive()) server_->Close(!socket_ || !socket_->Connected());
        } catch (const std::exception&) {
        }
        server_->DetachEvents();
    }
    websocket_ = nullptr;
    server_.reset();
    socket_.reset();
    ReleaseBody();
    if (websocket_counted_ && settings_.websocket_sessions) settings_.websocket_sessions->fetch_sub(1);
}

void THTTPSServerThread::RequestStop() {
    stop_request_ = true;
    wake_.Raise();
}

std::optional<Clock::time_point> THTTPSServerThread::IdleSince() const {
    const std::int64_t since = idle_since_;
    if (since < 0) return std::nullopt;
    return Clock::time_point(Clock::duration(since));
}

bool THTTPSServerThread::EvictIfIdleSince(Clock::time_point since) {
    std::int64_t expected = since.time_since_epoch().count();
    if (!idle_since_.compare_exchange_strong(expected, kEvicted)) return false;
    wake_.Raise();
    return true;
}

void THTTPSServerThread::Log(const std::string& text) const {
    if (settings_.log && !text.empty()) settings_.log(std::string(text));
}

THTTPSServerThread::Phase THTTPSServerThread::CurrentPhase() const {
    if (server_->WebSocketActive()) return Phase::WebSocket;
    if (!server_->HandshakeDone()) return Phase::Handshake;
    if (server_->BetweenRequests()) return Phase::Idle;
    if (server_->ReadingHead()) return Phase::Head;
    return Phase::Body;
}

void THTTPSServerThread::Serve() {
    // Work of this connection's requests (an upload) ends when the stop comes.
    RequestStopScope stop_scope(stop_request_);
    const ConnectionLimits& limits = settings_.limits;
    try {
        server_->Open();
        const Clock::time_point opened = Clock::now();
        last_receive_ = opened;
        Phase phase = CurrentPhase();
        Clock::time_point phase_start = opened;
        bool received_any = false;
        bool ping_sent = false;
        while (!stop_request_ && socket_->Connected() && server_->Active()) {
            const Clock::time_point now = Clock::now();
            const Phase current = CurrentPhase();
            if (current != phase) {
                phase = current;
                phase_start = now;
            }
            Clock::time_point deadline;
            switch (phase) {
            case Phase::Handshake: deadline = opened + limits.handshake; break;
            case Phase::Idle: deadline = phase_start + limits.idle; break;
            case Phase::Head: deadline = phase_start + limits.head; break;
            case Phase::Body: deadline = last_receive_ + limits.body_stall; break;
            case Phase::WebSocket: deadline = last_receive_ + limits.websocket_ping * (ping_sent ? 2 : 1); break;
            }
            // Waiting for a request with nothing of it here: the listener may
            // take the slot back for a new client. A TLS client that has not
            // begun its handshake waits the same way.
            const bool idle = phase == Phase::Idle || (phase == Phase::Handshake && !received_any);
            if (idle) {
                std::int64_t expected = kBusy;
                idle_since_.compare_exchange_strong(expected, phase_start.time_since_epoch().count());
            }
            const WaitResult waited = socket_->WaitReceive(wake_, wait_milliseconds(deadline, now));
            // Busy from here on unless the listener took the slot meanwhile.
            if (idle_since_.exchange(kBusy) == kEvicted) {
                idle_since_ = kEvicted;
                break;
            }
            if (waited == WaitResult::Woken) continue;  // a stop: the loop's condition ends it
            if (waited == WaitResult::TimedOut) {
                if (Clock::now() < deadline) continue;
                if (phase == Phase::WebSocket && !ping_sent && websocket_) {
                    // An empty ping; any frame that comes back shows the peer alive.
                    websocket_->SendPing();
                    ping_sent = true;
                    continue;
                }
                break;  // the client did not do its part in time
            }
            received_any = true;
            ping_sent = false;
            last_receive_ = Clock::now();
            server_->DataAvailable();
        }
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) std::fprintf(stderr, "sealdesk: connection ended: %s\n", e.what());
    }
    try {
        if (server_->SessionActive()) server_->Close(!socket_->Connected());
        if (socket_->Connected()) socket_->Close(false);
    } catch (const std::exception&) {
    }
    // The last touch: from here on the worker hands the connection back
    // (Release), and no room is made by evicting it.
    finished_ = true;
}

void THTTPSServerThread::HandleSend(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    auto last_progress = Clock::now();
    while (offset < size && socket_->Connected()) {
        std::size_t sent = 0;
        const int error = socket_->Send(data + offset, size - offset, sent);
        offset += sent;
        if (sent > 0) last_progress = Clock::now();
        if (error == 0) continue;
        if (error != kWouldBlock || stop_request_) {
            AbandonSending();
            return;
        }
        const auto deadline = last_progress + settings_.limits.stalled_send;
        const auto now = Clock::now();
        if (now >= deadline) {
            AbandonSending();
            return;
        }
        socket_->WaitSend(wake_, wait_milliseconds(deadline, now));
    }
}

void THTTPSServerThread::AbandonSending() {
    // The rest of what was being sent can never arrive whole: a client must
    // not read an answer with bytes missing as if it were complete, nor the
    // next answer in its place. The connection ends here.
    // A reset, so that the bytes still queued are dropped too.
    if (socket_->Connected()) socket_->Abort();
}

std::size_t THTTPSServerThread::HandleReceive(std::uint8_t* buffer, std::size_t max) {
    std::size_t received = 0;
    const int error = socket_->Receive(buffer, max, received);
    if (error != 0 || received == 0) {
        socket_->Close(false);
        return 0;
    }
    return received;
}

bool THTTPSServerThread::ReserveBody(std::uint64_t total) {
    if (total <= body_reserved_) return true;
    const std::uint64_t more = total - body_reserved_;
    std::uint64_t held = g_bodies_in_flight.load();
    do {
        if (held + more > kBodyBudgetBytes) return false;
    } while (!g_bodies_in_flight.compare_exchange_weak(held, held + more));
    body_reserved_ = total;
    return true;
}

void THTTPSServerThread::ReleaseBody() {
    if (body_reserved_) g_bodies_in_flight.fetch_sub(body_reserved_);
    body_reserved_ = 0;
    std::string().swap(body_);
}

void THTTPSServerThread::HandleRequest(TElHTTPServerRequest& request, bool& handled) {
    try {
        request_params_->Assign(&request);
        response_params_ = std::make_unique<TElHTTPServerResponseParams>();
        const std::string& url = request_params_->URL();
        if (url.empty() || url[0] != '/') request_params_->SetURL(TElURL::Parse(url).Path);
        ReleaseBody();
        collecting_body_ = true;
        if (settings_.request) settings_.request(*request_params_);
        const std::int64_t length = request_params_->ContentLength();
        if (length > 0) {
            // The declared length is within the server's bound; held whole
            // from the start, the body never grows by copying itself.
            if (!ReserveBody(static_cast<std::uint64_t>(length))) {
                collecting_body_ = false;
                server_->RejectRequest(400);
                handled = true;
                return;
            }
            body_.reserve(static_cast<std::size_t>(length));
        }
        if (length <= 0 && !request_params_->Chunked() && !request_params_->ExpectContinue()) DispatchAndRespond();
        handled = true;
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) throw;
        handled = false;
    }
}

void THTTPSServerThread::HandleData(const std::uint8_t* data, std::size_t size) {
    if (!collecting_body_) return;
    // A chunked body declares no length: its share of the budget grows as
    // it comes, by at least a mebibyte at a time.
    const std::uint64_t needed = body_.size() + size;
    if (needed > body_reserved_ && !ReserveBody(std::max<std::uint64_t>(needed, body_reserved_ + 1024 * 1024)) &&
        !ReserveBody(needed)) {
        collecting_body_ = false;
        ReleaseBody();
        server_->RejectRequest(400);
        return;
    }
    body_.append(reinterpret_cast<const char*>(data), size);
}

void THTTPSServerThread::HandleDataComplete() { DispatchAndRespond(); }

void THTTPSServerThread::DispatchAndRespond() {
    collecting_body_ = false;
    std::string result;
    {
        // Questions this request asks the person at the machine show who
        // asks, and are cancelled when the client drops the connection.
        platform::RequesterScope requester(
            {request_params_->Header("Origin"), [this] { return !socket_ || socket_->PeerGone(); }});
        Dispatch(*request_params_, *response_params_, body_, response_option_, settings_.log, result);
    }
    // The body of a large request is not kept past its operation.
    ReleaseBody();
    try {
        server_->SendResponseHeaders(*response_params_);
        if (!result.empty()) {
            Log("Result data : " + result + "\n");
            server_->SendResponseBody(std::string_view(result));
        }
        const bool closing = !request_params_->KeepAlive();
        server_->FinishResponse(closing);
        if (closing && socket_->Connected()) socket_->Close(false);
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) throw;
    }
}

void THTTPSServerThread::HandleClose(int reason) {
    if (socket_ && socket_->Connected()) socket_->Close(false);
    Log("Connection closed: " + std::to_string(reason));
}

void THTTPSServerThread::HandleTLSError(int code, bool fatal, bool remote) {
    Log("SSL error: " + std::to_string(code) + ", fatal: " + (fatal ? "true" : "false") +
        ", remote: " + (remote ? "true" : "false"));
}

void THTTPSServerThread::HandleWebSocketText(const std::string& text) {
    Log("WebSocket text received = " + text);
    if (websocket_) websocket_->SendText("Response: " + text);
}

bool THTTPSServerThread::AcceptWebSocket() {
    if (websocket_counted_ || !settings_.websocket_sessions) return true;
    if (settings_.websocket_sessions->fetch_add(1) >= kMaxWebSocketSessions) {
        settings_.websocket_sessions->fetch_sub(1);
        return false;
    }
    websocket_counted_ = true;
    return true;
}

// ------------------------------------------------------------------- workers

ConnectionWorkers::ConnectionWorkers(TElSocket& listening, const TElWakeEvent& stop, Admit admit, Finished finished)
    : listening_(listening), stop_(stop), admit_(std::move(admit)), finished_(std::move(finished)) {}

ConnectionWorkers::~ConnectionWorkers() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    // No thread starts another once stopping_ is set, so the list holds
    // still without the lock, which the threads still take as they end.
    threads_.clear();  // joins each
}

void ConnectionWorkers::Start() {
    std::lock_guard guard(lock_);
    AddThread();
}

void ConnectionWorkers::AddThread() {
    threads_.emplace_back([this] { Work(); });
}

void ConnectionWorkers::Work() {
    std::optional<TElAcceptWait> wait;
    try {
        wait.emplace(listening_, stop_);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sealdesk: a worker cannot wait for clients on port %u: %s\n", listening_.ListenPort,
                     e.what());
        return;
    }
    std::unique_lock guard(lock_);
    for (;;) {
        if (stopping_) return;
        ++idle_;
        guard.unlock();
        const WaitResult waited = wait->Wait();
        std::unique_ptr<TElSocket> client = waited == WaitResult::Ready ? listening_.Accept() : nullptr;
        guard.lock();
        --idle_;
        if (waited != WaitResult::Ready) return;  // a stop
        if (!client) continue;                    // another thread took it
        if (idle_ == 0 && !stopping_) {
            // Someone must go on listening while this thread serves.
            try {
                AddThread();
            } catch (const std::system_error& e) {
                std::fprintf(stderr, "sealdesk: no thread to listen on port %u beside one serving: %s\n",
                             listening_.ListenPort, e.what());
            }
        }
        guard.unlock();
        if (THTTPSServerThread* connection = admit_(std::move(client))) {
            connection->Serve();
            finished_(connection);
        }
        guard.lock();
        if (idle_ >= kSpareThreads && !stopping_) {
            // A burst is ending: this thread leaves the list and lets go of
            // itself, so that its stack goes back as it ends rather than
            // when someone next joins it. Past this point it touches nothing
            // of the workers.
            const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::jthread& thread) {
                return thread.get_id() == std::this_thread::get_id();
            });
            if (self != threads_.end()) {
                self->detach();
                threads_.erase(self);
            }
            return;
        }
    }
}

// ------------------------------------------------------------------ listener

THTTPSServerListeningThread::THTTPSServerListeningThread(unsigned short port) { socket_.ListenPort = port; }

void THTTPSServerListeningThread::Start(bool tls, TElMemoryCertStorage* storage, bool option, LogCallback log,
                                        RequestCallback request) {
    keep_bodies_in_their_own_mappings();
    settings_ = {tls,
                 storage,
                 option,
                 std::move(log),
                 std::move(request),
                 ConnectionLimits::FromEnvironment(),
                 &websocket_sessions_};
    workers_ = std::make_unique<ConnectionWorkers>(
        socket_, wake_, [this](std::unique_ptr<TElSocket> client) { return Admit(std::move(client)); },
        [this](THTTPSServerThread* done) { Release(done); });
    thread_ = std::jthread([this] { Run(); });
}

void THTTPSServerListeningThread::Stop() {
    stop_request_ = true;
    wake_.Raise();
    if (thread_.joinable()) thread_.join();
}

void THTTPSServerListeningThread::Log(const std::string& text) const {
    if (settings_.log && !text.empty()) settings_.log(std::string(text));
}

THTTPSServerThread* THTTPSServerListeningThread::Admit(std::unique_ptr<TElSocket> client) {
    Log("Client accepted: " + client->RemoteAddress());
    const bool admitted = client->RemoteAddress() == "127.0.0.1" || platform::operator_override_holds();
    if (!admitted) {
        client->Close(true);
        return nullptr;
    }
    try {
        // Made before the lock is taken, so that the other workers do not
        // wait on its system calls; a client refused closes with it.
        auto connection = std::make_unique<THTTPSServerThread>(std::move(client), settings_);
        std::lock_guard guard(connections_lock_);
        // A stop that came meanwhile has taken the table, or is about to.
        if (stop_request_ || !MakeRoom()) return nullptr;
        connections_.push_back(std::move(connection));
        return connections_.back().get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sealdesk: cannot serve a client on port %u: %s\n", socket_.ListenPort, e.what());
    }
    return nullptr;
}

void THTTPSServerListeningThread::Release(THTTPSServerThread* connection) {
    std::unique_ptr<THTTPSServerThread> done;
    {
        std::lock_guard guard(connections_lock_);
        auto found = std::find_if(connections_.begin(), connections_.end(),
                                  [connection](const auto& held) { return held.get() == connection; });
        if (found == connections_.end()) return;  // the destructor holds it
        done = std::move(*found);
        connections_.erase(found);
    }
    // Destroyed outside the lock: its socket's close need not hold up the
    // other workers.
}

bool THTTPSServerListeningThread::MakeRoom() {
    std::size_t live = 0;
    for (const auto& connection : connections_)
        if (!connection->Finished() && !connection->Evicted()) ++live;
    if (live < kMaxConnections) return true;
    // The table is full: the connection that has waited longest for a
    // request gives its slot up. One that starts on a request meanwhile
    // keeps it, and the next one in line is asked.
    std::vector<std::pair<std::chrono::steady_clock::time_point, THTTPSServerThread*>> idle;
    for (const auto& connection : connections_)
        if (auto since = connection->IdleSince()) idle.emplace_back(*since, connection.get());
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [since, connection] : idle)
        if (connection->EvictIfIdleSince(since)) return true;
    return false;
}

void THTTPSServerListeningThread::Run() {
    if (socket_.Bind() != 0 || socket_.Listen() != 0) {
        Log("Failed to bind socket to the port");
        if (bind_failed_callback_) bind_failed_callback_(socket_.ListenPort);
        return;
    }
    // From here the workers take turns at accepting.
    try {
        workers_->Start();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "sealdesk: listener on port %u cannot start: %s\n", socket_.ListenPort, e.what());
    }
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
    Stop();
    std::vector<std::unique_ptr<THTTPSServerThread>> connections;
    {
        std::lock_guard guard(connections_lock_);
        connections.swap(connections_);
    }
    // All are asked first, so that they end together; the workers are
    // joined once they have, and only then do the connections go, and the
    // listening socket the workers waited on.
    for (const auto& connection : connections) connection->RequestStop();
    workers_.reset();
    connections.clear();
    socket_.Close(true);
}

}  // namespace sealdesk
