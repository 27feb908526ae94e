// The listener of one port and the connections it admits, each served by a
// worker thread of its own with its own HTTP(S) server object. The listener
// owns its connections; a connection's worker is done with it before it is
// destroyed, and every worker ends before the listener is destroyed.
//
// Threads block on their socket and on a wake event, never poll: an idle
// service costs no wake-ups, and a stop reaches every thread at once. Each
// connection bounds the time a client may hold it without sending what it
// owes (a TLS handshake, a request head, a body, a WebSocket's liveness), so
// that silent or trickling clients cannot keep other pages out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "routing/dispatcher.h"
#include "toolkit/certificate.h"
#include "toolkit/http_server.h"
#include "toolkit/socket.h"
#include "toolkit/websocket.h"

namespace sealdesk {

using RequestCallback = std::function<void(const SignCore::TElHTTPServerRequestParams& request)>;

// How long a client may hold a connection without doing its part.
struct ConnectionLimits {
    // From the connection's start to a finished TLS handshake.
    std::chrono::milliseconds handshake{std::chrono::seconds(20)};
    // From a request head's first byte to its end.
    std::chrono::milliseconds head{std::chrono::seconds(20)};
    // Between two bytes of a request body.
    std::chrono::milliseconds body_stall{std::chrono::seconds(30)};
    // Waiting for a request (a new connection, or keep-alive after an answer).
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    // A WebSocket that sent nothing this long is pinged, and closed when
    // nothing comes within as long again.
    std::chrono::milliseconds websocket_ping{std::chrono::seconds(30)};
    // A client that takes no byte of an answer this long loses the answer
    // and the connection.
    std::chrono::milliseconds stalled_send{std::chrono::seconds(30)};

    // The defaults; SEALDESK_CONNECTION_LIMITS_MS="handshake,head,body,idle,
    // ping,send" (milliseconds) replaces them, so that tests of the limits
    // need not wait for minutes.
    static ConnectionLimits FromEnvironment();
};

// What a listener gives each of its connections.
struct ConnectionSettings {
    bool tls = false;
    SignCore::TElMemoryCertStorage* storage = nullptr;  // outlives the listener
    bool response_option = false;
    LogCallback log;
    RequestCallback request;
    ConnectionLimits limits;
    std::atomic<int>* websocket_sessions = nullptr;  // the listener's count
};

class THTTPSServerThread {
public:
    // WebSocket sessions one listener keeps at once; a further upgrade is
    // refused (503), so that long-lived sessions cannot take every slot.
    static constexpr int kMaxWebSocketSessions = 64;
    // All request bodies held at once, over every connection of the
    // process; a request that would pass it is refused (400).
    static constexpr std::uint64_t kBodyBudgetBytes = 4 * SignCore::TElHTTPSServer::kMaxBodyBytes;

    THTTPSServerThread(std::unique_ptr<SignCore::TElSocket> socket, const ConnectionSettings& settings);
    // Ends the session. The connection must not be serving (Serve returned,
    // or was never called).
    ~THTTPSServerThread();
    THTTPSServerThread(const THTTPSServerThread&) = delete;
    THTTPSServerThread& operator=(const THTTPSServerThread&) = delete;

    // Serves the client until it leaves, its time is up or a stop comes, on
    // the calling thread (a worker of the listener); Finished() is then true
    // and the caller must not touch the connection again.
    void Serve();
    void RequestStop();
    bool Finished() const { return finished_; }

    // Since when the connection has waited for a request with no byte of it
    // arrived; nullopt while it serves one (or is a WebSocket, or ending).
    std::optional<std::chrono::steady_clock::time_point> IdleSince() const;
    // Closes the connection if it still waits as it did at `since`; false
    // when it has started on a request meanwhile (it then stays).
    bool EvictIfIdleSince(std::chrono::steady_clock::time_point since);
    // True once the listener took the connection back; it ends soon.
    bool Evicted() const { return idle_since_ == kEvicted; }

private:
    enum class Phase { Handshake, Idle, Head, Body, WebSocket };

    Phase CurrentPhase() const;
    void Log(const std::string& text) const;
    // Socket input and output of the server.
    void HandleSend(const std::uint8_t* data, std::size_t size);
    void AbandonSending();
    std::size_t HandleReceive(std::uint8_t* buffer, std::size_t max);
    // Request intake, body, response.
    void HandleRequest(SignCore::TElHTTPServerRequest& request, bool& handled);
    void HandleData(const std::uint8_t* data, std::size_t size);
    void HandleDataComplete();
    void DispatchAndRespond();
    void HandleClose(int reason);
    void HandleTLSError(int code, bool fatal, bool remote);
    void HandleWebSocketText(const std::string& text);
    bool AcceptWebSocket();
    // The share of the body budget this request holds.
    bool ReserveBody(std::uint64_t total);
    void ReleaseBody();

    static constexpr std::int64_t kBusy = -1;
    static constexpr std::int64_t kEvicted = -2;

