#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/mac_address.h"
#include "cli/mac_series.h"
#include "cli/output.h"
#include "platform/ui/ui.h"

namespace cli {

bool writeMac(Session& s, const Options& o, const Mac& mac) {
    const std::string shown = formatMac(mac);
    s.setMac(shown);
    if (!o.json && !o.quiet) out("MAC address " + shown + " to bank 45\n");
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[static_cast<size_t>(i)]);
    return s.ui().commit(nMainPanel, PANEL_SET_MAC) == 1 && !s.tracker().failed();
}

bool takeSeriesMac(Session& s, const Options& o, Mac* mac, int* exitCode) {
    std::string why;
    if (!takeFromSeries(o.macSeries, mac, &why)) {
        *exitCode = setupError(o, why);
        return false;
    }
    if (std::string odd = unusualMac(*mac); !odd.empty() && !o.allowAnyMac) {
        journalSeries(o.macSeries, s.portName(), *mac, "refused", &why);
        *exitCode = setupError(o, "the series gives " + odd + "; --allow-any-mac writes it all the same");
        return false;
    }
    return true;
}

void journalResult(Session& s, const Options& o, const Mac& mac, int code) {
    std::string why;
    const std::string result = code == kExitOk ? "ok" : code == kExitInterrupted ? "interrupted" : "failed";
    if (!journalSeries(o.macSeries, s.portName(), mac, result, &why)) err("vesk-cli: " + why + "\n");
}

int runMac(const Options& o, const std::string& text) {
    Mac mac{};
    if (o.macSeries.empty()) {
        auto parsed = parseMac(text);
        if (!parsed)
            return setupError(o, "\"" + text + "\" is not a MAC address (expected six hex bytes like "
                                 "02:00:5E:10:00:01)");
        mac = *parsed;
        if (std::string why = unusualMac(mac); !why.empty() && !o.allowAnyMac)
            return setupError(o, why + "; --allow-any-mac writes it all the same");
    }
    std::string why;
    if (!checkOutputsApart({o.macSeries}, {{"trace file", o.trace}, {"log file", o.logFile}}, &why))
        return setupError(o, why);
    Session s(o, 0x45);
    if (!s.open()) return kExitSetup;
    int code = kExitSetup;
    if (!o.macSeries.empty() && !takeSeriesMac(s, o, &mac, &code)) return code;
    const bool ok = writeMac(s, o, mac);
    code = s.finish(ok, "MAC address " + formatMac(mac) + " written to bank 45 and verified");
    if (!o.macSeries.empty()) journalResult(s, o, mac, code);
    return code;
}

}  // namespace cli
