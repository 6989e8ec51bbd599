// Network serial ports: RFC 2217 (Telnet COM-PORT-OPTION) over TCP, for
// boards on a serial device server. Data bytes are kept in a local input
// queue, so the queue length counts data only; DTR travels as SET-CONTROL and
// a flush of the input queue also purges the server's receive buffer.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>

#include "platform/net/socket.h"
#include "platform/clock/deadline.h"
#include "platform/serial/line.h"
#include "platform/serial/telnet.h"

namespace platform {
namespace {

using namespace telnet;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kNegotiationTimeout = std::chrono::seconds(3);
// Tested before each receive of up to 4096 bytes, so the queue can end a little above 65,536.
constexpr size_t kMaxQueued = 64 * 1024;  // beyond this, TCP holds the rest back

// Nothing arrives in the background: bytes come in when a method calls pump, which feeds the
// decoder, and that calls back into onData and onNegotiation to fill queue_ and settle comPort_.
// Once dead_ is set it stays set; sending then fails at once, while data already queued can still
// be read.
class Rfc2217Line final : public Line, private Handler {
public:
    explicit Rfc2217Line(net::Socket socket) : socket_(std::move(socket)) {}

    // Negotiates the options and sets the line. Returns an error text or "".
    std::string start(const LineSettings& s) {
        sendRaw(options_.offer(WILL, OPT_BINARY) + options_.offer(DO, OPT_BINARY) +
                options_.offer(WILL, OPT_SGA) + options_.offer(DO, OPT_SGA) +
                options_.offer(WILL, OPT_COM_PORT));
        const Deadline deadline = Deadline::inRealTime(kNegotiationTimeout);
        while (comPort_ == 0 && !dead_ && !deadline.passed()) pump(deadline.leftMs());
        // Asked first, since a server that turned the client away in words has also closed, and
        // the plainer message below would hide the reason.
        if (dead_ && refusedAsBusy()) return "the server is busy with another client";
        if (dead_) return "the server closed the connection";
        if (comPort_ < 0) return "the server refuses serial port control (not RFC 2217)";
        if (comPort_ == 0) return "no answer to the serial port control negotiation";
        // Parity is numbered from 1 on the wire: 0, 1 and 2 here (none, odd, even) become 1, 2 and
        // 3. Thus 8 data bits, no parity and 1 stop bit travel as 8, 1, 1. The server's replies
        // are not awaited.
        sendRaw(comCommand(SET_BAUDRATE, baudValue(static_cast<uint32_t>(s.baud))) +
                comCommand(SET_DATASIZE, {static_cast<uint8_t>(s.dataBits)}) +
                comCommand(SET_PARITY, {static_cast<uint8_t>(s.parity == 0 ? 1 : s.parity == 1 ? 2 : 3)}) +
                comCommand(SET_STOPSIZE, {static_cast<uint8_t>(s.stopBits == 2 ? 2 : 1)}) +
                comCommand(SET_CONTROL, {CONTROL_NO_FLOW}));
        return dead_ ? "the server closed the connection" : "";
    }

    long write(const uint8_t* data, size_t n, Nanos timeout) override {
        if (dead_) return -1;
        std::string wire = escape(data, n);
        return sendRaw(wire, timeout) ? static_cast<long>(n) : -1;
    }

    long read(uint8_t* buf, size_t n, Nanos timeout) override {
        const Deadline deadline = Deadline::inRealTime(timeout);
        size_t done = 0;
        for (;;) {
            // Queued bytes are handed over before dead_ is looked at, so input that came ahead of
            // a lost connection is kept. With 4 bytes queued and 10 wanted on a dead line, this
            // call returns 4 and the next returns -1.
            while (done < n && !queue_.empty()) {
                buf[done++] = queue_.front();
                queue_.pop_front();
            }
            if (done == n || dead_) break;
            int ms = deadline.leftMs();
            if (ms == 0) break;
            pump(ms);
        }
        if (dead_ && done == 0) return -1;
        return static_cast<long>(done);
    }

