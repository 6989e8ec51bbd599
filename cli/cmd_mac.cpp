#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/mac_address.h"
#include "cli/output.h"
#include "platform/ui.h"

namespace cli {

int runMac(const Options& o, const std::string& text) {
    auto mac = parseMac(text);
    if (!mac)
        return setupError(o, "\"" + text + "\" is not a MAC address (expected six hex bytes like "
                             "00:11:22:33:44:55)");
    if (std::string why = unusualMac(*mac); !why.empty() && !o.allowAnyMac)
        return setupError(o, why + "; --allow-any-mac writes it all the same");
    Session s(o, 0x45);
    if (!s.open()) return kExitSetup;
    const std::string shown = formatMac(*mac);
    if (!o.json && !o.quiet) out("MAC address " + shown + " to bank 45\n");
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, (*mac)[static_cast<size_t>(i)]);
    int r = s.ui().commit(nMainPanel, PANEL_SET_MAC);
    return s.finish(r == 1, "MAC address " + shown + " written to bank 45 and verified");
}

}  // namespace cli
