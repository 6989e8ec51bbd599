#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "app/main_panel.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "platform/ui.h"

namespace cli {

int runTerm(const Options& o) {
    Session s(o);
    if (!s.open()) return kExitSetup;
    catchInterrupts();
    std::string pending;
    bool eof = false;
    auto eofAt = std::chrono::steady_clock::now();
    s.ui().setIdleHandler([&] {
        if (interrupted()) {
            QuitUserInterface(0);
            return;
        }
        if (eof) {
            // Give the target a moment to answer the last line.
            if (std::chrono::steady_clock::now() - eofAt > std::chrono::milliseconds(500))
                QuitUserInterface(0);
            return;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        char buf[512];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            eof = true;
            eofAt = std::chrono::steady_clock::now();
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > 19) err("vesk-cli: line cut to the 19 characters the command field holds\n");
            SetCtrlVal(nMainPanel, PANEL_COMMAND, line.c_str());
            s.ui().commit(nMainPanel, PANEL_COMMAND);
        }
    });
    RunUserInterface();
    s.ui().setIdleHandler(nullptr);
    return kExitOk;
}

}  // namespace cli
