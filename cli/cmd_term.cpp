#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "platform/clock/pause.h"
#include "jobs/failure_text.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "loader/loader.h"
#include "platform/clock/deadline.h"
#include "platform/clock/wall_time.h"
#include "platform/os/console.h"
#include "platform/os/files.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"

namespace cli {
namespace {

constexpr char kMenuKey = 0x14;  // Ctrl-T
const char kHelp[] =
    "Ctrl-T then: r reset the board, d hold or release the reset line, b send a break, q quit, h this help "
    "(Ctrl-T twice sends Ctrl-T)\r\n";
constexpr int kBreakMs = 250;  // a break as terminals send it

constexpr double kReopenEvery = 0.5;  // a device that went away is looked for this often
constexpr double kTypingPause = 0.01;  // --send: seconds between characters, as a quick typist's
constexpr size_t kHexPerLine = 16;     // --hex: bytes a line
constexpr size_t kHistory = 100;       // --line-edit: lines kept for Up and Down
constexpr size_t kMaxSend = 1 << 20;   // --send: a file of at most this much (typed, it takes hours)

// A line-end mapping ("crlf,igncr") holds this word.
bool maps(const std::string& map, const char* word) {
    size_t at = 0;
    while (at <= map.size()) {
        const size_t comma = std::min(map.find(',', at), map.size());
        if (map.compare(at, comma - at, word) == 0) return true;
        at = comma + 1;
    }
    return false;
}

class Terminal {
public:
    Terminal(const Options& o, int port, std::string device, FILE* log, std::string toSend)
        : opt_(o), port_(port), device_(std::move(device)), log_(log), toSend_(std::move(toSend)) {}

    int run() {
        const bool keys = console_.isTerminal() && console_.enterRawMode();
        keys_ = keys;
        // The port opens holding the board in reset (DTR set): a terminal
        // lets it run, unless asked to keep it held.
        const bool wired = opt_.wiring.mode == loader::ResetWiring::Mode::Pulse;
        if (wired) {
            held_ = opt_.termHoldReset;
            loader::SetResetLine(port_, held_);
        }
        const char* nl = keys ? "\r\n" : "\n";
        if (!opt_.quiet) {
            // The menu is there only for keys typed at a terminal.
            err(lineState() + (!keys ? "" : held_ ? "; Ctrl-T d releases it, Ctrl-T h for help" : "; Ctrl-T r resets it, Ctrl-T h for help") + nl);
            err(keys ? "Terminal: keys go to the target as typed; Ctrl-T q to quit.\r\n"
                     : "Terminal: each line of input goes to the target with CR; ends at the end of input.\n");
        }
        if (opt_.termReset) pulseReset();
        // With input from a pipe: done once it has ended and the target has
        // been quiet for --idle seconds.
        bool inputEnded = false;
        platform::Deadline quiet = platform::Deadline::in(opt_.termIdle);
        std::string pending;
        platform::Deadline lookForTheDevice = platform::Deadline::inRealTime(kReopenEvery);
        while (!quit_ && !interrupted()) {
            if (lookForTheDevice.passed()) {
                lookForTheDevice.restart();
                if (!platform::comLost(port_).empty() && !waitForTheDevice(keys)) break;
            }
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
            sendFromFile();
            if (showReceived()) quiet.restart();
            if (inputEnded && quiet.passed() && toSend_.empty()) break;
        }
        console_.restore();
        if (interrupted()) err("\n");
        // What comes after the target's text (the JSON result) starts a line of its own.
        if (!atLineStart_) out("\n");
        return interrupted() ? kExitInterrupted : kExitOk;
    }

private:
    // The port's device went away (an adapter pulled): said, and looked for
    // under its name until it is back; Ctrl-T q (or Ctrl-C) still ends the
    // session. False when the session ends.
    bool waitForTheDevice(bool keys) {
        const char* nl = keys ? "\r\n" : "\n";
        if (!atLineStart_) out(nl);
        atLineStart_ = true;
        err(std::string("[") + device_ + " went away (" + platform::comLost(port_) +
            "); waiting for it to come back" + (keys ? ", Ctrl-T q quits" : "") + "]" + nl);
        CloseCom(port_);
        for (;;) {
            const platform::Deadline next = platform::Deadline::inRealTime(kReopenEvery);
            while (!next.passed()) {
                if (interrupted() || quit_) return false;
                char buf[64];
                const long n = keys ? console_.read(buf, sizeof buf, 20) : (Delay(0.02), 0);
                for (long i = 0; i < n; ++i)
                    if (menu_ || buf[i] == kMenuKey) key(buf[i]);  // only the menu is heard meanwhile
            }
            if (jobs::OpenPort(port_, device_, opt_.baud, opt_.wiring, opt_.termFormat, nullptr) >= 0) break;
        }
        nCOMPORT = port_;
        if (opt_.wiring.mode == loader::ResetWiring::Mode::Pulse) loader::SetResetLine(port_, held_);
        err(std::string("[") + device_ + " is back]" + nl);
        return true;
    }

