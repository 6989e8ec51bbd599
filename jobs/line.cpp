#include "jobs/line.h"

#include "platform/serial/rs232.h"

namespace jobs {

void ConfigurePort(int port) {
    SetComTime(port, kPortTimeout);
    SetXMode(port, 0);
    SetCTSMode(port, 0);
    FlushInQ(port);
    FlushOutQ(port);
    ComSetEscape(port, COM_SET_DTR);
}

int OpenPort(int port, const std::string& device, long baud) {
    const int r = OpenComConfig(port, device.c_str(), baud, 0, 8, 1, kQueueSize, kQueueSize);
    if (r >= 0) ConfigurePort(port);
    return r;
}

}  // namespace jobs
