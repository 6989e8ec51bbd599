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

}  // namespace jobs
