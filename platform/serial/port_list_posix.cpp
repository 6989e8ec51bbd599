/*
 * Lists the system's serial ports through libserialport, copying each port's details into a
 * PortInfo. If the library reports an error, the list is empty.
 */
#include "platform/serial/port_list.h"

#include <libserialport.h>

namespace platform {

std::vector<PortInfo> listSystemPorts() {
    std::vector<PortInfo> out;
    struct sp_port** list = nullptr;
    if (sp_list_ports(&list) != SP_OK || !list) return out;
    // The array ends with a null pointer; there is no separate count.
    for (int i = 0; list[i]; ++i) {
        PortInfo info;
        const char* name = sp_get_port_name(list[i]);
        const char* desc = sp_get_port_description(list[i]);
        info.name = name ? name : "";
        info.description = desc ? desc : "";
        // Ports of other kinds keep -1 for both IDs and an empty serial number.
        if (sp_get_port_transport(list[i]) == SP_TRANSPORT_USB) {
            int vid = -1, pid = -1;
            if (sp_get_port_usb_vid_pid(list[i], &vid, &pid) == SP_OK) {
                info.usbVid = vid;
                info.usbPid = pid;
            }
            const char* serial = sp_get_port_usb_serial(list[i]);
            if (serial) info.serialNumber = serial;
        }
        out.push_back(std::move(info));
    }
    // The names belong to this list, so it is freed only after they have been copied.
    sp_free_port_list(list);
    return out;
}

}  // namespace platform
