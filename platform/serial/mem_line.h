// An in-memory serial line with a peer at the far end, on the platform clock.
//
// It models what a real line does to timing: each byte takes 10 bit times at
// the chosen speed in each direction, the transmit queue holds a bounded
// number of bytes (a writer waits for room), the peer answers after a reply
// latency, and the device can vanish. The peer sees bytes when they reach the
// far end, interleaved in time with changes of the DTR line, so a DTR pulse
// sent while bytes are still queued really cuts them off. Everything is lazy:
// the line catches up with the clock whenever it is used, which makes it run
// the same on the real clock and on the virtual one.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/line.h"

namespace platform {

class MemLine;

// The far end of a MemLine: a scripted test peer or the simulated target.
class LinePeer {
public:
    virtual ~LinePeer() = default;
    // Byte b from the host reached the far end at time t.
    virtual void onByte(MemLine& line, Nanos t, uint8_t b) = 0;
    // The host set or cleared DTR at time t.
    virtual void onDtr(MemLine& line, Nanos t, bool on) {
        (void)line;
        (void)t;
        (void)on;
    }
    // The host set or cleared RTS at time t.
    virtual void onRts(MemLine& line, Nanos t, bool on) {
        (void)line;
        (void)t;
        (void)on;
    }
};

struct LineModel {
    long baud = 0;         // 0: unlimited speed
    Nanos latency{0};      // delay before each answer of the peer starts
    size_t txCapacity = 512;  // bytes the host's transmit queue holds
    bool recordWire = true;   // keep a transcript of everything (tests); off for long runs
};

struct WireEvent {
    enum Kind { ToTarget, ToHost, DtrSet, DtrClear, RtsSet, RtsClear };
    Nanos t;
    Kind kind;
    uint8_t byte;
};

class MemLine final : public Line {
public:
    MemLine(std::shared_ptr<LinePeer> peer, LineModel model);

    long write(const uint8_t* data, size_t n, Nanos timeout) override;
    long read(uint8_t* buf, size_t n, Nanos timeout) override;
    long inQueued() override;
    long outQueued() override;
    void flushIn() override;
    void flushOut() override;
    void setDtr(bool on) override;
    void setRts(bool on) override;
    // The model has no handshake lines to honour and no break to time.
    bool setFlow(Flow) override { return true; }
    bool sendBreak(Nanos) override { return true; }
    bool gone() override { return vanished_; }
    std::string failure() const override { return "device disconnected"; }

    // For the peer: sends bytes towards the host, starting no earlier than t
    // plus the reply latency and after whatever it sent before.
    void send(Nanos t, const uint8_t* data, size_t n);
    void send(Nanos t, std::string_view s) {
        send(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    // Sends with no reply latency (continuations of an answer already begun).
    void sendNow(Nanos t, std::string_view s);
    // The far end stops sending at time t: what it had not yet started to
    // transmit is lost (a target held in reset).
    void dropUnsent(Nanos t);
    // The device disappears: pending bytes are lost, every later call fails.
    void vanish();
    bool vanished() const { return vanished_; }

    const LineModel& model() const { return model_; }
    // Everything that crossed the line, in time order of the far end's view.
    const std::vector<WireEvent>& wire() const { return wire_; }
    // The bytes the far end received, in order.
    std::string receivedByTarget() const;
    std::string sentByTarget() const;

private:
    struct Timed {
        Nanos t;
        uint8_t b;
    };
    Nanos byteTime() const;
    void advance(Nanos now);
    void schedule(Nanos start, const uint8_t* data, size_t n);
    void record(WireEvent e);

    std::shared_ptr<LinePeer> peer_;
    LineModel model_;
    std::deque<Timed> tx_;  // host to target, not yet delivered
    std::deque<Timed> rx_;  // target to host, not yet arrived
    std::deque<uint8_t> inq_;
    Nanos txFree_{0};
    Nanos rxFree_{0};
    bool vanished_ = false;
    std::vector<WireEvent> wire_;
};

}  // namespace platform
