/*
 * Opens a serial port and leaves it in the state the jobs start from. Both OpenPort forms call
 * OpenComConfig and, when it succeeds, pass through ConfigurePort; the one that takes a format
 * then turns on flow control and undoes the open if that fails.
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
    if (r >= 0) ConfigurePort(port, wiring);
    return r;
}

// A parity other than 1 or 2 reads as N, so 7 data bits, parity 2 and 2 stop bits give "7E2".
std::string DescribeFormat(const LineFormat& f) {
    std::string s = std::to_string(f.dataBits) + (f.parity == 1 ? "O" : f.parity == 2 ? "E" : "N") +
                    std::to_string(f.stopBits);
    if (f.flow == LineFormat::Flow::RtsCts) s += " RTS/CTS";
    if (f.flow == LineFormat::Flow::XonXoff) s += " XON/XOFF";
    return s;
}

int OpenPort(int port, const std::string& device, long baud, const loader::ResetWiring& wiring,
             const LineFormat& format, std::string* why) {
    const int r = OpenComConfig(port, device.c_str(), baud, format.parity, format.dataBits, format.stopBits, kQueueSize,
                                kQueueSize);
    if (r < 0) return r;
    ConfigurePort(port, wiring);
    // This has to follow ConfigurePort, which switches both kinds of flow control off. No flow
    // control counts as 0, a success.
    const int flow = format.flow == LineFormat::Flow::RtsCts    ? SetCTSMode(port, 1)
                     : format.flow == LineFormat::Flow::XonXoff ? SetXMode(port, 1)
                                                                : 0;
    if (flow < 0) {
        // Closed here so that a negative result means no open port in either case; *why is written
        // only on this path.
        CloseCom(port);
        if (why) *why = std::string("the device cannot do ") + (format.flow == LineFormat::Flow::RtsCts ? "RTS/CTS" : "XON/XOFF") +
                        " flow control";
        return flow;
    }
    return r;
}

}  // namespace jobs
