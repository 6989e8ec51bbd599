// The small line interface that every serial back end implements, and the
// table that turns a port number into a device.
//
// A back end moves bytes and reports what it holds; the serial operations
// (rs232.h) build the platform semantics on top of it. Every call is bounded:
// a device that disappears turns into short reads and failed writes, never a
// hang past the time-out given and never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/net/socket.h"

namespace platform {

struct LineSettings {
    long baud = 115200;
    int parity = 0;  // 0 none
    int dataBits = 8;
    int stopBits = 1;
    int inQueue = 512;
    int outQueue = 512;
    int port = 0;  // the port number the device is opened as (0: none)
};

class Line {
public:
    virtual ~Line() = default;
    // Queues up to n bytes for sending, waiting at most `timeout` for room.
    // Returns the number queued, or -1 when the device failed before any byte.
    virtual long write(const uint8_t* data, size_t n, Nanos timeout) = 0;
    // Moves up to n bytes into buf, waiting at most `timeout` for all of them.
    // Returns the number moved (0..n), or -1 on a device error with none moved.
    virtual long read(uint8_t* buf, size_t n, Nanos timeout) = 0;
    // Received bytes waiting; negative on a device error.
    virtual long inQueued() = 0;
    // Bytes queued for sending that have not left yet; negative on error.
    virtual long outQueued() = 0;
    // Waits until the bytes queued for sending have left the back end's own
    // queue (the whole device, where it can tell), at most `timeout`. The
    // default looks at outQueued() every millisecond.
    virtual void drain(Nanos timeout);
    virtual void flushIn() = 0;
    virtual void flushOut() = 0;
    // Sets (true) or clears the Data Terminal Ready line. A device without
    // modem-control lines ignores it.
    virtual void setDtr(bool on) = 0;
    // The same for the Request To Send line (fixtures that wire the board's
    // reset to it).
    virtual void setRts(bool on) = 0;
    // Flow control of the line (the port opens with none). False when the
    // device cannot do it.
    enum class Flow { None, RtsCts, XonXoff };
    virtual bool setFlow(Flow flow) { return flow == Flow::None; }
    // Holds the line in the break condition (spacing) for about `duration`.
    // False when the device cannot send a break.
    virtual bool sendBreak(Nanos duration) { (void)duration; return false; }
    // True when the device is gone for good (unplugged, the connection
    // closed), with failure() saying how; looked at between jobs.
    virtual bool gone() { return false; }
    // Why the last call that returned -1 failed, in a user's words
    // ("device disconnected", "connection closed by the server").
    virtual std::string failure() const { return "device error"; }
};

struct OpenResult {
    std::unique_ptr<Line> line;
    std::string error;  // why it failed, for a message; empty on success
    bool busy = false;  // another program holds the device
};

// A back end named by the scheme before ':' (or the whole name): "sim",
// "rfc2217", a test's own. Device paths ("/dev/...") go to the OS back end.
using LineFactory = std::function<OpenResult(const std::string& device, const LineSettings&)>;
void registerLineScheme(const std::string& scheme, LineFactory factory);
void unregisterLineScheme(const std::string& scheme);

// Opens any device name: a registered scheme or a path for the OS back end.
OpenResult openDevice(const std::string& device, const LineSettings& settings);

// The port table: what this process mapped port n to (mapPort), else
// VESK_COM<n> if set, else the system's n-th serial port.
std::string portDevice(int port);
// Maps port number n to `device` within this process (the window's port
// list); "" takes the mapping back. It wins over VESK_COM<n>.
void mapPort(int port, const std::string& device);
// What port n is mapped to, by this process or by VESK_COM<n>; "" when
// neither maps it (the system's own n-th port then).
std::string portMapping(int port);

// The system's own serial ports (serial_posix.cpp, serial_win32.cpp): whether
// a name is one ("/dev/ttyUSB0"; "COM12" or "\\.\COM12"), opening one, and
// the n-th port when VESK_COM<n> is not set ("/dev/ttyS<n-1>"; "COM<n>").
bool isOsDeviceName(const std::string& name);
OpenResult openOsLine(const std::string& name, const LineSettings& settings);
std::string osPortDevice(int port);
// A typical name of a USB serial adapter, for examples in help texts.
std::string osExampleDevice();
// Network serial port, rfc2217://host:port (serial_rfc2217.cpp).
OpenResult openRfc2217Line(const std::string& url, const LineSettings& settings);
// The same on a connected stream socket; `name` heads the error text.
OpenResult openRfc2217Socket(net::Socket socket, const std::string& name, const LineSettings& settings);
// Splits rfc2217://host:port (host may be [IPv6]); TCP port 1 to 65535.
bool parseRfc2217Url(const std::string& url, std::string* host, std::string* port, std::string* why);

}  // namespace platform
