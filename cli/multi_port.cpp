#include "cli/multi_port.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/job_run.h"
#include "cli/mac_series.h"
#include "image/image.h"
#include "records/store.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/view.h"
#include "platform/clock/deadline.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/ui/ui.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kKillGrace = 1.0;  // seconds between a second Ctrl-C and the end of every worker

struct Worker {
    std::string label;
    PortSpec port;
    platform::ChildProcess child;
    std::string outBuf, errBuf, errText;
    bool outOpen = true, errOpen = true, ended = false;
    int exit = -1;
    Clock::time_point started, finished, lastHeard;
    double waitAllowance = 0;  // seconds it announced it may wait (for a lock)
    // What it reported.
    std::string step = "starting", bank, failedStep, reason, mac;
    long bytes = 0, size = 0;
    bool haveResult = false;
    bool hung = false, cutOff = false;
    // A station's port: its state, the boards so far and how the last went.
    std::string state, stateWhy, lastBoard;
    int board = 0, passed = 0, failed = 0;
    bool lastFailed = false;
};

// How long a station's state lets a worker be silent: a port that waits for
// a board, for its removal, for Enter or for the database may wait for ever.
bool waitsForEver(const std::string& state) {
    return state == "waiting" || state == "remove" || state == "key" || state == "database";
}

