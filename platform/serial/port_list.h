// The serial ports that the system knows, with their USB details, for listing.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct PortInfo {
    std::string name;         // device path
    std::string description;  // as the system describes it
    int usbVid = -1, usbPid = -1;
    std::string serialNumber;
};

std::vector<PortInfo> listSystemPorts();

}  // namespace platform
