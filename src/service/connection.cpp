#include "service/connection.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdio>
#include <system_error>

#include "platform/current_request.h"
#include "platform/operator_override.h"
#include "platform/requester.h"
#include "toolkit/sb_exception.h"

namespace sealdesk {

using namespace SignCore;
using namespace std::chrono_literals;

namespace {
// A client that takes no byte for this long while we send is given up.
constexpr auto kStalledSendLimit = 30s;
}  // namespace

// ---------------------------------------------------------------- connection

THTTPSServerThread::THTTPSServerThread(std::unique_ptr<TElSocket> socket, const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      server_(std::make_unique<TElHTTPSServer>()),
      request_params_(std::make_unique<TElHTTPServerRequestParams>()),
      response_option_(settings.response_option),
      body_(std::make_unique<TMemoryStream>()),
      log_callback_(settings.log),
      request_callback_(settings.request) {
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
}

THTTPSServerThread::~THTTPSServerThread() {
    if (thread_.joinable()) thread_.join();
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
}

void THTTPSServerThread::Start() {
    thread_ = std::jthread([this] { Run(); });
}

void THTTPSServerThread::Log(const std::string& text) const {
    if (log_callback_ && !text.empty()) log_callback_(std::string(text));
}

void THTTPSServerThread::Run() {
    // Work of this connection's requests (an upload) ends when the stop comes.
    RequestStopScope stop_scope(stop_request_);
    try {
        server_->Open();
        while (!stop_request_) {
            if (!socket_->Connected()) break;
            if (!socket_->CanReceive(500) || stop_request_) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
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
    finished_ = true;
}

void THTTPSServerThread::HandleSend(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    auto last_progress = std::chrono::steady_clock::now();
    while (offset < size && socket_->Connected()) {
        std::size_t sent = 0;
        const int error = socket_->Send(data + offset, size - offset, sent);
        offset += sent;
        if (sent > 0) last_progress = std::chrono::steady_clock::now();
        if (error == kWouldBlock) {
            // A client that stopped reading must not hold the stop or this
            // thread for ever.
            if (stop_request_ || std::chrono::steady_clock::now() - last_progress > kStalledSendLimit) return;
            socket_->CanSend(10);
            continue;
        }
        if (error != 0) return;
    }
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

void THTTPSServerThread::HandleRequest(TElHTTPServerRequest& request, bool& handled) {
    try {
        request_params_->Assign(&request);
        response_params_ = std::make_unique<TElHTTPServerResponseParams>();
        const std::string& url = request_params_->URL();
        if (url.empty() || url[0] != '/') request_params_->SetURL(TElURL::Parse(url).Path);
        body_->Clear();
        collecting_body_ = true;
        if (request_callback_) request_callback_(*request_params_);
        if (request_params_->ContentLength() <= 0 && !request_params_->Chunked() && !request_params_->ExpectContinue())
            DispatchAndRespond();
        handled = true;
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) throw;
        handled = false;
    }
}

void THTTPSServerThread::HandleData(const std::uint8_t* data, std::size_t size) {
    if (!collecting_body_) return;
    try {
        body_->Write(data, size);
    } catch (const std::exception&) {
    }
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
        Dispatch(*request_params_, *response_params_, *body_, response_option_, log_callback_, result);
    }
    try {
        server_->SendResponseHeaders(*response_params_);
        if (!result.empty()) {
            Log("Result data : " + result + "\n");
            TMemoryStream stream;
            stream.Write(result.data(), result.size());
            stream.Seek(0, SeekOrigin::Begin);
            server_->SendResponseBody(stream);
        }
        server_->FinishResponse();
        if (!request_params_->KeepAlive()) {
            server_->Close(false);
            if (socket_->Connected()) socket_->Close(false);
        }
    } catch (const std::exception& e) {
        if (!is_toolkit_exception(e)) throw;
    }
    // The body of a large upload is not kept past its request.
    body_->Clear();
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

// ------------------------------------------------------------------ listener

THTTPSServerListeningThread::THTTPSServerListeningThread(unsigned short port) { socket_.ListenPort = port; }

void THTTPSServerListeningThread::Start(bool tls, TElMemoryCertStorage* storage, bool option, LogCallback log,
                                        RequestCallback request) {
    settings_ = {tls, storage, option, std::move(log), std::move(request)};
    thread_ = std::jthread([this] { Run(); });
}

void THTTPSServerListeningThread::Stop() {
    stop_request_ = true;
    if (thread_.joinable()) thread_.join();
}

void THTTPSServerListeningThread::Log(const std::string& text) const {
    if (settings_.log && !text.empty()) settings_.log(std::string(text));
}

void THTTPSServerListeningThread::Sweep() {
    std::vector<std::unique_ptr<THTTPSServerThread>> done;
    {
        std::lock_guard guard(connections_lock_);
        auto still_running = std::stable_partition(connections_.begin(), connections_.end(),
                                                   [](const auto& connection) { return !connection->Finished(); });
        std::move(still_running, connections_.end(), std::back_inserter(done));
        connections_.erase(still_running, connections_.end());
    }
    // Each destruction joins its finished thread.
}

void THTTPSServerListeningThread::Run() {
    if (socket_.Bind() != 0 || socket_.Listen() != 0) {
        Log("Failed to bind socket to the port");
        if (bind_failed_callback_) bind_failed_callback_(socket_.ListenPort);
        return;
    }
    try {
        while (true) {
            if (stop_request_) {
                socket_.Close(true);
                return;
            }
            Sweep();
            std::unique_ptr<TElSocket> client = socket_.Accept(100);
            if (!client) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            Log("Client accepted: " + client->RemoteAddress());
            const bool admitted = client->RemoteAddress() == "127.0.0.1" || platform::operator_override_holds();
            std::size_t count = 0;
            {
                std::lock_guard guard(connections_lock_);
                count = connections_.size();
            }
            if (!admitted || count >= kMaxConnections) {
                client->Close(true);
                continue;
            }
            auto connection = std::make_unique<THTTPSServerThread>(std::move(client), settings_);
            try {
                connection->Start();
            } catch (const std::system_error& e) {
                // No thread to be had just now: drop this client, keep listening.
                std::fprintf(stderr, "sealdesk: cannot serve a client on port %u: %s\n", socket_.ListenPort, e.what());
                continue;
            }
            std::lock_guard guard(connections_lock_);
            connections_.push_back(std::move(connection));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sealdesk: listener on port %u ended: %s\n", socket_.ListenPort, e.what());
        socket_.Close(true);
    }
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() {
    Stop();
    std::vector<std::unique_ptr<THTTPSServerThread>> connections;
    {
        std::lock_guard guard(connections_lock_);
        connections.swap(connections_);
    }
    // All are asked first, so that they end together; each destruction
    // then waits for its own thread.
    for (const auto& connection : connections) connection->RequestStop();
    connections.clear();
    socket_.Close(true);
}

}  // namespace sealdesk
