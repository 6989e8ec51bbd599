// TCP sockets as the network serial port and the simulated target's server
// use them: non-blocking, every wait bounded, errors in the system's words.
// One implementation per system (socket_posix.cpp, socket_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::net {

// A descriptor on POSIX, a SOCKET on Windows.
using Handle = intptr_t;
constexpr Handle kNoSocket = -1;

// Owns one socket; closes it when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(Handle h) : h_(h) {}
    ~Socket() { close(); }
    Socket(Socket&& o) noexcept : h_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            close();
            h_ = o.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Handle handle() const { return h_; }
    bool valid() const { return h_ != kNoSocket; }
    Handle release() {
        Handle h = h_;
        h_ = kNoSocket;
        return h;
    }
    void close();

private:
    Handle h_ = kNoSocket;
};

// Why a send or receive failed.
struct NetError {
    enum Kind { None, Closed, Reset, Other } kind = None;
    std::string text;  // the system's words, for Other
};

// Results of sendSome and recvSome besides a count of bytes.
constexpr long kWouldBlock = -2;  // nothing moved; wait and try again
constexpr long kFailed = -1;      // see the NetError

// Sends what the socket takes now: bytes sent (> 0), kWouldBlock or kFailed.
// A peer that has gone is an error, never a signal.
long sendSome(const Socket& s, const void* data, size_t n, NetError* e);
// Sends all n bytes within timeoutMs, waiting for room as needed. False when
// the socket failed (the NetError says why) or the time ran out (its kind
// stays None).
bool sendAll(const Socket& s, const void* data, size_t n, int timeoutMs, NetError* e);
// Receives what is there: bytes (> 0), 0 when the peer closed, kWouldBlock
// or kFailed.
long recvSome(const Socket& s, void* buf, size_t n, NetError* e);

enum : int { kReadable = 1, kWritable = 2, kHangup = 4 };
struct Wait {
    const Socket* socket;
    int events;     // kReadable and/or kWritable
    int ready = 0;  // what happened: kReadable, kWritable, kHangup (errors too)
};
// Waits up to ms (0: just looks) until one of the sockets is ready; returns
// how many are.
int waitSockets(Wait* waits, size_t n, int ms);
inline int waitSocket(const Socket& s, int events, int ms) {
    Wait w{&s, events};
    waitSockets(&w, 1, ms);
    return w.ready;
}

// Connects to host:port (a name or an address; every address it has is
// tried) within timeoutMs. Non-blocking, without Nagle's delay. On failure an
// invalid socket and *why ("connection timed out", the system's reason).
Socket connectTcp(const std::string& host, const std::string& port, int timeoutMs, std::string* why);
// Listens on host:port (port 0: any free port), with room for a few waiting
// connections (kListenBacklog), so that clients that come and go in quick
// succession are not held back; *boundPort gets the port it took.
constexpr int kListenBacklog = 16;
Socket listenTcp(const std::string& host, int port, int* boundPort, std::string* why);
// Takes a waiting connection (invalid when there is none): non-blocking,
// without Nagle's delay, with keepalive probes so that a peer whose host
// vanished is noticed within about half a minute.
Socket acceptClient(const Socket& listener);
// Bytes handed to the socket that the system still holds to send; 0 where
// the system does not tell; negative on error.
long unsentBytes(const Socket& s);

}  // namespace platform::net
