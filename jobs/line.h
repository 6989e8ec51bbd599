// The line every job runs on: the fixed settings of the port (8N1, 512-byte
// queues, 5 s time-out, no handshaking) and the Data Terminal Ready line set,
// as the window's port button opens it.
#pragma once

#include <string>

#include "loader/loader.h"

namespace jobs {

constexpr int kQueueSize = 512;       // input and output queue of the port
constexpr double kPortTimeout = 5.0;  // seconds, for reads and writes

// What follows a successful OpenComConfig: the board's wiring given to the
// port, the time-out, no handshaking, both queues flushed, and the board
// held in reset on its wired line (DTR set, with the default wiring); a
// board with no reset line wired finds DTR set, as on any open port.
// Results are not examined.
void ConfigurePort(int port, const loader::ResetWiring& wiring = {});

// Opens port `port` on `device` (the port table's device when empty) at
// `baud` with the fixed settings and configures it. OpenComConfig's result:
// negative when it could not be opened (platform::comOpenErrorDetail says why).
int OpenPort(int port, const std::string& device, long baud, const loader::ResetWiring& wiring = {});

// A terminal's line, as engineers' terminals set it: any character format
// and flow control (the loader's jobs keep 8N1 and none).
struct LineFormat {
    int dataBits = 8;  // 5 to 8
    int parity = 0;    // 0 none, 1 odd, 2 even
    int stopBits = 1;  // 1 or 2
    enum class Flow { None, RtsCts, XonXoff } flow = Flow::None;
};
// "8N1", "7E2", with "RTS/CTS" or "XON/XOFF" when set.
std::string DescribeFormat(const LineFormat& format);
// OpenPort with that format; a flow control the device cannot do fails the
// open (closed again, -4), with *why saying so.
int OpenPort(int port, const std::string& device, long baud, const loader::ResetWiring& wiring,
             const LineFormat& format, std::string* why);

}  // namespace jobs
