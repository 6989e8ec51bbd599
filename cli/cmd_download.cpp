#include "app/main_panel.h"
#include "cli/commands.h"
#include "jobs/jobs.h"
#include "platform/ui/ui.h"

namespace cli {

int runDownload(const Options& o, const std::string& image) {
    std::string why;
    if (!checkImage(image, &why)) return setupError(o, why);
    if (!checkOutputsApart({image, o.macSeries}, {{"trace file", o.trace}, {"log file", o.logFile}}, &why))
        return setupError(o, why);
    Session s(o, o.macSeries.empty() ? 0x40 : 0x45);
    if (!s.open()) return kExitSetup;
    // With a MAC series, the board's address first, so that the image's
    // restart comes last.
    Mac mac{};
    if (!o.macSeries.empty()) {
        int code = kExitSetup;
        if (!takeSeriesMac(s, o, &mac, &code)) return code;
        if (!writeMac(s, o, mac)) {
            code = s.finish(false);
            journalResult(s, o, mac, code);
            return code;
        }
    }
    platform::setFileSelectHook([image](std::string* p) {
        *p = image;
        return 1;
    });
    s.ui().commit(nMainPanel, PANEL_DOWNLOAD);
    bool ok = DownloadSuccess == 1 && s.popups().empty() && !s.tracker().failed();
    if (ok) s.pump(0.3);  // the new program's first words
    std::string done = lTotalLen > 65536 ? "banks 40 and 41 programmed and verified, program started"
                                         : "bank 40 programmed and verified, program started";
    if (!o.macSeries.empty()) done = "MAC address " + formatMac(mac) + ", " + done;
    const int code = s.finish(ok, done);
    if (!o.macSeries.empty()) journalResult(s, o, mac, code);
    return code;
}

}  // namespace cli
