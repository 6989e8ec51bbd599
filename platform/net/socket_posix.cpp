// TCP sockets on POSIX.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/net/bound_port.h"
#include "platform/net/socket.h"

namespace platform::net {
namespace {

int fdOf(const Socket& s) { return static_cast<int>(s.handle()); }

long failWith(int err, NetError* e) {
    // A full buffer, an empty one and an interrupted call all mean that nothing moved, so the
    // NetError is left untouched.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return kWouldBlock;
    e->kind = err == EPIPE ? NetError::Closed : err == ECONNRESET ? NetError::Reset : NetError::Other;
    e->text = std::strerror(err);
    return kFailed;
}

void noDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void Socket::close() {
    if (h_ != kNoSocket) ::close(static_cast<int>(h_));
    // Forgetting the handle makes a second close(), such as the destructor's, do nothing.
    h_ = kNoSocket;
}

long sendSome(const Socket& s, const void* data, size_t n, NetError* e) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone raises SIGPIPE, which by default ends
    // the process; with it the call fails with EPIPE, reported as Closed.
    ssize_t w = ::send(fdOf(s), data, n, MSG_NOSIGNAL);
    if (w >= 0) return w > 0 ? static_cast<long>(w) : kWouldBlock;
    return failWith(errno, e);
}

long recvSome(const Socket& s, void* buf, size_t n, NetError* e) {
    ssize_t r = ::recv(fdOf(s), buf, n, 0);
    // Zero passes through as the peer's close, so n should be above zero for the result to be
    // clear.
    if (r >= 0) return static_cast<long>(r);
    return failWith(errno, e);
}

int waitSockets(Wait* waits, size_t n, int ms) {
    std::vector<pollfd> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i] = {fdOf(*waits[i].socket), 0, 0};
        if (waits[i].events & kReadable) p[i].events |= POLLIN;
        if (waits[i].events & kWritable) p[i].events |= POLLOUT;
        waits[i].ready = 0;
    }
    int r = poll(p.data(), p.size(), ms);
    // A timeout and a failed or interrupted poll look the same to the caller: none ready, with
    // every ready field already cleared.
    if (r <= 0) return 0;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        int& ready = waits[i].ready;
        if (p[i].revents & POLLIN) ready |= kReadable;
        if (p[i].revents & POLLOUT) ready |= kWritable;
        // poll() reports these without being asked, so kHangup can be set whatever events the
        // caller chose.
        if (p[i].revents & (POLLHUP | POLLERR | POLLNVAL)) ready |= kHangup;
        if (ready) ++count;
    }
    return count;
}

Socket connectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string* why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); e != 0) {
        *why = gai_strerror(e);
        return Socket();
    }
    *why = "cannot connect";
    Socket out;
    // Tries the addresses in the resolver's order until one connects. A socket that fails is
    // closed by its destructor at the end of its turn.
    for (addrinfo* a = res; a && !out.valid(); a = a->ai_next) {
        Socket s(socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) continue;
        int r = connect(fdOf(s), a->ai_addr, a->ai_addrlen);
        // A non-blocking connect normally goes on in the background. POLLOUT then marks its end,
        // whether good or bad, and SO_ERROR tells which.
        if (r < 0 && errno == EINPROGRESS) {
            pollfd p{fdOf(s), POLLOUT, 0};
            r = poll(&p, 1, timeoutMs);
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (r <= 0) {
                *why = "connection timed out";
                r = -1;
            } else if (soerr != 0) {
                *why = std::strerror(soerr);
                r = -1;
            } else {
                r = 0;
            }
        } else if (r < 0) {
            *why = std::strerror(errno);
        }
        // Reached with 0 both by a connect that succeeded at once and by one that was waited for.
        if (r == 0) out = std::move(s);
    }
    freeaddrinfo(res);
    if (out.valid()) noDelay(fdOf(out));
    return out;
}

Socket listenTcp(const std::string& host, int port, int* boundPort, std::string* why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); e != 0) {
        *why = host + ": " + gai_strerror(e);
        return Socket();
    }
    Socket out;
    for (addrinfo* a = res; a && !out.valid(); a = a->ai_next) {
        Socket s(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.valid()) continue;
        int one = 1;
        // Lets a restarted server bind its port while old connections on it are still in
        // TIME_WAIT.
        setsockopt(fdOf(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fdOf(s), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fdOf(s), kListenBacklog) == 0) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            // Reads the address back because with port 0 the system chooses the port during bind.
            getsockname(fdOf(s), reinterpret_cast<sockaddr*>(&ss), &len);
            *boundPort = BoundPortOf<sockaddr_in, sockaddr_in6>(ss, AF_INET6, [](auto p) { return ntohs(p); });
            out = std::move(s);
        } else {
            *why = host + ":" + service + ": " + std::strerror(errno);
        }
    }
    freeaddrinfo(res);
    return out;
}

Socket acceptClient(const Socket& listener) {
    // accept4 returns -1 on failure, which is kNoSocket, so the result is simply an invalid
    // Socket. The flags are given here because Linux does not pass the listener's on to the new
    // socket.
    Socket c(accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!c.valid()) return c;
    const int fd = fdOf(c);
    noDelay(fd);
    // A silent peer is probed after 10 s and then every 5 s, and given up after 3 unanswered
    // probes: 10 + 3 * 5 = 25 s.
    int one = 1, idle = 10, interval = 5, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return c;
}

long unsentBytes(const Socket& s) {
    int n = 0;
    // Failure gives -1, which keeps it apart from an empty queue's 0.
    if (ioctl(fdOf(s), TIOCOUTQ, &n) < 0) return -1;
    return n;
}

}  // namespace platform::net