std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string text(const Json& e, const char* key) {
    auto it = e.find(key);
    if (it == e.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

class Runner {
public:
    Runner(const Options& o, const OptionTable& table) : opt_(o), table_(table), station_(o.command == "station") {
        display_ = o.json    ? Display::Json
                   : o.quiet ? Display::Quiet
                   : platform::terminalEscapes(2) ? Display::Screen
                                                  : Display::Lines;
    }

    int run() {
        catchInterrupts();
        std::map<std::string, int> seen, count;
        for (const auto& p : opt_.ports) ++count[p.text()];
        for (const auto& p : opt_.ports) {
            Worker w;
            w.port = p;
            w.label = count[p.text()] > 1 ? p.text() + "#" + std::to_string(++seen[p.text()]) : p.text();
            workers_.push_back(std::move(w));
        }
        for (auto& w : workers_) {
            std::string why;
            w.started = w.lastHeard = Clock::now();
            if (!platform::startSelf(table_.workerArgs(w.port.text(), ""), &w.child, &why)) {
                w.ended = true;
                w.exit = kExitSetup;
                w.reason = why;
                w.outOpen = w.errOpen = false;
                w.finished = w.started;
            }
        }
        int forwarded = 0;
        std::optional<platform::Deadline> killAt;
        auto lastDraw = Clock::time_point{};
        while (!allEnded()) {
            // The first request to stop reaches every worker, which stops at its
            // next safe point; a second one ends them all after a short grace.
            if (stopRequests() > forwarded) {
                for (auto& w : workers_)
                    if (!w.ended) platform::interruptChild(w.child);
                if (stopRequests() >= 2 && !killAt) killAt = platform::Deadline::inRealTime(kKillGrace);
                forwarded = stopRequests();
            }
            if (killAt && killAt->passed()) {
                for (auto& w : workers_) {
                    if (w.ended || w.cutOff) continue;
                    w.cutOff = true;
                    platform::killChild(w.child);
                }
            }
            pump();
            watchForHangs();
            if (display_ == Display::Screen && Clock::now() - lastDraw > std::chrono::milliseconds(100)) {
                draw();
                lastDraw = Clock::now();
            }
        }
        if (display_ == Display::Screen) draw();
        return station_ ? stationSummary() : summary();
    }

private:
    enum class Display { Screen, Lines, Json, Quiet };

    bool allEnded() const {
        for (const auto& w : workers_)
            if (!w.ended) return false;
        return true;
    }

    // A worker that says nothing for longer than any step can take (three
    // reads at the port time-out, and a margin) is stuck: it is ended.
    void watchForHangs() {
        for (auto& w : workers_) {
            if (w.ended || w.hung || w.cutOff) continue;
            if (since(w.lastHeard) <= opt_.stallTimeout + w.waitAllowance) continue;
            w.hung = true;
            platform::killChild(w.child);
        }
    }

    void pump() {
        std::vector<int> fds;
        std::vector<std::pair<Worker*, bool>> who;  // worker, standard output (else error)
        for (auto& w : workers_) {
            if (w.outOpen) {
                fds.push_back(w.child.out);
                who.push_back({&w, true});
            }
            if (w.errOpen) {
                fds.push_back(w.child.err);
                who.push_back({&w, false});
            }
        }
        std::vector<bool> ready;
        if (!fds.empty()) platform::waitReadable(fds, 50, &ready);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) continue;
            Worker& w = *who[i].first;
            char buf[8192];
            long n = platform::readSome(fds[i], buf, sizeof buf);
            if (n == 0) {
                platform::closeFd(fds[i]);
                (who[i].second ? w.outOpen : w.errOpen) = false;
            } else if (n > 0) {
                w.lastHeard = Clock::now();
                (who[i].second ? w.outBuf : w.errBuf).append(buf, static_cast<size_t>(n));
                lines(w, who[i].second);
            }
        }
        for (auto& w : workers_) {
            if (w.ended || w.outOpen || w.errOpen) continue;
            int status = 0;
            if (platform::reapChild(w.child, true, &status)) {
                w.ended = true;
                w.exit = status;
                w.finished = Clock::now();
                if (w.hung)
                    w.reason = "hung: no sign of progress for " + seconds(opt_.stallTimeout + w.waitAllowance) +
                               "; stopped";
                else if (w.cutOff)
                    w.reason = "cut off by a second Ctrl-C";
                else if (!w.haveResult)
                    w.reason = "the worker ended without a result (status " + std::to_string(status) + ")";
            }
        }
        if (fds.empty()) Delay(0.01);
    }

    void lines(Worker& w, bool fromOut) {
        std::string& buf = fromOut ? w.outBuf : w.errBuf;
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (fromOut) {
                event(w, line);
            } else {
                w.errText += line + "\n";
                // A station runs for a shift: only the latest of what it said is kept.
                constexpr size_t kKeepErr = 16384;
                if (w.errText.size() > 2 * kKeepErr) w.errText.erase(0, w.errText.size() - kKeepErr);
                // A station's boards that passed are on its lines already.
                const bool said = station_ && line.rfind("done: ", 0) == 0;
                if (display_ == Display::Lines && !said) out("[" + w.label + "] " + line + "\n");
            }
        }
    }

    void event(Worker& w, const std::string& line) {
        Json e;
        if (!parseEvent(line, &e)) return;
        const std::string kind = text(e, "event");
        if (display_ == Display::Json) {
            Json tagged = {{"port", w.label}};
            for (auto it = e.begin(); it != e.end(); ++it) tagged[it.key()] = it.value();
            jsonLine(tagged);
        }
        if (e.contains("bank") && e["bank"].is_number()) w.bank = jobs::BankName(e["bank"].get<unsigned>());
        if (kind == "step" || kind == "step_failed") {
            const bool ok = kind == "step";
            w.step = text(e, "step");
            if (!ok) w.failedStep = w.step + " of bank " + w.bank;
            if (display_ == Display::Lines && !station_)
                out("[" + w.label + "] bank " + w.bank + ": " + w.step + (ok ? " ok" : " FAILED") + "\n");
        } else if (kind == "progress") {
            w.bytes = e.value("bytes", 0L);
            w.size = e.value("size", 0L);
            w.step = "data transfer";
        } else if (kind == "waiting") {
            w.waitAllowance = e.value("seconds", 0.0);
            w.step = "waiting for " + text(e, "for");
        } else if (kind == "verify") {
            if (display_ == Display::Lines)
                out("[" + w.label + "] bank " + w.bank + (e.value("match", false) ? " matches" : " differs") +
                    ": target " + text(e, "target") + ", image " + text(e, "image") + "\n");
        } else if (kind == "mac") {
            w.mac = text(e, "mac");
        } else if (kind == "station") {
            stationEvent(w, e);
        } else if (kind == "result" && station_ && !e.contains("passed")) {
            boardResult(w, e);
        } else if (kind == "result") {
            w.haveResult = true;
            w.reason = text(e, "reason");
            if (e.contains("mac")) w.mac = text(e, "mac");
        }
    }

    void stationEvent(Worker& w, const Json& e) {
        const std::string state = text(e, "state"), why = text(e, "reason");
        const bool changed = state != w.state || why != w.stateWhy;
        w.state = state;
        w.stateWhy = why;
        w.board = e.value("board", 0);
        w.passed = e.value("passed", 0);
        w.failed = e.value("failed", 0);
        w.waitAllowance = waitsForEver(state) ? 1e9 : 0;
        if (state == "programming") {
            w.bank.clear();
            w.step = "starting";
            w.failedStep.clear();
            w.mac.clear();
            w.bytes = w.size = 0;
        }
        if (display_ == Display::Lines && changed && state != "stopped")
            out("[" + w.label + "] " +
                (state == "programming" ? "board " + std::to_string(w.board) + ": programming" : stationState(w)) +
                "\n");
    }

    void boardResult(Worker& w, const Json& e) {
        const bool ok = e.value("ok", false);
        if (e.contains("mac")) w.mac = text(e, "mac");
        w.lastFailed = !ok;
        if (ok) {
            w.lastBoard = "PASS" + (w.mac.empty() ? "" : " " + w.mac);
        } else {
            std::string why = w.failedStep.empty() ? text(e, "reason") : w.failedStep;
            if (why.rfind("failed: ", 0) == 0) why.erase(0, 8);
            w.lastBoard = "FAIL: " + why;
        }
        const std::string line = "[" + w.label + "] board " + std::to_string(w.board) + ": " + w.lastBoard;
        if (display_ == Display::Lines) out(line + "\n");
        if (display_ == Display::Screen && !ok) err("\a");  // the bell: a board to put aside
    }

    // What a station's port is doing, in words.
    std::string stationState(const Worker& w) const {
        const std::string board = "board " + std::to_string(w.board);
        if (w.state == "waiting") return "waiting for a board";
        if (w.state == "key") return w.stateWhy.empty() ? "press Enter when the next board is in" : w.stateWhy;
        if (w.state == "database") return "database unavailable: " + w.stateWhy;
        if (w.state == "remove") return "take " + board + " out";
        if (w.state == "programming") {
            std::string s = board + ": " + (w.bank.empty() ? "" : "bank " + w.bank + " ") + w.step;
            if (w.size > 0 && w.step == "data transfer") s += " " + progressBar(w.bytes, w.size, 20);
            return s;
        }
        return w.state.empty() ? "starting" : w.state;
    }

    std::string stationLine(const Worker& w) const {
        std::string s = pad(w.label, labelWidth()) + "  ";
        s += "passed " + pad(std::to_string(w.passed), 4) + "failed " + pad(std::to_string(w.failed), 4) + " ";
        if (w.ended) return s + (w.exit == 0 || w.exit == kExitJobFailed ? "stopped"
                                 : w.exit == kExitInterrupted         ? "stopped (Ctrl-C)"
                                                                      : "STOPPED: " + failure(w));
        s += pad(stationState(w), 48);
        if (!w.lastBoard.empty()) s += " last: " + w.lastBoard;
        return s;
    }

    std::string statusLine(const Worker& w) const {
        if (station_) return stationLine(w);
        const double secs = std::chrono::duration<double>((w.ended ? w.finished : Clock::now()) - w.started).count();
        std::string s = pad(w.label, labelWidth()) + "  ";
        if (w.ended) {
            s += w.exit == 0 ? "done" : w.exit == kExitInterrupted ? "interrupted" : "FAILED: " + failure(w);
        } else {
            s += pad(w.bank.empty() ? "" : "bank " + w.bank, 8) + pad(w.step, 24);
            if (w.size > 0 && w.step == "data transfer") s += progressBar(w.bytes, w.size, 20) + " ";
        }
        return s + "  " + seconds(secs);
    }

    static std::string failure(const Worker& w) {
        std::string why = w.hung || w.cutOff || w.failedStep.empty() ? w.reason : w.failedStep;
        if (why.rfind("failed: ", 0) == 0) why.erase(0, 8);
        return why;
    }

    size_t labelWidth() const {
        size_t n = 4;
        for (const auto& w : workers_) n = std::max(n, w.label.size());
        return n;
    }

    void draw() {
        // A line a port, each kept within the terminal's width so that none wraps.
        const int width = platform::terminalWidth(2);
        std::string screen;
        if (drawn_) screen += "\x1b[" + std::to_string(workers_.size()) + "A";
        for (const auto& w : workers_) {
            std::string line = statusLine(w);
            if (width > 1 && static_cast<int>(line.size()) >= width) line.resize(static_cast<size_t>(width - 1));
            // A port whose last board failed shows FAIL in red.
            if (const auto at = line.find("last: FAIL"); w.lastFailed && at != std::string::npos)
                line = line.substr(0, at + 6) + "\x1b[1;31mFAIL\x1b[0m" + line.substr(at + 10);
            screen += "\r" + line + "\x1b[K\n";
        }
        err(screen);
        drawn_ = true;
    }

    static std::string result(const Worker& w) {
        if (w.exit == 0) return "ok";
        if (w.hung) return "HUNG";
        if (w.cutOff) return "cut off";
        if (w.exit == kExitInterrupted) return "interrupted";
        return "FAILED";
    }

    int summary() {
        bool anyFailed = false, anyInterrupted = stopRequests() > 0;
        size_t stepWidth = 12;  // "failing step"
        for (const auto& w : workers_)
            if (w.exit != 0) stepWidth = std::max(stepWidth, failure(w).size());
        std::string table = std::string(display_ == Display::Quiet ? "" : "\n") + pad("port", labelWidth()) + "  " +
                            pad("result", 12) + pad("failing step", stepWidth + 2) + pad("MAC", 19) + "time\n";
        for (const auto& w : workers_) {
            const bool ok = w.exit == 0;
            const bool stopped = w.exit == kExitInterrupted || w.cutOff;
            anyFailed = anyFailed || (!ok && !stopped);
            anyInterrupted = anyInterrupted || stopped;
            table += pad(w.label, labelWidth()) + "  " + pad(result(w), 12) + pad(ok ? "" : failure(w), stepWidth + 2) +
                     pad(w.mac, 19) + seconds(std::chrono::duration<double>(w.finished - w.started).count()) + "\n";
        }
        const int code = anyInterrupted ? kExitInterrupted : anyFailed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& w : workers_) {
                Json p = {{"port", w.label}, {"exit", w.exit}, {"reason", w.reason}, {"mac", w.mac}};
                if (w.hung) p["hung"] = true;
                if (w.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            jsonLine({{"event", "result"}, {"ok", code == 0}, {"exit", code}, {"ports", ports}});
        } else {
            out(table);
            // What the failed workers said of their failure, under the table.
            for (const auto& w : workers_) {
                if (w.exit == 0 || display_ == Display::Lines) continue;
                if (!w.errText.empty()) err("\n[" + w.label + "]\n" + w.errText);
            }
        }
        std::string names, hung, cut;
        for (const auto& w : workers_) {
            if (w.exit != 0) names += (names.empty() ? "" : ", ") + w.label;
            if (w.hung) hung += (hung.empty() ? "" : ", ") + w.label;
            if (w.cutOff) cut += (cut.empty() ? "" : ", ") + w.label;
        }
        if (!hung.empty()) err("hung, and stopped: " + hung + "\n");
        if (!cut.empty()) err("cut off: " + cut + "\n");
        if (code == kExitJobFailed) err("failed: " + names + "\n");
        if (code == kExitInterrupted) err("interrupted: " + (names.empty() ? std::string("every port") : names) + "\n");
        return code;
    }

    std::string stationEnd(const Worker& w, bool refused) const {
        if (refused) return failure(w);
        if (w.hung || w.cutOff) return result(w);
        if (w.exit == kExitInterrupted) return "by Ctrl-C";
        return opt_.boards > 0 ? "after " + std::to_string(opt_.boards) + " boards" : "";
    }

    // The end of a station: the boards each port passed and failed.
    int stationSummary() {
        bool interruptedRun = stopRequests() > 0, setup = false;
        int failed = 0;
        std::string table = std::string(display_ == Display::Quiet ? "" : "\n") + pad("port", labelWidth()) +
                            "  passed  failed  " + "stopped\n";
        for (const auto& w : workers_) {
            interruptedRun = interruptedRun || w.exit == kExitInterrupted || w.cutOff;
            const bool refused = w.exit != 0 && w.exit != kExitJobFailed && w.exit != kExitInterrupted;
            setup = setup || refused;
            failed += w.failed;
            table += pad(w.label, labelWidth()) + "  " + pad(std::to_string(w.passed), 8) +
                     pad(std::to_string(w.failed), 8) + stationEnd(w, refused) + "\n";
        }
        const int code = setup ? kExitSetup : interruptedRun ? kExitInterrupted : failed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            Json ports = Json::array();
            for (const auto& w : workers_) {
                Json p = {{"port", w.label}, {"exit", w.exit}, {"reason", w.reason}, {"passed", w.passed},
                          {"failed", w.failed}};
                if (w.hung) p["hung"] = true;
                if (w.cutOff) p["cut_off"] = true;
                ports.push_back(p);
            }
            jsonLine({{"event", "result"}, {"ok", code == 0}, {"exit", code}, {"ports", ports}});
            return code;
        }
        out(table);
        for (const auto& w : workers_)
            if (w.exit != 0 && w.exit != kExitJobFailed && w.exit != kExitInterrupted && !w.errText.empty() &&
                display_ != Display::Lines)
                err("\n[" + w.label + "]\n" + w.errText);
        return code;
    }

    const Options& opt_;
    const OptionTable& table_;
    const bool station_;
    Display display_;
    std::vector<Worker> workers_;
    bool drawn_ = false;
};

}  // namespace

