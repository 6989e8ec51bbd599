// Serial port operations, by port number, as the tool's code calls them.
//
// Port n is the device that the port table names (line.h). Results follow the
// classic convention: negative is an error, 0 or more is success or a count.
#pragma once

#include <chrono>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class Line;
}

using ComCallbackPtr = void (*)(int portNumber, int eventMask, void* callbackData);

constexpr int LWRS_RXCHAR = 1;  // event mask: any character received

// Error codes (negative results).
enum {
    kComErrUnknown = -1,
    kComErrCannotOpen = -2,
    kComErrNotOpen = -3,
    kComErrBadArgument = -4,
    kComErrBusy = -5,
    kComErrDevice = -6,
    kComErrTimeout = -99,
};

int OpenComConfig(int port, const char* deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
int CloseCom(int port);
int SetComTime(int port, double timeoutSeconds);
// 1 turns XON/XOFF (SetXMode) or RTS/CTS handshaking (SetCTSMode) on, 0
// off; a device that cannot is refused (kComErrBadArgument). The loader
// dialogue carries binary data: its jobs keep both off.
int SetXMode(int port, int mode);
int SetCTSMode(int port, int mode);
// Sends a break: the line held spacing for `milliseconds` (after the bytes
// written have left it). kComErrBadArgument when the device cannot.
int ComBreak(int port, int milliseconds);
int FlushInQ(int port);
int FlushOutQ(int port);
// 5 sets the Data Terminal Ready line, 6 clears it; 3 and 4 the same for
// Request To Send.
int ComSetEscape(int port, int escapeCode);
int InstallComCallback(int port, int eventMask, int notifyCount, int eventCharacter,
                       ComCallbackPtr callback, void* callbackData);
int GetInQLen(int port);
int GetOutQLen(int port);
// Waits until every byte written has left the line: the back end's output
// queue has emptied (at most the port time-out) and the line's own time for
// the last byte (ten bit times a byte at the port's baud rate, from when the
// line was last idle) has passed, plus a small margin for USB frames and
// network hops. Returns at once when nothing was written since the last wait.
// A change of DTR waits for this first, so a reset never cuts off data.
int ComDrainOut(int port);
// Moves up to count bytes from the input queue into buffer, waiting up to the
// port time-out for them. Returns the number moved; adds no terminating zero
// and leaves the rest of the buffer untouched.
int ComRd(int port, char* buffer, size_t count);
// Queues count bytes for sending, in order. Returns the number queued.
int ComWrt(int port, const char* buffer, size_t count);
// Sends the low 8 bits of byte. Returns 1 when queued.
int ComWrtByte(int port, int byte);

const char* GetRS232ErrorString(int errorCode);

constexpr int COM_SET_RTS = 3;
constexpr int COM_CLEAR_RTS = 4;
constexpr int COM_SET_DTR = 5;
constexpr int COM_CLEAR_DTR = 6;

namespace platform {

// Why the last OpenComConfig on this port failed (device and OS reason).
std::string comOpenErrorDetail(int port);
// True when that failure was a port held by another program.
bool comOpenWasBusy(int port);
bool comIsOpen(int port);
// Why the last read or write of this port failed with a device error
// ("device disconnected", ...); empty when none has since it was opened.
std::string comFailure(int port);
// Why the port's device is gone (unplugged, the connection closed), looked
// at now; "" while it is there.
std::string comLost(int port);
// The line behind an open port, for tests and diagnostics; nullptr if closed.
Line* comLine(int port);

// Runs the receive callback of every port that has bytes waiting. The UI back
// ends call it only while they process events. A port with a receive
// callback whose device is gone is reported, once, to the lost-port hook.
void dispatchComCallbacks();
// Real time since a receive callback last ran (long when never): a back end
// that polls for received bytes may poll less often while every port has
// been quiet for a while. Noted where bytes are handed over, not per byte
// written, so the byte stream pays nothing for it.
std::chrono::milliseconds comQuietFor();
// While held, dispatchComCallbacks runs none: a job that keeps its window
// answering while it waits for the target's reply must get that reply
// itself.
void holdComCallbacks(bool hold);
// What a layer above keeps with an open port (the loader: how the board's
// reset is wired): given once the port is open, gone when it closes or is
// opened anew. Null for a port that is not open or was given none.
void setPortData(int port, std::shared_ptr<const void> data);
std::shared_ptr<const void> portData(int port);
using ComLostFn = std::function<void(int port, const std::string& why)>;
void setComLostHook(ComLostFn fn);
bool anyComCallbackInstalled();

// Observes the traffic of all ports: direction 'R' (read by the tool), 'W'
// (written), 'D' (DTR change; data "1" or "0"), 'S' (RTS change). For
// diagnostics transcripts.
using ComTraceFn = std::function<void(int port, char direction, const char* data, size_t n)>;
void setComTrace(ComTraceFn fn);
// A second observer beside the trace (what --verbose shows), or none.
void setComWatch(ComTraceFn fn);

}  // namespace platform