    std::atomic<bool> stop_request_{false};
    std::atomic<bool> finished_{false};
    // The steady clock's count since which the connection is idle, or kBusy,
    // or kEvicted once the listener took it back.
    std::atomic<std::int64_t> idle_since_{kBusy};
    SignCore::TElWakeEvent wake_;
    SignCore::TElWebSocketServer* websocket_ = nullptr;  // the server's, not owned
    std::unique_ptr<SignCore::TElSocket> socket_;
    std::unique_ptr<SignCore::TElHTTPSServer> server_;
    std::unique_ptr<SignCore::TElHTTPServerRequestParams> request_params_;
    std::unique_ptr<SignCore::TElHTTPServerResponseParams> response_params_;
    bool response_option_ = false;
    bool collecting_body_ = false;
    std::string body_;
    std::uint64_t body_reserved_ = 0;
    bool websocket_counted_ = false;
    std::chrono::steady_clock::time_point last_receive_;
    ConnectionSettings settings_;
};

// The threads that accept and serve a listener's clients, one connection at
// a time each. Idle threads take turns at the listening socket: a new client
// wakes one of them (blocked, no wake-ups while none comes), which admits it
// and serves it itself, so that a client costs no hand-over between threads
// and no thread start. When the last idle thread takes a client, another is
// started, so that one always listens while the rest serve; beyond a few
// idle ones, a thread that finished its connection ends, so that memory goes
// back after a burst.
class ConnectionWorkers {
public:
    // Threads kept waiting for clients beyond those serving.
    static constexpr std::size_t kSpareThreads = 8;

    // Makes the connection of an accepted client, or refuses it (nullptr).
    using Admit = std::function<THTTPSServerThread*(std::unique_ptr<SignCore::TElSocket> client)>;
    // Told of each connection a thread finished serving; may destroy it.
    using Finished = std::function<void(THTTPSServerThread* connection)>;

    // Both callbacks run on the workers, outside the workers' lock.
    // LISTENING and STOP outlive the workers; STOP raised ends every thread
    // that is not serving.
    ConnectionWorkers(SignCore::TElSocket& listening, const SignCore::TElWakeEvent& stop, Admit admit,
                      Finished finished);
    // Waits for every worker: STOP must have been raised and the
    // connections being served asked to stop.
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    // Starts the first thread. Throws std::system_error when none can be had.
    void Start();

private:
    void Work();
    // Starts a thread; under the lock. Throws std::system_error.
    void AddThread();

    SignCore::TElSocket& listening_;
    const SignCore::TElWakeEvent& stop_;
    Admit admit_;
    Finished finished_;
    std::mutex lock_;
    std::size_t idle_ = 0;  // threads waiting for a client
    bool stopping_ = false;
    std::vector<std::jthread> threads_;  // an ending spare takes itself out
};

class THTTPSServerListeningThread {
public:
    // Connections one listener keeps at once. When all are taken, the one
    // that has waited longest for a request makes room for a new client;
    // when every one is busy, the new client is closed at once, so that a
    // flood of sockets cannot exhaust the process.
    static constexpr std::size_t kMaxConnections = 256;

    explicit THTTPSServerListeningThread(unsigned short port);
    // Stops, then ends every connection and waits for their threads.
    ~THTTPSServerListeningThread();
    THTTPSServerListeningThread(const THTTPSServerListeningThread&) = delete;
    THTTPSServerListeningThread& operator=(const THTTPSServerListeningThread&) = delete;

    void Start(bool tls, SignCore::TElMemoryCertStorage* storage, bool option, LogCallback log,
               RequestCallback request);
    // Stops accepting and waits for the listener's thread; the connections
    // go with the listener.
    void Stop();
    // Told, on the listener's thread, that the port could not be bound (held
    // by another program, or by another user's service). Set before Start.
    void SetBindFailedCallback(std::function<void(unsigned short port)> callback) {
        bind_failed_callback_ = std::move(callback);
    }

private:
    void Run();
    void Log(const std::string& text) const;
    // The connection of an accepted client, in the table, or nullptr (the
    // client closed) when it is not admitted, the table has no room or a
    // stop has come. Called on the worker that accepted it.
    THTTPSServerThread* Admit(std::unique_ptr<SignCore::TElSocket> client);
    // Destroys CONNECTION, which its worker finished serving, unless the
    // listener's destructor has taken the table over. Called on the worker.
    void Release(THTTPSServerThread* connection);
    // Room for one more client: true when the table has a free slot, or an
    // idle connection gave its slot up. Under connections_lock_.
    bool MakeRoom();

    std::atomic<bool> stop_request_{false};
    SignCore::TElSocket socket_;
    SignCore::TElWakeEvent wake_;  // raised by a stop
    std::atomic<int> websocket_sessions_{0};
    ConnectionSettings settings_;
    std::function<void(unsigned short port)> bind_failed_callback_;
    // Added to and emptied of finished connections by the workers, and taken
    // over by the destructor. A connection is destroyed only once finished.
    std::mutex connections_lock_;
    std::vector<std::unique_ptr<THTTPSServerThread>> connections_;
    std::unique_ptr<ConnectionWorkers> workers_;
    std::jthread thread_;
};

}  // namespace sealdesk
