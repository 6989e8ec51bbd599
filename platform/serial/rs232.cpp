/*
 * Keeps the table of open serial ports and serves the numbered calls by finding the port and
 * passing the work to its Line. A successful open adds an entry; closing or reopening destroys it
 * along with its Line, callback and settings. Writes advance a model of when the wire falls idle,
 * and drains, breaks and DTR or RTS changes wait on that model. Received bytes stay with the Line
 * until ComRd takes them, and a dispatch tells the installed callback that some are waiting. The
 * tables, hooks and flags are plain statics without a lock, so calls must not overlap across
 * threads.
 */
#include "platform/serial/rs232.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/serial/line.h"

namespace platform {
namespace {

// Time for the last bytes to clear an adapter's own buffer or a device
// server's hop after the line model says they have left.
constexpr Nanos kDrainMargin = std::chrono::milliseconds(2);

// Being in the map is what makes a port open. An entry is stored only with a Line that opened, so
// code that has found a Port uses line without a null check.
struct Port {
    std::unique_ptr<Line> line;
    Nanos timeout = seconds(10.0);
    Nanos byteTime{0};      // ten bit times at the port's baud rate
    Nanos wireFree{0};      // when the last byte written leaves the wire
    bool unsent = false;    // bytes written since the last drain
    std::string failure;    // the device's reason for the last failed call
    ComCallbackPtr callback = nullptr;
    bool reportedLost = false;
    int eventMask = 0;
    void* callbackData = nullptr;
    std::shared_ptr<const void> data;  // kept for a layer above (setPortData)
    Line::Flow flow = Line::Flow::None;
};

struct OpenError {
    std::string detail;
    bool busy = false;
};

std::map<int, Port>& ports() {
    static std::map<int, Port> p;
    return p;
}

std::map<int, OpenError>& openErrors() {
    static std::map<int, OpenError> e;
    return e;
}

ComTraceFn& watcher() {
    static ComTraceFn fn;
    return fn;
}

ComTraceFn& tracer() {
    static ComTraceFn fn;
    return fn;
}

// The pointer survives changes to other ports, since map nodes do not move, but erasing this port
// ends it. Look it up again after running a callback or hook.
Port* find(int port) {
    auto it = ports().find(port);
    return it == ports().end() ? nullptr : &it->second;
}

void trace(int port, char dir, const char* data, size_t n) {
    if (tracer() && n > 0) tracer()(port, dir, data, n);
    if (watcher() && n > 0) watcher()(port, dir, data, n);
}

}  // namespace

std::string comOpenErrorDetail(int port) {
    auto it = openErrors().find(port);
    return it == openErrors().end() ? std::string() : it->second.detail;
}

bool comOpenWasBusy(int port) {
    auto it = openErrors().find(port);
    return it != openErrors().end() && it->second.busy;
}

bool comIsOpen(int port) { return find(port) != nullptr; }

std::string comFailure(int port) {
    Port* p = find(port);
    return p ? p->failure : std::string();
}

std::string comLost(int port) {
    Port* p = find(port);
    if (!p) return "the port is not open";
    // While bytes can still be read the port does not count as lost. Once failure is filled, it is
    // returned without asking the device again.
    if (p->failure.empty() && p->line->inQueued() <= 0 && p->line->gone()) p->failure = p->line->failure();
    return p->failure;
}

Line* comLine(int port) {
    Port* p = find(port);
    return p ? p->line.get() : nullptr;
}

ComLostFn& lostHook() {
    static ComLostFn fn;
    return fn;
}

void setComLostHook(ComLostFn fn) { lostHook() = std::move(fn); }

namespace {
bool g_callbacksHeld = false;
}  // namespace

// A plain flag, not a counter: after two holds, one release lets callbacks run again.
void holdComCallbacks(bool hold) { g_callbacksHeld = hold; }

namespace {
std::chrono::steady_clock::time_point g_lastActive{};
void noteActivity() { g_lastActive = std::chrono::steady_clock::now(); }
}  // namespace

std::chrono::milliseconds comQuietFor() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_lastActive);
}

