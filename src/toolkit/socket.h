// A TCP socket: the listening socket of a port (dual-stack, all addresses) or
// an accepted connection (non-blocking).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

namespace SignCore {

// The error a send or receive reports when the socket would block.
constexpr int kWouldBlock = 10035;

// An event another thread raises to end a wait at once (an eventfd): a stop,
// or an idle connection's slot taken back. Raising it is safe from any
// thread; waits on it never consume it, Clear does.
class TElWakeEvent {
public:
    TElWakeEvent();
    ~TElWakeEvent();
    TElWakeEvent(const TElWakeEvent&) = delete;
    TElWakeEvent& operator=(const TElWakeEvent&) = delete;

    void Raise();
    void Clear();
    int Descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// What a wait on a socket and a wake event ended with.
enum class WaitResult { Ready, Woken, TimedOut };

class TElSocket {
public:
    TElSocket() = default;
    // Takes ownership of ACCEPTED_FD, a connected socket that does not
    // block; PEER is its remote address (as accept gave it).
    TElSocket(int accepted_fd, const sockaddr_storage& peer);
    ~TElSocket();
    TElSocket(const TElSocket&) = delete;
    TElSocket& operator=(const TElSocket&) = delete;

    unsigned short ListenPort = 0;

    // 0 on success, otherwise the errno of the failing call.
    int Bind();
    int Listen(int backlog = 128);
    // The connection waiting now, without waiting (TElAcceptWait waits);
    // nullptr when none is, or another thread took it first.
    std::unique_ptr<TElSocket> Accept();

    // The peer's address; IPv4 peers of the dual-stack socket in dotted form.
    const std::string& RemoteAddress() const { return remote_address_; }

    // Each returns 0 or an error code (kWouldBlock when nothing could move).
    int Send(const void* data, std::size_t size, std::size_t& sent);
    int Receive(void* buffer, std::size_t size, std::size_t& received);
    // Wait until data (or the peer's close) is waiting, or the socket can
    // take more bytes; `wake` ends the wait too, and -1 waits without a
    // limit. A closed or broken connection counts as ready: the next call
    // reports it.
    WaitResult WaitReceive(const TElWakeEvent& wake, int timeout_ms);
    WaitResult WaitSend(const TElWakeEvent& wake, int timeout_ms);

    // True when the peer has closed its end or the connection broke, seen
    // without reading anything: a client that waited for an answer may have
    // given up meanwhile (a browser drops the connection of a reloaded page).
    bool PeerGone();

    bool Connected() const { return connected_.load(); }
    // Graceful: shuts the connection down so the peer reads its end; forced:
    // just releases the descriptor.
    void Close(bool forced);
    // Resets the connection: what is still queued for the peer is dropped,
    // and the peer sees an error rather than an orderly end.
    void Abort();

private:
    friend class TElAcceptWait;

    int fd_ = -1;
    std::atomic<bool> connected_{false};
    std::string remote_address_;
};

// One thread's wait for a client of a listening socket that several threads
// watch at once: a new client wakes one of them, not all (each has an epoll
// set of its own, holding the socket as exclusive), and the wake event wakes
// every one. Made once per thread, not per client.
class TElAcceptWait {
public:
    // Both must outlive the wait. Raises SBException when the epoll set
    // cannot be made.
    TElAcceptWait(const TElSocket& listening, const TElWakeEvent& wake);
    ~TElAcceptWait();
    TElAcceptWait(const TElAcceptWait&) = delete;
    TElAcceptWait& operator=(const TElAcceptWait&) = delete;

    // Blocks until a client may be waiting (Ready: another thread may still
    // take it first) or the wake event is raised (Woken), with no limit.
    WaitResult Wait();

private:
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
};

}  // namespace SignCore
