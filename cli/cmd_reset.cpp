#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/ui.h"

namespace cli {

int runReset(const Options& o) {
    Session s(o);
    if (!s.open()) return kExitSetup;
    s.ui().commit(nMainPanel, PANEL_RESET);
    s.pump(1.0);
    out("\n");
    return kExitOk;
}

}  // namespace cli
