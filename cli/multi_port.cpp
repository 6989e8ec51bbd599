#include "cli/multi_port.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "cli/interrupt.h"
#include "cli/json.h"
#include "cli/output.h"
#include "platform/serial/line.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/system.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Worker {
    std::string label;
    PortSpec port;
    platform::ChildProcess child;
    std::string outBuf, errBuf, errText;
    bool outOpen = true, errOpen = true, ended = false;
    int exit = -1;
    Clock::time_point started, finished;
    // What it reported.
    std::string step = "starting", bank, failedStep, reason, mac;
    long bytes = 0, size = 0;
    bool ok = false, haveResult = false;
};

std::string safeName(const std::string& label) {
    std::string s;
    for (char c : label) s.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_');
    return s;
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

class Runner {
public:
    Runner(const Options& o, std::string command, std::vector<std::string> jobArgs, std::string logDir)
        : opt_(o), command_(std::move(command)), jobArgs_(std::move(jobArgs)), logDir_(std::move(logDir)) {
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
            std::vector<std::string> args = {command_, "--json", "-p", w.port.text(), "-b",
                                             std::to_string(opt_.baud)};
            if (opt_.allowAnyMac) args.push_back("--allow-any-mac");
            if (!logDir_.empty()) {
                args.push_back("--log-file");
                args.push_back(logDir_ + "/" + safeName(w.label) + ".log");
            }
            args.insert(args.end(), jobArgs_.begin(), jobArgs_.end());
            std::string why;
            w.started = Clock::now();
            if (!platform::startSelf(args, &w.child, &why)) {
                w.ended = true;
                w.exit = kExitSetup;
                w.reason = why;
                w.outOpen = w.errOpen = false;
                w.finished = w.started;
            }
        }
        bool forwarded = false;
        auto lastDraw = Clock::time_point{};
        while (!allEnded()) {
            if (interrupted() && !forwarded) {
                // Every worker stops at its next safe point, as one would alone.
                for (auto& w : workers_)
                    if (!w.ended) platform::interruptChild(w.child);
                forwarded = true;
            }
            pump();
            if (display_ == Display::Screen && Clock::now() - lastDraw > std::chrono::milliseconds(100)) {
                draw();
                lastDraw = Clock::now();
            }
        }
        if (display_ == Display::Screen) draw();
        return summary();
    }

private:
    enum class Display { Screen, Lines, Json, Quiet };

    bool allEnded() const {
        for (const auto& w : workers_)
            if (!w.ended) return false;
        return true;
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
                if (!w.haveResult) w.reason = "the worker ended without a result (status " + std::to_string(status) + ")";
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
                if (display_ == Display::Lines) out("[" + w.label + "] " + line + "\n");
            }
        }
    }

    void event(Worker& w, const std::string& line) {
        std::map<std::string, std::string> e;
        if (!jsonObject(line, &e)) return;
        const std::string kind = e["event"];
        if (display_ == Display::Json && line.size() > 1 && line[0] == '{')
            out("{\"port\":" + jsonString(w.label) + "," + line.substr(1) + "\n");
        if (kind == "step") {
            w.bank = e["bank"];
            const std::string step = e["step"];
            const bool ok = e["outcome"] == "ok";
            w.step = step;
            if (!ok) w.failedStep = step + " of bank " + w.bank;
            if (display_ == Display::Lines)
                out("[" + w.label + "] bank " + w.bank + ": " + step + (ok ? " ok" : " FAILED") + "\n");
        } else if (kind == "progress") {
            w.bank = e["bank"];
            w.bytes = std::atol(e["bytes"].c_str());
            w.size = std::atol(e["size"].c_str());
            w.step = "data transfer";
        } else if (kind == "verify") {
            if (display_ == Display::Lines)
                out("[" + w.label + "] bank " + e["bank"] + (e["match"] == "true" ? " matches" : " differs") +
                    ": target " + e["target"] + ", image " + e["image"] + "\n");
        } else if (kind == "result") {
            w.haveResult = true;
            w.ok = e["ok"] == "true";
            w.reason = e["reason"];
            w.mac = e["mac"];

        }
    }

    std::string statusLine(const Worker& w) const {
        const double secs = std::chrono::duration<double>((w.ended ? w.finished : Clock::now()) - w.started).count();
        std::string s = pad(w.label, labelWidth()) + "  ";
        if (w.ended) {
            std::string why = w.failedStep.empty() ? w.reason : w.failedStep;
            if (why.rfind("failed: ", 0) == 0) why.erase(0, 8);
            s += w.exit == 0 ? "done" : w.exit == kExitInterrupted ? "interrupted" : "FAILED: " + why;
        } else {
            s += pad(w.bank.empty() ? "" : "bank " + w.bank, 8) + pad(w.step, 24);
            if (w.size > 0 && w.step == "data transfer") {
                const int filled = static_cast<int>(w.bytes * 20 / w.size);
                s += "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(20 - filled), ' ') + "] ";
            }
        }
        return s + "  " + seconds(secs);
    }

    size_t labelWidth() const {
        size_t n = 4;
        for (const auto& w : workers_) n = std::max(n, w.label.size());
        return n;
    }

    void draw() {
        std::string screen;
        if (drawn_) screen += "\x1b[" + std::to_string(workers_.size()) + "A";
        for (const auto& w : workers_) screen += "\r" + statusLine(w) + "\x1b[K\n";
        err(screen);
        drawn_ = true;
    }

    int summary() {
        bool anyFailed = false, anyInterrupted = interrupted();
        std::string table = "\n" + pad("port", labelWidth()) + "  " + pad("result", 12) + pad("failing step", 30) +
                            pad("MAC", 19) + "time\n";
        for (const auto& w : workers_) {
            const bool ok = w.exit == 0;
            const bool stopped = w.exit == kExitInterrupted;
            anyFailed = anyFailed || (!ok && !stopped);
            anyInterrupted = anyInterrupted || stopped;
            std::string result = ok ? "ok" : stopped ? "interrupted" : "FAILED";
            std::string step = ok ? "" : !w.failedStep.empty() ? w.failedStep : w.reason;
            table += pad(w.label, labelWidth()) + "  " + pad(result, 12) + pad(step, 30) + pad(w.mac, 19) +
                     seconds(std::chrono::duration<double>(w.finished - w.started).count()) + "\n";
        }
        const int code = anyInterrupted ? kExitInterrupted : anyFailed ? kExitJobFailed : kExitOk;
        if (display_ == Display::Json) {
            std::string ports;
            for (const auto& w : workers_)
                ports += std::string(ports.empty() ? "" : ",") + "{\"port\":" + jsonString(w.label) +
                         ",\"exit\":" + std::to_string(w.exit) + ",\"reason\":" + jsonString(w.reason) +
                         ",\"mac\":" + jsonString(w.mac) + "}";
            jsonLine("\"event\":\"result\",\"ok\":" + std::string(code == 0 ? "true" : "false") +
                     ",\"exit\":" + std::to_string(code) + ",\"ports\":[" + ports + "]");
        } else {
            out(table);
            // What the failed workers said of their failure, under the table.
            for (const auto& w : workers_) {
                if (w.exit == 0 || display_ == Display::Lines) continue;
                std::string said = w.errText;
                if (!said.empty()) err("\n[" + w.label + "]\n" + said);
            }
        }
        std::string names;
        for (const auto& w : workers_)
            if (w.exit != 0) names += (names.empty() ? "" : ", ") + w.label;
        if (code == kExitJobFailed) err("failed: " + names + "\n");
        if (code == kExitInterrupted) err("interrupted: " + (names.empty() ? std::string("every port") : names) + "\n");
        return code;
    }

    const Options& opt_;
    std::string command_;
    std::vector<std::string> jobArgs_;
    std::string logDir_;
    Display display_;
    std::vector<Worker> workers_;
    bool drawn_ = false;
};

}  // namespace

std::string duplicatePorts(const std::vector<PortSpec>& ports) {
    std::map<std::string, std::string> devices;  // device -> the port that named it
    for (const auto& p : ports) {
        if (p.number == 0 && (p.device == "sim" || p.device.rfind("sim:", 0) == 0)) continue;  // each its own
        std::string dev = p.number > 0 ? platform::portDevice(p.number) : p.device;
        if (dev.rfind("/", 0) == 0) dev = platform::canonicalPath(dev);
        if (dev == "sim" || dev.rfind("sim:", 0) == 0) continue;
        auto [it, fresh] = devices.emplace(dev, p.text());
        if (!fresh)
            return "port " + it->second + " and port " + p.text() + " are the same device (" + dev + ")";
    }
    return "";
}

int runMany(const Options& o, const std::string& command, const std::vector<std::string>& jobArgs,
            const std::string& logDir) {
    return Runner(o, command, jobArgs, logDir).run();
}

}  // namespace cli
