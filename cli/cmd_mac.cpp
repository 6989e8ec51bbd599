#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/mac_address.h"
#include "platform/ui.h"

namespace cli {

int runMac(const Options& o, const std::string& text) {
    auto mac = parseMac(text);
    if (!mac)
        return setupError(o, "\"" + text + "\" is not a MAC address (expected six hex bytes like "
                             "00:11:22:33:44:55)");
    Session s(o, 0x45);
    if (!s.open()) return kExitSetup;
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, (*mac)[static_cast<size_t>(i)]);
    int r = s.ui().commit(nMainPanel, PANEL_SET_MAC);
    return s.finish(r == 1);
}

}  // namespace cli
