#include <chrono>
#include <string>

#include "cli/commands.h"
#include "platform/clock/pause.h"
#include "jobs/failure_text.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "loader/loader.h"
#include "platform/clock/deadline.h"
#include "platform/os/console.h"
#include "platform/serial/rs232.h"

namespace cli {
namespace {

constexpr char kMenuKey = 0x14;  // Ctrl-T
const char kHelp[] =
    "Ctrl-T then: r reset the board, d hold or release the reset line, q quit, h this help (Ctrl-T twice sends "
    "Ctrl-T)\r\n";

class Terminal {
public:
    Terminal(const Options& o, int port) : opt_(o), port_(port) {}

    int run() {
        const bool keys = console_.isTerminal() && console_.enterRawMode();
        // The port opens holding the board in reset (DTR set): a terminal
        // lets it run, unless asked to keep it held.
        const bool wired = opt_.wiring.mode == loader::ResetWiring::Mode::Pulse;
        if (wired) {
            held_ = opt_.termHoldReset;
            loader::SetResetLine(port_, held_);
        }
        const char* nl = keys ? "\r\n" : "\n";
        if (!opt_.quiet) {
            err(lineState() + (held_ ? "; Ctrl-T d releases it" : "; Ctrl-T r resets it") + ", Ctrl-T h for help" +
                nl);
            err(keys ? "Terminal: keys go to the target as typed; Ctrl-T q to quit.\r\n"
                     : "Terminal: each line of input goes to the target with CR; ends at the end of input.\n");
        }
        if (opt_.termReset) pulseReset();
        // With input from a pipe: done once it has ended and the target has
        // been quiet for --idle seconds.
        bool inputEnded = false;
        platform::Deadline quiet = platform::Deadline::in(opt_.termIdle);
        std::string pending;
        while (!quit_ && !interrupted()) {
            char buf[512];
            long n = !inputEnded ? console_.read(buf, sizeof buf, 10) : 0;
            if (n < 0) {
                inputEnded = true;
                quiet.restart();
                if (!pending.empty()) sendLine(pending);
                pending.clear();
            } else if (n > 0 && keys) {
                for (long i = 0; i < n; ++i) key(buf[i]);
            } else if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, nl);
                    pending.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    sendLine(line);
                }
            } else if (inputEnded) {
                Delay(0.01);
            }
            if (showReceived()) quiet.restart();
            if (inputEnded && quiet.passed()) break;
        }
        console_.restore();
        if (interrupted()) err("\n");
        return interrupted() ? kExitInterrupted : kExitOk;
    }

private:
    void sendLine(const std::string& line) {
        std::string bytes = line + "\r";
        ComWrt(port_, bytes.data(), bytes.size());
    }

    // "DTR clear: the board runs", as the wiring makes it.
    std::string lineState() const {
        if (opt_.wiring.mode != loader::ResetWiring::Mode::Pulse)
            return std::string("no reset line (--reset ") +
                   (opt_.wiring.mode == loader::ResetWiring::Mode::Manual ? "manual" : "none") +
                   "): press the board's button to reset it";
        const bool set = held_ != opt_.wiring.inverted;
        return std::string(loader::LineName(opt_.wiring.line)) + (set ? " set" : " clear") +
               (held_ ? ": the board is held in reset" : ": the board runs");
    }

    void pulseReset() {
        f_RESET();
        held_ = false;
    }

    void key(char c) {
        if (menu_) {
            menu_ = false;
            switch (c) {
                case 'r': case 'R': pulseReset(); err("\r\n[reset]\r\n"); return;
                case 'd': case 'D':
                    if (opt_.wiring.mode != loader::ResetWiring::Mode::Pulse) {
                        err("\r\n[" + lineState() + "]\r\n");
                        return;
                    }
                    held_ = !held_;
                    loader::SetResetLine(port_, held_);
                    err("\r\n[" + lineState() + "]\r\n");
                    return;
                case 'q': case 'Q': quit_ = true; return;
                case kMenuKey: ComWrt(port_, &c, 1); return;
                default: err(std::string("\r\n") + kHelp); return;
            }
        }
        if (c == kMenuKey) {
            menu_ = true;
            return;
        }
        ComWrt(port_, &c, 1);
    }

    // Shows what the target sent; a zero byte shows as nothing.
    bool showReceived() {
        int n = GetInQLen(port_);
        if (n <= 0) return false;
        std::string buf(static_cast<size_t>(n), '\0');
        int got = ComRd(port_, buf.data(), buf.size());
        if (got <= 0) return false;
        buf.resize(static_cast<size_t>(got));
        if (opt_.termFilter) {
            out(jobs::escapeForScreen(buf));
            return true;
        }
        std::string shown;
        for (char c : buf)
            if (c != '\0') shown.push_back(c);
        out(shown);
        return true;
    }

    const Options& opt_;
    int port_;
    platform::ConsoleInput console_;
    bool menu_ = false;
    bool quit_ = false;
    bool held_ = true;  // the port opens holding the board in reset
};

}  // namespace

int runTerm(const Options& o) {
    JobRun run(o);
    if (!run.open()) return run.refused();
    const int code = Terminal(o, run.port()).run();
    return run.close(code, code == kExitInterrupted ? "vesk-cli: interrupted" : "");
}

}  // namespace cli