    long inQueued() override {
        // Takes in what has arrived without waiting, or the count would miss bytes still in the
        // socket.
        pump(0);
        if (dead_ && queue_.empty()) return -1;
        return static_cast<long>(queue_.size());
    }

    bool gone() override {
        pump(0);
        return dead_ && queue_.empty();
    }

    long outQueued() override {
        if (dead_) return -1;
        return net::unsentBytes(socket_);
    }

    void flushIn() override {
        // Arrived bytes go through the decoder before the queue is emptied, so option requests
        // among them still get their answer.
        pump(0);
        queue_.clear();
        sendRaw(comCommand(PURGE_DATA, {PURGE_RECEIVE}));
    }

    void flushOut() override { sendRaw(comCommand(PURGE_DATA, {PURGE_TRANSMIT})); }

    void setDtr(bool on) override {
        sendRaw(comCommand(SET_CONTROL, {on ? CONTROL_DTR_ON : CONTROL_DTR_OFF}));
    }
    void setRts(bool on) override {
        sendRaw(comCommand(SET_CONTROL, {on ? CONTROL_RTS_ON : CONTROL_RTS_OFF}));
    }
    bool setFlow(Flow flow) override {
        const uint8_t v = flow == Flow::RtsCts ? CONTROL_RTSCTS : flow == Flow::XonXoff ? CONTROL_XONXOFF : CONTROL_NO_FLOW;
        return sendRaw(comCommand(SET_CONTROL, {v}));
    }
    bool sendBreak(Nanos duration) override {
        // The break is timed at this end, between two commands, so network delay can stretch or
        // shorten it at the server. If the first command is not sent, there is no wait.
        if (!sendRaw(comCommand(SET_CONTROL, {CONTROL_BREAK_ON}))) return false;
        clock().sleepFor(duration);
        return sendRaw(comCommand(SET_CONTROL, {CONTROL_BREAK_OFF}));
    }

private:
    bool sendRaw(const std::string& bytes, Nanos timeout = std::chrono::seconds(5)) {
        if (dead_) return false;
        net::NetError e;
        // Rounded up, so that a time-out of 0.3 ms becomes 1 ms and not 0.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count());
        if (net::sendAll(socket_, bytes.data(), bytes.size(), ms, &e)) return true;
        if (e.kind != net::NetError::None) die(e);  // else the time ran out: the line lives on
        return false;
    }

    // Takes what the server sent, waiting up to ms for the first of it.
    void pump(int ms) {
        if (dead_) return;
        bool first = true;
        while (queue_.size() < kMaxQueued) {
            // Only the first pass may wait; later ones take what is ready, so a burst is gathered
            // without a fresh wait for each block.
            const int ready = net::waitSocket(socket_, net::kReadable, first ? ms : 0);
            first = false;
            if (ready == 0) return;
            uint8_t buf[4096];
            net::NetError e;
            long n = net::recvSome(socket_, buf, sizeof buf, &e);
            // A receive of 0 bytes is the peer's orderly close. It is given its kind here so that
            // die picks the matching text.
            if (n == 0) e.kind = net::NetError::Closed;
            if (n == 0 || n == net::kFailed) {
                die(e);
                return;
            }
            if (n < 0) return;
            decoder_.feed(buf, static_cast<size_t>(n), *this);
        }
    }

    // A server that serves one client at a time answers another with a line
    // of text ("busy", "in use") and closes.
    bool refusedAsBusy() const {
        // The server's text came in as ordinary data, and during start no caller has read any of
        // it yet, so the queue still holds it. "Port In Use" is lowered to "port in use" and
        // matches.
        std::string said(queue_.begin(), queue_.end());
        for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return said.find("busy") != std::string::npos || said.find("in use") != std::string::npos;
    }

    void onData(const uint8_t* data, size_t n) override { queue_.insert(queue_.end(), data, data + n); }

    void onSubnegotiation(uint8_t, const uint8_t*, size_t) override {}  // acks, notifications

