// What a Windows device's identifiers say of a USB serial adapter: its
// vendor and product (from the hardware ID, "USB\VID_0403&PID_6001&REV_0600")
// and its own serial number (from the instance ID, "USB\VID_0403&PID_6001\A12345",
// or an FTDI driver's "FTDIBUS\VID_0403+PID_6001+A12345A\0000"). An
// instance ID that the system made up (it holds '&': the adapter has no
// serial number) gives none.
#pragma once

#include <string>

namespace platform {

struct UsbIdentity {
    int vid = -1, pid = -1;
    std::string serialNumber;
};
UsbIdentity usbIdentityOf(const std::string& hardwareId, const std::string& instanceId);

}  // namespace platform
