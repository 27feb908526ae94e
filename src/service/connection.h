// The listener of one port and the connections it admits, each on a thread
// of its own with its own HTTP(S) server object. The listener owns its
// connections; a connection's thread ends before the connection is
// destroyed, and the listener's before the listener is.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "routing/dispatcher.h"
#include "toolkit/certificate.h"
#include "toolkit/http_server.h"
#include "toolkit/socket.h"
#include "toolkit/streams.h"
#include "toolkit/websocket.h"

namespace sealdesk {

using RequestCallback = std::function<void(const SignCore::TElHTTPServerRequestParams& request)>;

// What a listener gives each of its connections.
struct ConnectionSettings {
    bool tls = false;
    SignCore::TElMemoryCertStorage* storage = nullptr;  // outlives the listener
    bool response_option = false;
    LogCallback log;
    RequestCallback request;
};

class THTTPSServerThread {
public:
    THTTPSServerThread(std::unique_ptr<SignCore::TElSocket> socket, const ConnectionSettings& settings);
    // Waits for the thread (ask it to stop first), then ends the session.
    ~THTTPSServerThread();
    THTTPSServerThread(const THTTPSServerThread&) = delete;
    THTTPSServerThread& operator=(const THTTPSServerThread&) = delete;

    // Starts the thread; throws std::system_error when none can be had.
    void Start();
    void RequestStop() { stop_request_ = true; }
    bool Finished() const { return finished_; }

private:
    void Run();
    void Log(const std::string& text) const;
    // Socket input and output of the server.
    void HandleSend(const std::uint8_t* data, std::size_t size);
    std::size_t HandleReceive(std::uint8_t* buffer, std::size_t max);
    // Request intake, body, response.
    void HandleRequest(SignCore::TElHTTPServerRequest& request, bool& handled);
    void HandleData(const std::uint8_t* data, std::size_t size);
    void HandleDataComplete();
    void DispatchAndRespond();
    void HandleClose(int reason);
    void HandleTLSError(int code, bool fatal, bool remote);
    void HandleWebSocketText(const std::string& text);

    std::atomic<bool> stop_request_{false};
    std::atomic<bool> finished_{false};
    SignCore::TElWebSocketServer* websocket_ = nullptr;  // the server's, not owned
    std::unique_ptr<SignCore::TElSocket> socket_;
    std::unique_ptr<SignCore::TElHTTPSServer> server_;
    std::unique_ptr<SignCore::TElHTTPServerRequestParams> request_params_;
    std::unique_ptr<SignCore::TElHTTPServerResponseParams> response_params_;
    bool response_option_ = false;
    bool collecting_body_ = false;
    std::unique_ptr<SignCore::TMemoryStream> body_;
    LogCallback log_callback_;
    RequestCallback request_callback_;
    std::jthread thread_;  // last: started after, and joined before, everything it uses
};

class THTTPSServerListeningThread {
public:
    // Connections one listener keeps at once; further clients are closed
    // at once, so that a flood of idle sockets cannot exhaust the process.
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
    // Destroys the connections whose threads have finished.
    void Sweep();

    std::atomic<bool> stop_request_{false};
    SignCore::TElSocket socket_;
    ConnectionSettings settings_;
    std::function<void(unsigned short port)> bind_failed_callback_;
    // Changed by the listener's thread while it runs, and by the destructor
    // after it; destroyed (which joins) outside the lock.
    std::mutex connections_lock_;
    std::vector<std::unique_ptr<THTTPSServerThread>> connections_;
    std::jthread thread_;
};

}  // namespace sealdesk
