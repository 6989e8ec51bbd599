// vesk-cli: the programming jobs and the terminal without a window, for
// scripts, CI and the production line. It drives the same panel callbacks as
// the window, through the headless user-interface back end.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_panel.h"
#include "app/registration.h"
#include "cli/failure_report.h"
#include "cli/mac_address.h"
#include "cli/step_tracker.h"
#include "jobs/jobs.h"
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/port_list.h"
#include "platform/rs232.h"
#include "platform/ui.h"
#include "platform/ui_headless.h"
#include "sim/rfc2217_server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitJobFailed = 1;
constexpr int kExitSetup = 2;

volatile sig_atomic_t g_interrupted = 0;
sim::Rfc2217Server* g_server = nullptr;
void onInterrupt(int) {
    g_interrupted = 1;
    if (g_server) g_server->stop();
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    out += b;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

void jsonLine(const std::string& body) {
    std::fprintf(stdout, "{%s}\n", body.c_str());
    std::fflush(stdout);
}

struct Options {
    std::string port;
    long baud = 115200;
    std::string trace;
    bool json = false;
};

// A set-up error: the reason on standard error (and as the JSON result).
int setupError(const Options& o, const std::string& why) {
    std::fprintf(stderr, "vesk-cli: %s\n", why.c_str());
    if (o.json) jsonLine("\"event\":\"result\",\"ok\":false,\"exit\":2,\"reason\":" + jsonString(why));
    return kExitSetup;
}

// One run of the tool: the headless panel, the port and the outputs.
class Session {
public:
    explicit Session(const Options& o, int firstBank = 0x40) : opt_(o), tracker_(firstBank) {
        platform::setUiBackend(&ui_);
        RegisterVesk();
        platform::setPopupHook([this](const std::string& title, const std::string& message) {
            popups_.push_back(title + ": " + message);
        });
        ui_.setLogSink([this](const std::string& text) { onLog(text); });
        if (opt_.json) {
            ui_.setProgressSink([this](const platform::HeadlessUi::ProgressEvent& e) {
                if (e.kind == platform::HeadlessUi::ProgressEvent::Updated)
                    jsonLine("\"event\":\"progress\",\"percent\":" + std::to_string(e.shown));
            });
        }
        tracker_.setListener([this](const cli::StepTracker::Event& e) { onStep(e); });
    }

    ~Session() {
        close();
        platform::setComTrace(nullptr);
        platform::setPopupHook(nullptr);
        platform::setFileSelectHook(nullptr);
        platform::setUiBackend(nullptr);
    }

    // Loads the panel and opens the port; false with the reason printed.
    bool open() {
        if (InitCVIRTEEx(0, nullptr, 0) == 0) return fail("the run-time could not start");
        nMainPanel = LoadPanel(0, "Vesk.uir", 1);
        if (nMainPanel < 0)
            return fail("cannot load the panel resource Vesk.uir: " + ui_.lastLoadError());
        int port = 1;
        const std::string& p = opt_.port;
        if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos) {
            port = std::atoi(p.c_str());
            if (port <= 0) return fail("port number must be 1 or more");
        } else {
            setenv("VESK_COM1", p.c_str(), 1);  // a device named directly takes port 1
        }
        if (!opt_.trace.empty() && !startTrace()) return false;
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port);
        SetCtrlVal(nMainPanel, PANEL_BAUD, static_cast<int>(opt_.baud));
        ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
        if (!cCOMOPEN) {
            std::string why = platform::comOpenErrorDetail(port);
            std::string device = platform::portDevice(port);
            return fail("cannot open port " + std::to_string(port) + " (" + device + ")" +
                        (why.empty() ? "" : ": " + why));
        }
        popups_.clear();
        return true;
    }

    void close() {
        if (cCOMOPEN) ui_.commit(nMainPanel, PANEL_PORT_BUTTON);
        if (nMainPanel > 0) DiscardPanel(nMainPanel);
        nMainPanel = 0;
    }

    // Runs the event loop for `seconds`, so that received text is shown.
    void pump(double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end && !g_interrupted) {
            ProcessSystemEvents();
            Delay(0.005);
        }
    }

    platform::HeadlessUi& ui() { return ui_; }
    cli::StepTracker& tracker() { return tracker_; }
    const std::vector<std::string>& popups() const { return popups_; }

    // Ends a job: the exit status and its one-line reason.
    int finish(bool ok) {
        int code = kExitOk;
        std::string reason;
        bool explained = false;
        cli::FailureReport report;
        if (!popups_.empty()) {
            code = kExitSetup;
            reason = popups_.back();
        } else if (!ok) {
            code = kExitJobFailed;
            reason = "failed: " +
                     (tracker_.failed() ? tracker_.failedStep() : std::string("unknown step"));
            const loader::Failure& f = loader::LastFailure();
            if (tracker_.failed() && f.kind != loader::Failure::None) {
                report = cli::explain(f);
                explained = true;
            }
        }
        if (opt_.json) {
            std::string detail;
            if (explained) {
                detail = ",\"sent\":" + jsonString(report.sent) + ",\"received\":" +
                         jsonString(report.received) + ",\"expected\":" +
                         jsonString(report.expected) + ",\"hint\":" + jsonString(report.hint);
            }
            jsonLine("\"event\":\"result\",\"ok\":" + std::string(code == 0 ? "true" : "false") +
                     ",\"exit\":" + std::to_string(code) +
                     (reason.empty() ? "" : ",\"reason\":" + jsonString(reason)) + detail);
        }
        if (!reason.empty()) std::fprintf(stderr, "%s\n", reason.c_str());
        if (explained) std::fputs(cli::formatReport(report).c_str(), stderr);
        return code;
    }

    bool fail(const std::string& why) {
        setupError(opt_, why);
        return false;
    }