    void send(const std::string& text) {
        std::string bytes;
        for (char c : text) {
            if (c == '\r' && maps(opt_.termOmap, "igncr")) continue;
            if (c == '\r' && maps(opt_.termOmap, "crlf")) bytes += "\r\n";
            else if (c == '\n' && maps(opt_.termOmap, "lfcr")) bytes += '\r';
            else bytes += c;
        }
        if (!bytes.empty()) ComWrt(port_, bytes.data(), bytes.size());
    }

    // --send: the file's next character once the last has had its pause, as
    // if typed; each line end (LF, CR LF or CR) goes as one Enter (CR).
    void sendFromFile() {
        if (toSend_.empty() || !nextSend_.passed()) return;
        char c = toSend_.front();
        toSend_.erase(0, 1);
        if (c == '\r' && !toSend_.empty() && toSend_.front() == '\n') toSend_.erase(0, 1);
        if (c == '\n') c = '\r';
        if (opt_.termEcho) show(c == '\r' ? std::string(keys_ ? "\r\n" : "\n") : std::string(1, c));
        send(std::string(1, c));
        nextSend_.restart();
    }

    // --line-edit: keys edit a line here (Backspace, Ctrl-U, Up and Down
    // for the lines sent before); Enter sends it with CR.
    void editKey(char c) {
        if (escape_.size() || c == 0x1B) {
            escape_ += c;
            if (escape_.size() < 3) return;
            const bool up = escape_ == "\x1B[A", down = escape_ == "\x1B[B";
            escape_.clear();
            if ((!up && !down) || history_.empty()) return;
            if (up && recall_ > 0) --recall_;
            if (down && recall_ < history_.size()) ++recall_;
            editing_ = recall_ < history_.size() ? history_[recall_] : "";
            out("\r\x1B[K" + editing_);
            return;
        }
        if (c == '\r' || c == '\n') {
            out("\r\n");
            atLineStart_ = true;
            send(editing_ + "\r");
            if (!editing_.empty() && (history_.empty() || history_.back() != editing_)) history_.push_back(editing_);
            if (history_.size() > kHistory) history_.erase(history_.begin());
            recall_ = history_.size();
            editing_.clear();
        } else if (c == 0x7F || c == 0x08) {
            if (!editing_.empty()) editing_.pop_back(), out("\b \b");
        } else if (c == 0x15) {  // Ctrl-U
            out("\r\x1B[K");
            editing_.clear();
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            editing_ += c;
            out(std::string(1, c));
            atLineStart_ = false;
        }
    }

    void sendLine(const std::string& line) {
        if (opt_.termEcho) show(line + "\n");
        send(line + "\r");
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
                case 'b': case 'B':
                    err(ComBreak(port_, kBreakMs) == 0 ? "\r\n[break sent]\r\n" : "\r\n[this device cannot send a break]\r\n");
                    atLineStart_ = true;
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
        if (opt_.termLineEdit) return editKey(c);
        if (opt_.termEcho) show(c == '\r' ? std::string("\r\n") : std::string(1, c));
        send(std::string(1, c));
    }

    // --hex: "0D 0A 44 53  |..DS|", kHexPerLine bytes a line.
    std::string hexLines(const std::string& bytes) const {
        std::string s;
        for (size_t at = 0; at < bytes.size(); at += kHexPerLine) {
            std::string text;
            for (size_t i = at; i < at + kHexPerLine; ++i) {
                if (i >= bytes.size()) {
                    s += "   ";
                    continue;
                }
                const unsigned char c = static_cast<unsigned char>(bytes[i]);
                char h[4];
                std::snprintf(h, sizeof h, "%02X ", c);
                s += h;
                text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            }
            s += " |" + text + "|" + (keys_ ? "\r\n" : "\n");
        }
        return s;
    }

    // Each line begun with the time of day: "[14:03:07.250] ".
    static std::string stamped(const std::string& text, bool* atLineStart) {
        std::string s;
        for (char c : text) {
            if (*atLineStart && c != '\n' && c != '\r') s += "[" + platform::localTimeOfDay() + "] ";
            s += c;
            if (c == '\n') *atLineStart = true;
            else if (c != '\r') *atLineStart = false;
        }
        return s;
    }

