/*
 * Simulates a serial line with time stamps in place of threads. write() queues bytes in tx_ with
 * the time they reach the peer, the peer's answers wait in rx_ with their arrival time, and
 * advance() delivers whatever is due by now. Host calls run advance() before they look at or
 * change the queues. The peer may call vanish() from inside advance(), which is why vanished_ is
 * tested again afterwards.
 */
#include "platform/serial/mem_line.h"

#include <algorithm>

namespace platform {

MemLine::MemLine(std::shared_ptr<LinePeer> peer, LineModel model)
    : peer_(std::move(peer)), model_(model) {}

// The division drops the fraction: 9600 baud gives 1,041,666 ns. Zero means that bytes arrive
// without delay.
Nanos MemLine::byteTime() const {
    if (model_.baud <= 0) return Nanos(0);
    return Nanos(10'000'000'000LL / model_.baud);  // 8N1: ten bit times a byte
}

void MemLine::advance(Nanos now) {
    // Deliveries can make the peer answer, which only adds arrivals at or
    // after the delivery time, so both queues can be drained in turn.
    while (!tx_.empty() && tx_.front().t <= now) {
        // Copied and popped before the peer is called, because onByte() may call vanish(), which
        // clears tx_.
        Timed d = tx_.front();
        tx_.pop_front();
        record({d.t, WireEvent::ToTarget, d.b});
        if (peer_) peer_->onByte(*this, d.t, d.b);
        if (vanished_) return;
    }
    while (!rx_.empty() && rx_.front().t <= now) {
        inq_.push_back(rx_.front().b);
        rx_.pop_front();
    }
}

void MemLine::record(WireEvent e) {
    if (model_.recordWire) wire_.push_back(e);
}

void MemLine::schedule(Nanos start, const uint8_t* data, size_t n) {
    // rxFree_ is when the last scheduled byte ends, so answers follow each other without overlap.
    // With 1 ms a byte, a start at 5 ms and rxFree_ at 7 ms, two bytes arrive at 8 and 9 ms.
    Nanos t = std::max(start, rxFree_);
    const Nanos bt = byteTime();
    for (size_t i = 0; i < n; ++i) {
        t += bt;
        rx_.push_back({t, data[i]});
        record({t, WireEvent::ToHost, data[i]});
    }
    rxFree_ = t;
}

void MemLine::send(Nanos t, const uint8_t* data, size_t n) {
    if (vanished_) return;
    schedule(t + model_.latency, data, n);
}

void MemLine::sendNow(Nanos t, std::string_view s) {
    if (vanished_) return;
    schedule(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void MemLine::dropUnsent(Nanos t) {
    // A byte cut off mid-frame is lost too: the receiving UART drops it.
    while (!rx_.empty() && rx_.back().t > t) rx_.pop_back();
    // Moves the free time back, so that the next answer does not wait behind bytes that were
    // dropped.
    rxFree_ = rx_.empty() ? std::min(rxFree_, t) : rx_.back().t;
}

void MemLine::vanish() {
    vanished_ = true;
    tx_.clear();
    rx_.clear();
    inq_.clear();
}

long MemLine::write(const uint8_t* data, size_t n, Nanos timeout) {
    Clock& c = clock();
    const Nanos deadline = c.now() + timeout;
    size_t done = 0;
    while (done < n) {
        if (vanished_) break;
        Nanos now = c.now();
        advance(now);
        if (vanished_) break;
        if (tx_.size() >= model_.txCapacity) {
            if (now >= deadline) break;
            // The queue is full; the first slot comes free when its oldest byte reaches the peer.
            c.sleepUntil(std::min(tx_.front().t, deadline));
            continue;
        }
        Nanos start = std::max(now, txFree_);
        Nanos at = start + byteTime();
        txFree_ = at;
        tx_.push_back({at, data[done++]});
        // At unlimited speed the byte is due already, so it is delivered before the next one is
        // queued.
        if (byteTime() == Nanos(0)) advance(now);
    }
    // Bytes accepted before the device vanished are still reported; the next call returns -1.
    if (vanished_ && done == 0) return -1;
    return static_cast<long>(done);
}

long MemLine::read(uint8_t* buf, size_t n, Nanos timeout) {
    Clock& c = clock();
    const Nanos deadline = c.now() + timeout;
    size_t done = 0;
    for (;;) {
        if (vanished_) return done == 0 ? -1 : static_cast<long>(done);
        Nanos now = c.now();
        advance(now);
        while (done < n && !inq_.empty()) {
            buf[done++] = inq_.front();
            inq_.pop_front();
        }
        if (done == n || now >= deadline) break;
        Nanos next = deadline;
        // Also wakes for outgoing bytes, since delivering one may produce the very answer that
        // this read waits for.
        if (!tx_.empty()) next = std::min(next, tx_.front().t);
        if (!rx_.empty()) next = std::min(next, rx_.front().t);
        c.sleepUntil(next);
    }
    return static_cast<long>(done);
}

long MemLine::inQueued() {
    if (vanished_) return -1;
    advance(clock().now());
    return vanished_ ? -1 : static_cast<long>(inq_.size());
}

long MemLine::outQueued() {
    if (vanished_) return -1;
    advance(clock().now());
    return static_cast<long>(tx_.size());
}

void MemLine::flushIn() {
    if (vanished_) return;
    advance(clock().now());
    // Only bytes that have arrived are discarded; those in rx_ are still on their way and turn up
    // later.
    inq_.clear();
}

void MemLine::flushOut() {
    if (vanished_) return;
    advance(clock().now());
    tx_.clear();
    // The discarded bytes no longer occupy the line, so the next write can start at once.
    txFree_ = clock().now();
}

void MemLine::setDtr(bool on) {
    if (vanished_) return;
    Nanos now = clock().now();
    // Bytes due by now reach the peer before the DTR change, which keeps the two in time order.
    advance(now);
    record({now, on ? WireEvent::DtrSet : WireEvent::DtrClear, 0});
    if (peer_ && !vanished_) peer_->onDtr(*this, now, on);
}

void MemLine::setRts(bool on) {
    if (vanished_) return;
    Nanos now = clock().now();
    advance(now);
    record({now, on ? WireEvent::RtsSet : WireEvent::RtsClear, 0});
    if (peer_ && !vanished_) peer_->onRts(*this, now, on);
}

std::string MemLine::receivedByTarget() const {
    std::string s;
    for (const auto& e : wire_)
        if (e.kind == WireEvent::ToTarget) s.push_back(static_cast<char>(e.byte));
    return s;
}

std::string MemLine::sentByTarget() const {
    std::string s;
    for (const auto& e : wire_)
        if (e.kind == WireEvent::ToHost) s.push_back(static_cast<char>(e.byte));
    return s;
}

}  // namespace platform