private:
    void onLog(const std::string& text) {
        tracker_.feed(text);
        if (!opt_.json) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
    }

    void onStep(const cli::StepTracker::Event& e) {
        if (!opt_.json) return;
        char bank[8];
        std::snprintf(bank, sizeof bank, "%X", static_cast<unsigned>(e.bank));
        using K = cli::StepTracker::Event;
        switch (e.kind) {
            case K::StepOk:
            case K::StepFailed:
                jsonLine("\"event\":\"step\",\"bank\":\"" + std::string(bank) + "\",\"step\":" +
                         jsonString(e.step) + ",\"outcome\":\"" +
                         (e.kind == K::StepOk ? "ok" : "fail") + "\"");
                break;
            case K::BankDone:
                jsonLine("\"event\":\"bank\",\"bank\":\"" + std::string(bank) + "\",\"outcome\":\"ok\"");
                break;
            case K::Restart: jsonLine("\"event\":\"restart\""); break;
            case K::Text: jsonLine("\"event\":\"text\",\"text\":" + jsonString(e.text)); break;
        }
    }

    bool startTrace() {
        trace_ = std::make_shared<std::ofstream>(opt_.trace, std::ios::trunc);
        if (!*trace_) return fail("cannot write the trace file " + opt_.trace);
        auto t0 = std::chrono::steady_clock::now();
        auto file = trace_;
        platform::setComTrace([file, t0](int, char dir, const char* data, size_t n) {
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            char head[48];
            std::snprintf(head, sizeof head, "%10.6f %s", t,
                          dir == 'R' ? "<-" : dir == 'W' ? "->" : "DTR");
            *file << head;
            if (dir == 'D') {
                *file << (data[0] == '1' ? " set" : " clear");
            } else {
                for (size_t i = 0; i < n; ++i) {
                    char h[4];
                    std::snprintf(h, sizeof h, " %02X", static_cast<unsigned char>(data[i]));
                    *file << h;
                }
            }
            *file << '\n';
        });
        return true;
    }

    Options opt_;
    platform::HeadlessUi ui_;
    cli::StepTracker tracker_;
    std::vector<std::string> popups_;
    std::shared_ptr<std::ofstream> trace_;
};

// Checks an image file before anything is opened or sent.
bool checkImage(const std::string& path, std::string* why) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        *why = "image file not found: " + path;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file: " + path;
        return false;
    }
    if (st.st_size == 0) {
        *why = "the image file is empty: " + path;
        return false;
    }
    if (st.st_size > kMaxImageSize) {
        *why = "the image holds " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(kMaxImageSize) + " bytes (two banks of 64 KB) the target takes";
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *why = "cannot read the image file: " + path;
        return false;
    }
    return true;
}

