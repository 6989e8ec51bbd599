// The simulated target served as an RFC 2217 network serial port: one client
// at a time, on the real clock; the board (and its flash) lives as long as
// the server.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "platform/net/socket.h"
#include "platform/serial/telnet.h"
#include "sim/sim_target.h"

namespace sim {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    Options sim;   // line model and faults
    double idleTimeoutSeconds = 60;  // a client that sends nothing this long is dropped
};

// What the server says to a connection that comes while it serves another
// client, before it closes it.
constexpr const char* kBusyMessage = "vesk-sim: busy with another client\r\n";

class Rfc2217Server {
public:
    explicit Rfc2217Server(ServerOptions options);
    ~Rfc2217Server();

    // Binds and listens; false with a reason.
    bool listen(std::string* error);
    int boundPort() const { return boundPort_; }
    // Serves clients until stop() (safe from a signal handler or another thread).
    void run();
    void stop() { stop_ = true; }
    std::shared_ptr<SimTarget> board() const { return board_; }
    // Writes every bank the board holds as bank-XX.bin into dir, and the last
    // session's most recent bytes each way as received.bin and sent.bin.
    bool dump(const std::string& dir, std::string* error) const;

private:
    void serve(const platform::net::Socket& client);
    void refuseWaiting();

    ServerOptions opt_;
    std::shared_ptr<SimTarget> board_;
    platform::net::Socket listener_;
    int boundPort_ = 0;
    std::atomic<bool> stop_{false};
};

// One client's session: the Telnet stream applied to the board's line in the
// order it comes (data, DTR, purges), the answers collected in `reply` for
// the next send.
class ServerSession final : public telnet::Handler {
public:
    explicit ServerSession(platform::MemLine& line) : line_(line) {}
    std::string reply;
    // Told each line speed the client sets (a board with a speed of its own
    // garbles a port at another).
    std::function<void(long)> baudSet;
    // Serial data or an option change came since the last look: the client
    // is using the port (Telnet NOPs alone do not count).
    bool takeActivity() {
        const bool a = active_;
        active_ = false;
        return a;
    }

    void onData(const uint8_t* data, size_t n) override;
    void onNegotiation(uint8_t verb, uint8_t option) override;
    void onSubnegotiation(uint8_t option, const uint8_t* data, size_t n) override;

private:
    platform::MemLine& line_;
    bool active_ = false;
    telnet::Negotiator options_{telnet::Negotiator::Side::Server};
    uint32_t baud_ = 115200;
};

// Parses "HOST:PORT", "[IPv6]:PORT" or "PORT" (loopback), port 0 to 65535.
bool parseListen(const std::string& text, std::string* host, int* port);

}  // namespace sim