    // Text for the screen: each line begun with the time of day when asked.
    // Where the screen's line stands is kept either way, so that a message
    // of the terminal's own ("[... went away ...]") starts a line of its own.
    void show(const std::string& text) {
        if (text.empty()) return;
        if (opt_.termTimestamp) {
            out(stamped(text, &atLineStart_));
            return;
        }
        out(text);
        const char last = text.back();
        atLineStart_ = last == '\n' || last == '\r';
    }

    // Shows what the target sent (its line ends mapped as asked; a zero byte
    // shows as nothing) and keeps it in the log file as it came.
    bool showReceived() {
        int n = GetInQLen(port_);
        if (n <= 0) return false;
        std::string buf(static_cast<size_t>(n), '\0');
        int got = ComRd(port_, buf.data(), buf.size());
        if (got <= 0) return false;
        buf.resize(static_cast<size_t>(got));
        if (log_ && !logFailed_) {
            errno = 0;
            const std::string kept = opt_.termTimestamp ? stamped(buf, &logAtLineStart_) : buf;
            if (std::fwrite(kept.data(), 1, kept.size(), log_) != kept.size() || std::fflush(log_) != 0) {
                // Said once; the session goes on.
                logFailed_ = true;
                err("\r\nvesk-cli: the log file " + opt_.logFile + " could not be written (" +
                    std::strerror(errno ? errno : EIO) + "): it is incomplete\r\n");
            }
        }
        if (opt_.termHex) {
            if (!atLineStart_) out(keys_ ? "\r\n" : "\n");
            show(hexLines(buf));
            return true;
        }
        std::string mapped;
        for (char c : buf) {
            if (c == '\r' && maps(opt_.termImap, "igncr")) continue;
            if (c == '\n' && maps(opt_.termImap, "ignlf")) continue;
            if (c == '\r' && maps(opt_.termImap, "crlf")) mapped += "\r\n";
            else if (c == '\n' && maps(opt_.termImap, "lfcrlf")) mapped += "\r\n";
            else if (c != '\0' || opt_.termFilter) mapped += c;
        }
        show(opt_.termFilter ? jobs::escapeForScreen(mapped) : mapped);
        return true;
    }

    const Options& opt_;
    int port_;
    std::string device_;
    FILE* log_;
    bool atLineStart_ = true;
    bool logAtLineStart_ = true;
    bool logFailed_ = false;
    platform::ConsoleInput console_;
    bool menu_ = false;
    bool quit_ = false;
    bool held_ = true;  // the port opens holding the board in reset
    bool keys_ = false;  // keys are typed at a terminal
    std::string toSend_;  // --send: what is still to go
    platform::Deadline nextSend_ = platform::Deadline::in(0.0);
    std::string editing_, escape_;  // --line-edit: the line being typed, an escape sequence begun
    std::vector<std::string> history_;
    size_t recall_ = 0;
};

}  // namespace

int runTerm(const Options& o) {
    // The session's log: what the target sends, byte for byte.
    FILE* log = nullptr;
    std::string why;
    run::MacSource none;
    if (!checkOutputsApart(o, {}, none, &why)) return setupError(o, why);
    if (!o.logFile.empty()) {
        // A session's log is never lost without a word: replaced (said), or
        // added to with --log-append.
        const bool there = platform::fileStatus(o.logFile).exists;
        if (!(log = std::fopen(o.logFile.c_str(), o.logAppend ? "ab" : "wb")))
            return setupError(o, "cannot write the log file " + o.logFile + ": " + std::strerror(errno));
        if (there && !o.logAppend && !o.quiet)
            err("vesk-cli: the log file " + o.logFile + " is replaced (--log-append adds to it)\n");
    }
    std::string toSend;
    if (!o.termSend.empty() && !platform::readSmallFile(o.termSend, kMaxSend, &toSend, &why)) {
        if (log) std::fclose(log);
        return setupError(o, "cannot read the file to send: " + why);
    }
    JobRun run(o);
    if (!run.open()) {
        if (log) std::fclose(log);
        return run.refused();
    }
    const PortSpec& p = o.ports.front();
    const int code =
        Terminal(o, run.port(), p.number > 0 ? platform::portDevice(p.number) : p.device, log, toSend).run();
    if (log) std::fclose(log);
    return run.close(code, code == kExitInterrupted ? "vesk-cli: interrupted" : "");
}

}  // namespace cli