int runDownload(const Options& o, const std::string& image) {
    std::string why;
    if (!checkImage(image, &why)) return setupError(o, why);
    Session s(o);
    if (!s.open()) return kExitSetup;
    platform::setFileSelectHook([image](std::string* p) {
        *p = image;
        return 1;
    });
    s.ui().commit(nMainPanel, PANEL_DOWNLOAD);
    bool ok = DownloadSuccess == 1 && s.popups().empty() && !s.tracker().failed();
    if (ok) s.pump(0.3);  // the new program's first words
    return s.finish(ok);
}

int runMac(const Options& o, const std::string& text) {
    auto mac = cli::parseMac(text);
    if (!mac)
        return setupError(o, "\"" + text + "\" is not a MAC address (expected six hex bytes like "
                             "00:11:22:33:44:55)");
    Session s(o, 0x45);
    if (!s.open()) return kExitSetup;
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, (*mac)[static_cast<size_t>(i)]);
    int r = s.ui().commit(nMainPanel, PANEL_SET_MAC);
    return s.finish(r == 1);
}

int runReset(const Options& o) {
    Session s(o);
    if (!s.open()) return kExitSetup;
    s.ui().commit(nMainPanel, PANEL_RESET);
    s.pump(1.0);
    std::fputc('\n', stdout);
    return kExitOk;
}

int runTerm(const Options& o) {
    Session s(o);
    if (!s.open()) return kExitSetup;
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    std::string pending;
    bool eof = false;
    auto eofAt = std::chrono::steady_clock::now();
    s.ui().setIdleHandler([&] {
        if (g_interrupted) {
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
            if (line.size() > 19)
                std::fprintf(stderr, "vesk-cli: line cut to the 19 characters the command field holds\n");
            SetCtrlVal(nMainPanel, PANEL_COMMAND, line.c_str());
            s.ui().commit(nMainPanel, PANEL_COMMAND);
        }
    });
    RunUserInterface();
    s.ui().setIdleHandler(nullptr);
    return kExitOk;
}

struct SimServe {
    std::string listen = "127.0.0.1:2217";
    std::string baudModel;
    double latencyMs = 0;
    std::vector<std::string> faults;
    std::string dump;
};

int runSim(const SimServe& o) {
    sim::ServerOptions so;
    if (!sim::parseListen(o.listen, &so.host, &so.port)) {
        std::fprintf(stderr, "vesk-cli: --listen takes HOST:PORT or PORT, not \"%s\"\n", o.listen.c_str());
        return kExitSetup;
    }
    std::string spec;
    if (!o.baudModel.empty()) spec += "baud=" + o.baudModel + ",";
    if (o.latencyMs > 0) spec += "latency=" + std::to_string(o.latencyMs) + ",";
    for (const auto& f : o.faults) spec += f + ",";
    std::string why;
    if (!sim::parseOptions(spec, &so.sim, &why) || so.sim.baudFromPort) {
        std::fprintf(stderr, "vesk-cli: %s\n", why.empty() ? "--baud-model takes a number" : why.c_str());
        return kExitSetup;
    }
    if (!o.dump.empty()) {
        struct stat st{};
        if (stat(o.dump.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "vesk-cli: --dump needs an existing folder: %s\n", o.dump.c_str());
            return kExitSetup;
        }
    }
    sim::Rfc2217Server server(so);
    if (!server.listen(&why)) {
        std::fprintf(stderr, "vesk-cli: cannot listen: %s\n", why.c_str());
        return kExitSetup;
    }
    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf("listening on %s:%d\n", so.host.c_str(), server.boundPort());
    std::fflush(stdout);
    server.run();
    g_server = nullptr;
    if (!o.dump.empty() && !server.dump(o.dump, &why)) {
        std::fprintf(stderr, "vesk-cli: %s\n", why.c_str());
        return kExitSetup;
    }
    return kExitOk;
}

