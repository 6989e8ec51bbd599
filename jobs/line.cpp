/*
 * Opens a serial port and puts it in the state the jobs expect, with the board held by its reset
 * wiring.
 */
#include "jobs/line.h"

#include "platform/serial/rs232.h"

namespace jobs {

void ConfigurePort(int port, const loader::ResetWiring& wiring) {
    loader::SetPortWiring(port, wiring);
    SetComTime(port, kPortTimeout);
    SetXMode(port, 0);
    SetCTSMode(port, 0);
    FlushInQ(port);
    FlushOutQ(port);
    if (wiring.mode == loader::ResetWiring::Mode::Pulse)
        loader::SetResetLine(port, true);
    else
        ComSetEscape(port, COM_SET_DTR);
}

int OpenPort(int port, const std::string& device, long baud, const loader::ResetWiring& wiring) {
    const int r = OpenComConfig(port, device.c_str(), baud, 0, 8, 1, kQueueSize, kQueueSize);
    // A negative result skips the configuration, so no setting is sent to a port that did not
    // open.
    if (r >= 0) ConfigurePort(port, wiring);
    return r;
}

}  // namespace jobs