void dispatchComCallbacks() {
    if (g_callbacksHeld) return;
    // The numbers are copied before any callback runs, since one that opens or closes a port would
    // change the map being walked.
    std::vector<int> numbers;
    for (auto& [n, p] : ports())
        if (p.callback && (p.eventMask & LWRS_RXCHAR)) numbers.push_back(n);
    for (int n : numbers) {
        Port* p = find(n);  // an earlier callback may have closed it
        if (!p || !p->callback) continue;
        // Waiting bytes come before a lost device, so the callback can collect the last input
        // before the loss is reported.
        if (p->line->inQueued() > 0) {
            noteActivity();
            p->callback(n, LWRS_RXCHAR, p->callbackData);
        } else if (!p->reportedLost && p->line->gone()) {
            // Marked before the hook is called, so a dispatch started from inside the hook does
            // not report the same loss again.
            p->reportedLost = true;
            p->failure = p->line->failure();
            const std::string why = p->failure;  // the hook may close the port, and its record with it
            if (lostHook()) lostHook()(n, why);
        }
    }
}

bool anyComCallbackInstalled() {
    for (auto& [n, p] : ports())
        if (p.callback) return true;
    return false;
}

void setComTrace(ComTraceFn fn) { tracer() = std::move(fn); }
void setComWatch(ComTraceFn fn) { watcher() = std::move(fn); }

}  // namespace platform

using namespace platform;

int OpenComConfig(int port, const char* deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize) {
    // Bad port numbers and baud rates are turned away before anything is released, so a port
    // already open under this number stays open.
    if (port < 1) {
        openErrors()[port] = {"port number " + std::to_string(port) + " is not valid", false};
        return kComErrBadArgument;
    }
    if (baudRate <= 0) {
        openErrors()[port] = {"baud rate " + std::to_string(baudRate) + " is not valid", false};
        return kComErrBadArgument;
    }
    // The old entry is gone even if the new open then fails. Were it kept until later, its
    // exclusive hold could make the same device look busy.
    ports().erase(port);  // reopening releases the previous device first
    std::string device = (deviceName && *deviceName) ? deviceName : portDevice(port);
    LineSettings s;
    s.baud = baudRate;
    s.parity = parity;
    s.dataBits = dataBits;
    s.stopBits = stopBits;
    s.inQueue = inputQueueSize;
    s.outQueue = outputQueueSize;
    s.port = port;
    OpenResult r = openDevice(device, s);
    if (!r.line) {
        openErrors()[port] = {r.error, r.busy};
        return r.busy ? kComErrBusy : kComErrCannotOpen;
    }
    openErrors().erase(port);
    Port p;
    p.line = std::move(r.line);
    // At 9600 baud this is 10,000,000,000 / 9600 = 1,041,666 ns, about 1.04 ms a byte. The check
    // above keeps the divisor positive.
    p.byteTime = Nanos(10'000'000'000LL / baudRate);
    ports()[port] = std::move(p);
    return 0;
}

void platform::setPortData(int port, std::shared_ptr<const void> data) {
    if (Port* p = find(port)) p->data = std::move(data);
}

std::shared_ptr<const void> platform::portData(int port) {
    Port* p = find(port);
    return p ? p->data : nullptr;
}

int CloseCom(int port) {
    if (!find(port)) return kComErrNotOpen;
    ports().erase(port);
    return 0;
}

int SetComTime(int port, double timeoutSeconds) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    // Written as a negated >= so that NaN, which fails the comparison, is refused too. Both 0 and
    // 3600 are accepted.
    if (!(timeoutSeconds >= 0.0) || timeoutSeconds > 3600.0) return kComErrBadArgument;
    p->timeout = seconds(timeoutSeconds);
    return 0;
}

namespace {
int setFlow(int port, int mode, Line::Flow on) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    if (mode != 0 && mode != 1) return kComErrBadArgument;
    // With RTS/CTS on, SetXMode(port, 0) ends here and leaves it on. Turning one kind on while the
    // other is active replaces it, as a single Flow value is passed to the line.
    if (mode == 0 && p->flow != on) return 0;  // off already (or the other kind is on)
    const Line::Flow flow = mode ? on : Line::Flow::None;
    if (!p->line->setFlow(flow)) return kComErrBadArgument;
    p->flow = flow;
    return 0;
}
}  // namespace

int SetXMode(int port, int mode) { return setFlow(port, mode, Line::Flow::XonXoff); }

int SetCTSMode(int port, int mode) { return setFlow(port, mode, Line::Flow::RtsCts); }

int ComBreak(int port, int milliseconds) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    if (milliseconds <= 0) return kComErrBadArgument;
    ComDrainOut(port);
    if (!p->line->sendBreak(std::chrono::milliseconds(milliseconds))) return kComErrBadArgument;
    trace(port, 'B', "1", 1);
    return 0;
}

int FlushInQ(int port) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    p->line->flushIn();
    return 0;
}

int FlushOutQ(int port) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    p->line->flushOut();
    return 0;
}