int runPorts() {
    auto ports = platform::listSystemPorts();
    std::printf("Serial ports found:\n");
    if (ports.empty()) std::printf("  (none)\n");
    for (const auto& p : ports) {
        std::printf("  %s", p.name.c_str());
        if (!p.description.empty()) std::printf("  %s", p.description.c_str());
        if (p.usbVid >= 0) std::printf("  USB %04X:%04X", p.usbVid, p.usbPid);
        if (!p.serialNumber.empty()) std::printf("  serial %s", p.serialNumber.c_str());
        std::printf("\n");
    }
    std::printf("Port numbers:\n");
    for (int n = 1; n <= 32; ++n) {
        std::string var = "VESK_COM" + std::to_string(n);
        const char* set = std::getenv(var.c_str());
        std::string dev = platform::portDevice(n);
        struct stat st{};
        if ((set && *set) || stat(dev.c_str(), &st) == 0)
            std::printf("  %2d  %s%s\n", n, dev.c_str(),
                        set && *set ? ("  (from " + var + ")").c_str() : "");
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Test hook: the built-in simulated target on a virtual clock, so that
    // the command-line tests run without the real pauses.
    static platform::VirtualClock virtualClock;
    if (const char* c = std::getenv("VESK_TEST_VIRTUAL_CLOCK"); c && std::string(c) == "1")
        platform::setClock(&virtualClock);

    CLI::App app{"Vesk: programs a target board's flash through its ROM loader"};
    app.require_subcommand(1);
    Options o;
    if (const char* p = std::getenv("VESK_PORT"); p && *p) o.port = p;
    else o.port = "1";
    if (const char* b = std::getenv("VESK_BAUD"); b && *b) o.baud = std::atol(b);
    std::string image, mac;

    auto addLine = [&](CLI::App* c) {
        c->add_option("--port", o.port,
                      "port number, device path, 'sim' or rfc2217://host:port (env VESK_PORT)")
            ->capture_default_str();
        c->add_option("--baud", o.baud, "baud rate (env VESK_BAUD)")
            ->capture_default_str()
            ->check(CLI::PositiveNumber);
        c->add_option("--trace", o.trace, "write a timestamped transcript of the line to FILE");
    };
    auto* dl = app.add_subcommand("download", "program a firmware image into bank 40 (and 41)");
    addLine(dl);
    dl->add_flag("--json", o.json, "JSON lines on standard output");
    dl->add_option("IMAGE", image, "raw binary image, 1 to 131072 bytes")->required();
    auto* mc = app.add_subcommand("mac", "write a MAC address into bank 45");
    addLine(mc);
    mc->add_flag("--json", o.json, "JSON lines on standard output");
    mc->add_option("MAC", mac, "six hex bytes, e.g. 00:11:22:33:44:55")->required();
    auto* rs = app.add_subcommand("reset", "pulse the target's reset and show its banner");
    addLine(rs);
    auto* tm = app.add_subcommand("term", "terminal: stdin lines go out with CR, received text to stdout");
    addLine(tm);
    auto* ps = app.add_subcommand("ports", "list serial ports and the port number table");
    SimServe so;
    auto* sv = app.add_subcommand("sim", "serve the simulated target as an RFC 2217 network port");
    sv->add_option("--listen", so.listen, "HOST:PORT, or PORT on loopback")->capture_default_str();
    sv->add_option("--baud-model", so.baudModel, "line speed of the model, bytes at baud/10");
    sv->add_option("--latency", so.latencyMs, "reply latency in milliseconds")->check(CLI::NonNegativeNumber);
    sv->add_option("--fault", so.faults,
                   "nobanner, stray, drop=K, corrupt=K, bank=HEX, wrongcrc, badecho, noask, erase=S, silent=N, "
                   "vanish=N, vanishload=K (repeatable)");
    sv->add_option("--dump", so.dump, "write the banks into this folder on exit");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int r = app.exit(e);
        return r == 0 ? 0 : kExitSetup;
    }
    if (o.port.empty()) {
        std::fprintf(stderr, "vesk-cli: --port must not be empty\n");
        return kExitSetup;
    }
    if (dl->parsed()) return runDownload(o, image);
    if (mc->parsed()) return runMac(o, mac);
    if (rs->parsed()) return runReset(o);
    if (tm->parsed()) return runTerm(o);
    if (ps->parsed()) return runPorts();
    if (sv->parsed()) return runSim(so);
    return kExitSetup;
}
