// Telnet framing for RFC 2217 (serial port control over TCP): the decoder of
// what comes from the peer and the encoders of what goes to it.
//
// The decoder is a byte-at-a-time state machine with bounded memory: a
// sub-negotiation longer than kMaxSubnegotiation is dropped whole, and no
// input can make it allocate without limit or loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace telnet {

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OPT_BINARY = 0, OPT_SGA = 3, OPT_COM_PORT = 44;

// RFC 2217 commands, as the client sends them; the server answers with +100.
enum ComCommand : uint8_t {
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
};
constexpr uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr uint8_t CONTROL_XONXOFF = 2, CONTROL_RTSCTS = 3, CONTROL_BREAK_ON = 5, CONTROL_BREAK_OFF = 6;
constexpr uint8_t CONTROL_NO_FLOW = 1, CONTROL_DTR_ON = 8, CONTROL_DTR_OFF = 9, CONTROL_RTS_ON = 11,
                  CONTROL_RTS_OFF = 12;
// PURGE-DATA values.
constexpr uint8_t PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2, PURGE_BOTH = 3;

constexpr size_t kMaxSubnegotiation = 64;

// What the decoder finds, in the order it comes: runs of data bytes, option
// requests and sub-negotiations.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void onData(const uint8_t* data, size_t n) = 0;
    virtual void onNegotiation(uint8_t verb, uint8_t option) = 0;
    virtual void onSubnegotiation(uint8_t option, const uint8_t* data, size_t n) = 0;
};

class Decoder {
public:
    void feed(const uint8_t* bytes, size_t n, Handler& handler);
    // Sub-negotiations dropped for being too long or broken.
    size_t dropped() const { return dropped_; }

private:
    enum class State { Data, Iac, Verb, Sb, SbIac, SbSkip, SbSkipIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    std::vector<uint8_t> sb_;
    size_t dropped_ = 0;
};

// Answers the peer's option requests for one side of the link. Both sides
// take BINARY and SUPPRESS-GO-AHEAD both ways; COM-PORT-OPTION is enabled by
// the client (WILL) and accepted by the server (DO). Each answer goes out at
// most once, so that no two peers can talk each other into a loop.
class Negotiator {
public:
    enum class Side { Client, Server };
    explicit Negotiator(Side side) : side_(side) {}
    // A request of our own, remembered so that the peer's echo is not answered.
    std::string offer(uint8_t verb, uint8_t option);
    // The reply to a request from the peer; "" when none is due.
    std::string answer(uint8_t verb, uint8_t option);

private:
    Side side_;
    std::vector<std::pair<uint8_t, uint8_t>> said_;
};

// A baud rate as the 4-byte big-endian value of SET-BAUDRATE, and back.
std::vector<uint8_t> baudValue(uint32_t baud);
uint32_t baudFromValue(const std::vector<uint8_t>& value);

// Data with every 0xFF doubled.
std::string escape(const uint8_t* data, size_t n);
std::string negotiate(uint8_t verb, uint8_t option);
// A COM-PORT-OPTION sub-negotiation with its value escaped.
std::string comCommand(uint8_t command, const std::vector<uint8_t>& value);

}  // namespace telnet