std::string duplicatePorts(const std::vector<PortSpec>& ports) {
    std::map<std::string, std::string> devices;  // device -> the port that named it
    for (const auto& p : ports) {
        std::string dev = p.number > 0 ? platform::portDevice(p.number) : p.device;
        if (dev == "sim" || dev.rfind("sim:", 0) == 0) continue;  // each its own board
        if (dev.rfind("/", 0) == 0) dev = platform::canonicalPath(dev);
        auto [it, fresh] = devices.emplace(dev, p.text());
        if (!fresh) return "port " + it->second + " and port " + p.text() + " are the same device (" + dev + ")";
    }
    return "";
}

bool checkBeforeWorkers(const Options& o, std::string* why) {
    if (std::string dup = duplicatePorts(o.ports); !dup.empty()) return *why = dup, false;
    image::Image image;
    if (o.command != "mac" && !image::Load(o.image, o.imageOptions, &image, why)) return false;
    const long long ports = static_cast<long long>(o.ports.size());
    // "the series F has 2 addresses left, fewer than the 3 ports of this run"
    auto tooFew = [&](const std::string& what, long long left, const std::string& kind) {
        *why = what + " has " + std::to_string(left) + (kind == "free" ? " free" : "") + " address" +
               (left == 1 ? "" : "es") + (kind == "left" ? " left" : "") + ", fewer than the " +
               std::to_string(ports) + " ports of this run; nothing was sent";
        return false;
    };
    if (!o.macSeries.empty()) {
        MacSeries series(o.macSeries);
        long long left = 0;
        if (!series.remaining(&left, why)) return false;
        if (left < ports) return tooFew("the series " + o.macSeries, left, "left");
    }
    if (!o.macPool.empty()) {
        const std::string where = o.db.empty() ? records::Store::DefaultPath() : o.db;
        if (where == "none") return *why = noDatabase(o, "--mac-pool"), false;
        auto store = records::Store::Open(where, why);
        long long left = 0;
        if (!store || !store->freeAddresses(o.macPool, &left, why)) return false;
        if (left < ports) return tooFew("the MAC address pool \"" + o.macPool + "\"", left, "free");
    }
    return o.logDir.empty() || prepareLogDir(o.logDir, why);
}

int runMany(const Options& o, const OptionTable& table) { return Runner(o, table).run(); }

}  // namespace cli
