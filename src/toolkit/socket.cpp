#include "toolkit/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "toolkit/sb_exception.h"

namespace SignCore {
namespace {

std::string address_text(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

int wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? p.revents : 0;
    }
}

WaitResult wait_with_wake(int fd, short events, int wake_fd, int timeout_ms) {
    if (fd < 0) return WaitResult::Ready;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WaitResult::Ready;  // let the next call report it
        if (n == 0) return WaitResult::TimedOut;
        if (p[1].revents & POLLIN) return WaitResult::Woken;
        return WaitResult::Ready;
    }
}

}  // namespace

TElWakeEvent::TElWakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TElWakeEvent::~TElWakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void TElWakeEvent::Raise() {
    const std::uint64_t one = 1;
    // A full counter is still raised; nothing else can fail here.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

void TElWakeEvent::Clear() {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

TElSocket::TElSocket(int accepted_fd, const sockaddr_storage& peer) : fd_(accepted_fd) {
    connected_ = fd_ >= 0;
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    remote_address_ = address_text(peer);
}

TElSocket::~TElSocket() {
    if (fd_ >= 0) ::close(fd_);
}

int TElSocket::Bind() {
    if (fd_ >= 0) ::close(fd_);
    // One IPv6 socket that also takes IPv4 (mapped) on every address: the
    // admission rule, not the listening address, keeps other clients out.
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return errno;
    int zero = 0, one = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(ListenPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        return error;
    }
    return 0;
}

int TElSocket::Listen(int backlog) {
    if (fd_ < 0) return EBADF;
    return ::listen(fd_, backlog) == 0 ? 0 : errno;
}

std::unique_ptr<TElSocket> TElSocket::Accept() {
    // The listening socket does not block: no connection waiting is EAGAIN.
    if (fd_ < 0) return nullptr;
    // The client's socket comes non-blocking and with its address, so that
    // each client costs no further system call for them.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int client = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return nullptr;
    return std::make_unique<TElSocket>(client, peer);
}

TElAcceptWait::TElAcceptWait(const TElSocket& listening, const TElWakeEvent& wake)
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(wake.Descriptor()) {
    if (epoll_fd_ < 0) raise_error("ESocketError", std::strerror(errno), static_cast<std::uint32_t>(errno));
    epoll_event client{};
    client.events = EPOLLIN | EPOLLEXCLUSIVE;
    client.data.fd = listening.fd_;
    epoll_event woken{};
    woken.events = EPOLLIN;
    woken.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listening.fd_, &client) != 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &woken) != 0) {
        const int error = errno;
        ::close(epoll_fd_);
        raise_error("ESocketError", std::strerror(error), static_cast<std::uint32_t>(error));
    }
}

TElAcceptWait::~TElAcceptWait() { ::close(epoll_fd_); }

WaitResult TElAcceptWait::Wait() {
    epoll_event events[2];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd_, events, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WaitResult::Woken;  // cannot wait any more: end as at a stop
        for (int i = 0; i < n; ++i)
            if (events[i].data.fd == wake_fd_) return WaitResult::Woken;
        return WaitResult::Ready;
    }
}

int TElSocket::Send(const void* data, std::size_t size, std::size_t& sent) {
    sent = 0;
    if (fd_ < 0 || !connected_) return ENOTCONN;
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
        sent = static_cast<std::size_t>(n);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
    connected_ = false;
    return errno;
}

int TElSocket::Receive(void* buffer, std::size_t size, std::size_t& received) {
    received = 0;
    if (fd_ < 0 || !connected_) return ENOTCONN;
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
        received = static_cast<std::size_t>(n);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kWouldBlock;
    if (n == 0) return 0;  // the peer closed; the caller sees a count of 0
    connected_ = false;
    return errno;
}

bool TElSocket::PeerGone() {
    if (fd_ < 0 || !connected_) return true;
    return wait_for(fd_, POLLRDHUP, 0) & (POLLRDHUP | POLLHUP | POLLERR);
}

WaitResult TElSocket::WaitReceive(const TElWakeEvent& wake, int timeout_ms) {
    return wait_with_wake(fd_, POLLIN, wake.Descriptor(), timeout_ms);
}

WaitResult TElSocket::WaitSend(const TElWakeEvent& wake, int timeout_ms) {
    return wait_with_wake(fd_, POLLOUT, wake.Descriptor(), timeout_ms);
}

void TElSocket::Abort() {
    if (fd_ >= 0) {
        const linger reset{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    Close(true);
}

void TElSocket::Close(bool forced) {
    connected_ = false;
    if (fd_ < 0) return;
    if (!forced) ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace SignCore