    // For this option DO sets comPort_ to 1, while DONT or WONT sets it to -1. A WILL does not say
    // whether our own offer was taken, so it settles nothing.
    void onNegotiation(uint8_t verb, uint8_t option) override {
        // The first answer about serial port control settles it.
        if (option == OPT_COM_PORT && verb != WILL && comPort_ == 0) comPort_ = verb == DO ? 1 : -1;
        std::string reply = options_.answer(verb, option);
        if (!reply.empty()) sendRaw(reply);
    }

    std::string failure() const override { return failure_; }

    void die(const net::NetError& e) {
        dead_ = true;
        failure_ = e.kind == net::NetError::Reset   ? "connection reset by the server"
                   : e.kind == net::NetError::Other ? "connection lost: " + e.text
                                                    : "connection closed by the server";
    }

    net::Socket socket_;
    std::string failure_ = "connection closed by the server";
    Decoder decoder_;
    std::deque<uint8_t> queue_;
    Negotiator options_{Negotiator::Side::Client};
    int comPort_ = 0;  // 1 accepted, -1 refused, 0 not yet answered
    bool dead_ = false;
};

}  // namespace

bool parseRfc2217Url(const std::string& url, std::string* host, std::string* port, std::string* why) {
    const std::string prefix = "rfc2217://";
    const std::string form = "\"" + url + "\" is not of the form rfc2217://host:port";
    if (url.compare(0, prefix.size(), prefix) != 0) {
        *why = form;
        return false;
    }
    std::string r = url.substr(prefix.size());
    // Drops a trailing path: "box:4000/x" becomes "box:4000".
    r = r.substr(0, r.find('/'));
    if (!r.empty() && r[0] == '[') {  // [IPv6]:port
        auto close = r.find(']');
        // Brackets keep the colons of an IPv6 address apart from the one before the port, so the
        // closing bracket must be followed by ':'. The size test comes first to keep the index in
        // range.
        if (close == std::string::npos || close + 1 >= r.size() || r[close + 1] != ':') {
            *why = form;
            return false;
        }
        *host = r.substr(1, close - 1);
        *port = r.substr(close + 2);
    } else {
        // The last colon splits, so "a:b:23" gives host "a:b" and port "23".
        auto colon = r.rfind(':');
        if (colon == std::string::npos) {
            *why = form;
            return false;
        }
        *host = r.substr(0, colon);
        *port = r.substr(colon + 1);
    }
    // The digit test shuts out signs and blanks that strtol would accept, and five digits at most
    // keep the value within 99999. Both outputs are already written here, so callers may use them
    // only when the result is true.
    if (host->empty() || port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string::npos) {
        *why = form;
        return false;
    }
    const long n = std::strtol(port->c_str(), nullptr, 10);
    if (n < 1 || n > 65535) {
        *why = url + ": TCP port " + *port + " is out of range (1 to 65535)";
        return false;
    }
    return true;
}

OpenResult openRfc2217Socket(net::Socket socket, const std::string& name, const LineSettings& settings) {
    // The line owns the socket from here on; if start reports a problem, both are destroyed on
    // return.
    auto line = std::make_unique<Rfc2217Line>(std::move(socket));
    std::string why = line->start(settings);
    if (!why.empty()) return {nullptr, name + ": " + why, false};
    return {std::move(line), "", false};
}

OpenResult openRfc2217Line(const std::string& url, const LineSettings& settings) {
    std::string host, port, form;
    // The parser's message already contains the URL, so it is not prefixed as the connection error
    // below is.
    if (!parseRfc2217Url(url, &host, &port, &form)) return {nullptr, form, false};
    const int timeoutMs = static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count());
    std::string why;
    net::Socket socket = net::connectTcp(host, port, timeoutMs, &why);
    if (!socket.valid()) return {nullptr, url + ": " + why, false};
    return openRfc2217Socket(std::move(socket), url, settings);
}

}  // namespace platform