int ComSetEscape(int port, int escapeCode) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    // Code 5 makes dtr and on both true and is traced as 'D' "1"; code 4 makes both false and is
    // traced as 'S' "0".
    const bool dtr = escapeCode == COM_SET_DTR || escapeCode == COM_CLEAR_DTR;
    if (!dtr && escapeCode != COM_SET_RTS && escapeCode != COM_CLEAR_RTS) return kComErrBadArgument;
    const bool on = escapeCode == COM_SET_DTR || escapeCode == COM_SET_RTS;
    ComDrainOut(port);
    if (dtr)
        p->line->setDtr(on);
    else
        p->line->setRts(on);
    trace(port, dtr ? 'D' : 'S', on ? "1" : "0", 1);
    return 0;
}

// A mask of 0 removes the callback. Only the LWRS_RXCHAR bit leads to a call, and a single waiting
// byte is enough, because notifyCount and eventCharacter have no effect.
int InstallComCallback(int port, int eventMask, int notifyCount, int eventCharacter,
                       ComCallbackPtr callback, void* callbackData) {
    (void)notifyCount;
    (void)eventCharacter;
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    p->eventMask = eventMask;
    p->callback = eventMask ? callback : nullptr;
    p->callbackData = callbackData;
    return 0;
}

int GetInQLen(int port) {
    platform::clock().pollTick();
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    long n = p->line->inQueued();
    return n < 0 ? kComErrDevice : static_cast<int>(n);
}

int GetOutQLen(int port) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    long n = p->line->outQueued();
    return n < 0 ? kComErrDevice : static_cast<int>(n);
}

int ComDrainOut(int port) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    if (!p->unsent) return 0;
    p->unsent = false;
    p->line->drain(p->timeout);
    Clock& c = platform::clock();
    // An empty output queue does not prove that the wire is idle, so the model has the last word.
    // After 960 bytes at 9600 baud on an idle wire, wireFree lies about 1 s past the write and the
    // sleep ends 2 ms after that.
    if (c.now() < p->wireFree + kDrainMargin) c.sleepUntil(p->wireFree + kDrainMargin);
    return 0;
}

int ComRd(int port, char* buffer, size_t count) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    if (count == 0) return 0;
    if (!buffer) return kComErrBadArgument;
    long n = p->line->read(reinterpret_cast<uint8_t*>(buffer), count, p->timeout);
    if (n < 0) {
        p->failure = p->line->failure();
        return kComErrDevice;
    }
    trace(port, 'R', buffer, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int ComWrt(int port, const char* buffer, size_t count) {
    Port* p = find(port);
    if (!p) return kComErrNotOpen;
    if (count == 0) return 0;
    if (!buffer) return kComErrBadArgument;
    long n = p->line->write(reinterpret_cast<const uint8_t*>(buffer), count, p->timeout);
    if (n < 0) {
        p->failure = p->line->failure();
        return kComErrDevice;
    }
    if (n > 0) {
        // The line model: the bytes follow whatever is still on the wire.
        const Nanos now = platform::clock().now();
        // A write made while earlier bytes are still leaving adds to their time; after an idle
        // spell it counts from now. With wireFree 5 ms ahead, 3 bytes of 1.04 ms each move it to
        // about 8.1 ms ahead.
        p->wireFree = std::max(p->wireFree, now) + p->byteTime * n;
        p->unsent = true;
    }
    trace(port, 'W', buffer, static_cast<size_t>(n));
    // After a partial write the caller gets the time-out code and not the count, though the bytes
    // that went out are already timed and traced.
    if (static_cast<size_t>(n) < count) return kComErrTimeout;
    return static_cast<int>(n);
}

int ComWrtByte(int port, int byte) {
    char c = static_cast<char>(static_cast<unsigned char>(byte & 0xFF));
    int r = ComWrt(port, &c, 1);
    return r == 1 ? 1 : (r < 0 ? r : kComErrTimeout);
}

const char* GetRS232ErrorString(int errorCode) {
    switch (errorCode) {
        case kComErrCannotOpen: return "Cannot open port";
        case kComErrNotOpen: return "Port is not open";
        case kComErrBadArgument: return "Invalid argument";
        case kComErrBusy: return "Port is in use by another program";
        case kComErrDevice: return "Device error";
        case kComErrTimeout: return "Time-out";
        // Counts may be passed in as well: 12 gives "No error", while kComErrUnknown and unlisted
        // negative codes give "Unknown error".
        default: return errorCode < 0 ? "Unknown error" : "No error";
    }
}
