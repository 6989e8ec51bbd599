// TCP sockets on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <vector>

#include "platform/net/bound_port.h"
#include "platform/net/socket.h"
#include "platform/os/win32_text.h"

namespace platform::net {
namespace {

SOCKET sockOf(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

// Winsock is started once, before the first socket, and left running.
bool started() {
    // The static is initialised once even if several threads arrive together. A failed start is
    // remembered as well and not tried again.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

long failWith(int err, NetError* e) {
    // These mean that nothing moved for now; the NetError stays as it was, and the caller waits
    // and tries again.
    if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS) return kWouldBlock;
    // An abort by the local system counts as Reset too, so callers handle both kinds of broken
    // connection alike.
    e->kind = err == WSAESHUTDOWN                              ? NetError::Closed
              : err == WSAECONNRESET || err == WSAECONNABORTED ? NetError::Reset
                                                               : NetError::Other;
    e->text = win32::errorText(static_cast<unsigned long>(err));
    return kFailed;
}

void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

void noDelay(SOCKET s) {
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace

void Socket::close() {
    if (h_ != kNoSocket) closesocket(static_cast<SOCKET>(h_));
    // Forgetting the handle keeps the destructor from closing it again after an explicit close(),
    // when the system may have given the same value to another socket.
    h_ = kNoSocket;
}

long sendSome(const Socket& s, const void* data, size_t n, NetError* e) {
    int w = ::send(sockOf(s), static_cast<const char*>(data), static_cast<int>(n), 0);
    // A send of nothing counts as kWouldBlock, so a positive result always means progress.
    if (w != SOCKET_ERROR) return w > 0 ? w : kWouldBlock;
    return failWith(WSAGetLastError(), e);
}

long recvSome(const Socket& s, void* buf, size_t n, NetError* e) {
    int r = ::recv(sockOf(s), static_cast<char*>(buf), static_cast<int>(n), 0);
    // Zero is returned as it is and stands for the peer's orderly close.
    if (r != SOCKET_ERROR) return r;
    return failWith(WSAGetLastError(), e);
}

int waitSockets(Wait* waits, size_t n, int ms) {
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    for (size_t i = 0; i < n; ++i) {
        waits[i].ready = 0;
        const SOCKET s = sockOf(*waits[i].socket);
        if (waits[i].events & kReadable) FD_SET(s, &rd);
        if (waits[i].events & kWritable) FD_SET(s, &wr);
        // Every socket is watched for exceptions, whatever events were asked for, so kHangup can
        // come back unrequested, as it does on POSIX.
        FD_SET(s, &ex);
    }
    // select() takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument. A timeout and an error both return 0, with the ready
    // fields already cleared above.
    if (select(0, &rd, &wr, &ex, &tv) <= 0) return 0;
    int count = 0;
    for (size_t i = 0; i < n; ++i) {
        const SOCKET s = sockOf(*waits[i].socket);
        int& ready = waits[i].ready;
        // select() has rewritten the sets to hold only the sockets that are ready, so membership
        // is now the answer.
        if (FD_ISSET(s, &rd)) ready |= kReadable;
        if (FD_ISSET(s, &wr)) ready |= kWritable;
        if (FD_ISSET(s, &ex)) ready |= kHangup;
        if (ready) ++count;
    }
    return count;
}

Socket connectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string* why) {
    // Winsock calls fail until WSAStartup has succeeded, and that includes getaddrinfo below.
    if (!started()) {
        *why = "the network is not available";
        return Socket();
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) {
        *why = win32::errorText(static_cast<unsigned long>(WSAGetLastError()));
        return Socket();
    }
    *why = "cannot connect";
    Socket out;
    for (addrinfo* a = res; a && !out.valid(); a = a->ai_next) {
        // INVALID_SOCKET is kNoSocket as a Handle: an invalid Socket.
        Socket s(static_cast<Handle>(socket(a->ai_family, a->ai_socktype, a->ai_protocol)));
        if (!s.valid()) continue;
        // Has to come before connect(), which would otherwise block for as long as the system's
        // own timeout.
        setNonBlocking(sockOf(s));
        int r = connect(sockOf(s), a->ai_addr, static_cast<int>(a->ai_addrlen));
        // Winsock reports a connect still under way as WSAEWOULDBLOCK, where POSIX says
        // EINPROGRESS.
        if (r == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
            fd_set wr, ex;
            FD_ZERO(&wr);
            FD_ZERO(&ex);
            FD_SET(sockOf(s), &wr);
            // On Windows a failed connect shows up in the exception set and not in the write set;
            // without this a refused connection would look like a timeout.
            FD_SET(sockOf(s), &ex);
            timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
            r = select(0, nullptr, &wr, &ex, &tv);
            int soerr = 0;
            int len = sizeof soerr;
            // Fetches the result of the connect itself, since select() only tells that the attempt
            // has ended.
            getsockopt(sockOf(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len);
            if (r == 0) {
                *why = "connection timed out";
                r = -1;
            } else if (r < 0 || soerr != 0 || !FD_ISSET(sockOf(s), &wr)) {
                *why = win32::errorText(static_cast<unsigned long>(soerr ? soerr : WSAGetLastError()));
                r = -1;
            } else {
                r = 0;
            }
        } else if (r == SOCKET_ERROR) {
            *why = win32::errorText(static_cast<unsigned long>(WSAGetLastError()));
        }
        // Moving the socket out ends the loop. One that is not moved is closed when s goes at the
        // end of this turn.
        if (r == 0) out = std::move(s);
    }
    freeaddrinfo(res);
    if (out.valid()) noDelay(sockOf(out));
    return out;
}

Socket listenTcp(const std::string& host, int port, int* boundPort, std::string* why) {
    if (!started()) {
        *why = "the network is not available";
        return Socket();
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    // getaddrinfo takes the port as text; "0" leaves the choice to the system.
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) {
        *why = host + ": " + win32::errorText(static_cast<unsigned long>(WSAGetLastError()));
        return Socket();
    }
    Socket out;
    for (addrinfo* a = res; a && !out.valid(); a = a->ai_next) {
        SOCKET raw = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (raw == INVALID_SOCKET) continue;
        // From here s owns the socket and closes it if bind or listen fails; raw is only a shorter
        // way to name it. The error text is built before s goes, so closing cannot change the
        // error first.
        Socket s(static_cast<Handle>(raw));
        // Not SO_REUSEADDR: on Windows it would let another program take the
        // port from under a listening server.
        BOOL one = TRUE;
        setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
        if (bind(raw, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && ::listen(raw, kListenBacklog) == 0) {
            sockaddr_storage ss{};
            int len = sizeof ss;
            // After a bind to port 0 only the socket knows the port it was given, so its address
            // is read back.
            getsockname(raw, reinterpret_cast<sockaddr*>(&ss), &len);
            *boundPort = BoundPortOf<sockaddr_in, sockaddr_in6>(ss, AF_INET6, [](auto p) { return ntohs(p); });
            out = std::move(s);
        } else {
            *why = host + ":" + service + ": " + win32::errorText(static_cast<unsigned long>(WSAGetLastError()));
        }
    }
    freeaddrinfo(res);
    return out;
}

Socket acceptClient(const Socket& listener) {
    SOCKET raw = accept(sockOf(listener), nullptr, nullptr);
    // Covers both no connection waiting and a failed accept; the caller gets an invalid Socket for
    // either.
    if (raw == INVALID_SOCKET) return Socket();
    setNonBlocking(raw);
    noDelay(raw);
    BOOL one = TRUE;
    setsockopt(raw, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    tcp_keepalive k{1, 10000, 5000};  // on, first probe after 10 s idle, then every 5 s
    DWORD got = 0;
    // Sets both keepalive times in one call, in milliseconds. The structure has no field for the
    // number of probes, unlike TCP_KEEPCNT on POSIX, so that is left to the system.
    WSAIoctl(raw, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &got, nullptr, nullptr);
    return Socket(static_cast<Handle>(raw));
}

// Winsock does not tell how much of what it took is still unsent.
long unsentBytes(const Socket&) { return 0; }

}  // namespace platform::net
