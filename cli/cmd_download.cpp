#include "app/main_panel.h"
#include "cli/commands.h"
#include "jobs/jobs.h"
#include "platform/ui.h"

namespace cli {

int runDownload(const Options& o, const std::string& image) {
    std::string why;
    if (!checkImage(image, &why)) return setupError(o, why);
    if (!checkOutputsApart({image}, {{"trace file", o.trace}}, &why)) return setupError(o, why);
    Session s(o);
    if (!s.open()) return kExitSetup;
    platform::setFileSelectHook([image](std::string* p) {
        *p = image;
        return 1;
    });
    s.ui().commit(nMainPanel, PANEL_DOWNLOAD);
    bool ok = DownloadSuccess == 1 && s.popups().empty() && !s.tracker().failed();
    if (ok) s.pump(0.3);  // the new program's first words
    return s.finish(ok, lTotalLen > 65536 ? "banks 40 and 41 programmed and verified, program started"
                                          : "bank 40 programmed and verified, program started");
}

}  // namespace cli
