/*
 * Carries the loader's command dialogue over the serial port. Exchange sends a command, checks its
 * echo, sends CR and reads the reply, with WaitAndRead doing the waiting and reading for both
 * halves. Sends and reads go through the helpers here, which also note the bytes in the diagnosis
 * record, so an operation should call BeginRecord first.
 */
#include "loader/link.h"

#include <cstring>
#include <string>

#include "platform/clock/clock.h"
#include "platform/clock/pause.h"
#include "platform/serial/port_state.h"
#include "loader/diagnosis.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"

namespace loader {

namespace {

constexpr double kLongerLookEvery = 0.001;  // seconds between looks once the budget is spent
constexpr double kQuietEnd = 0.1;           // a reply that came late ends after this much silence

// The wait once its poll budget is spent: on until n bytes are queued or the
// port's reply wait, counted from the wait's start, has passed, or bytes
// that came meanwhile have been followed by a silence (a reply shorter than
// the threshold: it is all there).
int WaitLonger(int n, int queued, platform::Nanos start) {
    const double replyWait = PortWiring(nCOMPORT).replyWaitSeconds;
    const platform::Nanos end = start + platform::seconds(replyWait);
    // Only bytes beyond this count can end the wait by silence. Waiting for 15 with 3 queued, a
    // rise to 9 followed by 0.1 s of quiet returns 9; with nothing new, the full reply wait runs.
    const int before = queued;
    platform::Nanos lastChange = platform::clock().now();
    while (queued < n && platform::clock().now() < end) {
        Delay(kLongerLookEvery);
        const int now = GetInQLen(nCOMPORT);
        if (now != queued) lastChange = platform::clock().now();
        queued = now;
        if (queued > before && platform::clock().now() - lastChange >= platform::seconds(kQuietEnd)) break;
    }
    return queued;
}

}  // namespace

// The budget belongs to the caller, so several waits can draw on one, as f_CRC_CHECK does. A
// budget of 2 gives three looks at the queue (2, 1, 0) before WaitLonger takes over.
int WaitForBytes(int n, unsigned short* countdown) {
    const platform::Nanos start = platform::clock().now();
    for (;;) {
        int queued = GetInQLen(nCOMPORT);
        if (queued >= n) return NoteWait(false, platform::toSeconds(platform::clock().now() - start)), queued;
        unsigned short before = *countdown;
        *countdown = static_cast<unsigned short>(before - 1);
        if (before == 0) {
            queued = WaitLonger(n, queued, start);
            NoteWait(queued < n, platform::toSeconds(platform::clock().now() - start));
            return queued;
        }
    }
}

namespace {
void Read(char* buffer, size_t n) {
    int got = ComRd(nCOMPORT, buffer, n);
    if (got > 0) NoteReceived(buffer, static_cast<size_t>(got));
}
}  // namespace

void ReadCounted(char* buffer, int k) {
    if (k > 0) Read(buffer, static_cast<size_t>(k));
}

void ReadQueued(char* buffer, size_t capacity, int count) {
    if (count <= 0) return;
    size_t n = static_cast<size_t>(count) < capacity ? static_cast<size_t>(count) : capacity;
    Read(buffer, n);
}

void Send(const char* text, size_t count) {
    NoteSent(text, count);
    ComWrt(nCOMPORT, text, count);
}

void SendByte(char c) {
    NoteSent(&c, 1);
    ComWrtByte(nCOMPORT, static_cast<unsigned char>(c));
}

// Stops at the first zero byte, so the caller must hand in a zeroed buffer. Extra bytes fail too:
// "Z40" echoed with a CR behind it has length 4, not 3.
bool EchoMatches(const char* echo, size_t capacity, const char* text) {
    size_t got = 0;
    while (got < capacity && echo[got] != '\0') ++got;
    return got == std::strlen(text) && std::memcmp(echo, text, got) == 0;
}

// Counted ignores the capacity, so the buffer must hold `threshold` bytes. QueuedFresh asks the
// queue again and picks up bytes that came after the wait; QueuedLastPoll takes only those the
// wait saw.
void WaitAndRead(int threshold, ReadKind kind, char* buffer, size_t capacity) {
    unsigned short countdown = kPollBudget;
    int lastSeen = WaitForBytes(threshold, &countdown);
    switch (kind) {
        case ReadKind::Counted: ReadCounted(buffer, threshold); break;
        case ReadKind::QueuedFresh: ReadQueued(buffer, capacity, GetInQLen(nCOMPORT)); break;
        case ReadKind::QueuedLastPoll: ReadQueued(buffer, capacity, lastSeen); break;
    }
}

bool Exchange(const char* text, size_t count, ReadKind echoKind, char* echo, size_t echoCapacity,
              int replyThreshold, ReadKind replyKind, char* reply, size_t replyCapacity) {
    // Bytes left from an earlier exchange would otherwise be read as the start of this echo.
    FlushInQ(nCOMPORT);
    Send(text, count);
    WaitAndRead(static_cast<int>(count), echoKind, echo, echoCapacity);
    if (!EchoMatches(echo, echoCapacity, text)) {
        Failed(Failure::Echo, "the echo \"" + std::string(text, count) + "\"");
        return false;
    }
    // CR goes out only once the echo matched, so a garbled command is not completed. The result
    // true means the reply was read, not that it was right; the caller judges that.
    SendByte(CR);
    WaitAndRead(replyThreshold, replyKind, reply, replyCapacity);
    return true;
}

// Unlike EchoMatches this looks past zero bytes, so `n` must not exceed the buffer's size.
bool Contains(const char* buffer, size_t n, char c) { return std::memchr(buffer, c, n) != nullptr; }

}  // namespace loader
