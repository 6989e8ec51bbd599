// Shared fixtures: a virtual clock, the headless panel, and a serial port on
// an in-memory line whose far end is a scripted peer or the simulated target.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/serial/mem_line.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui_headless.h"
#include "sim/sim_target.h"

// A test parameter prints as its name in test listings.
#define VESK_PRINT_BY_NAME(Type) \
    [[maybe_unused]] void PrintTo(const Type& v, std::ostream* os) { *os << v.name; }

namespace test {

// A far end that answers by script: each step waits until what it received
// since the previous step ends with `after` (or for a DTR release), then
// sends `reply` after `delay`.
class ScriptPeer final : public platform::LinePeer {
public:
    struct Step {
        std::string after;
        std::string reply;
        bool onReset = false;  // answer the release of DTR instead of bytes
        platform::Nanos delay{0};
    };

    ScriptPeer& on(std::string after, std::string reply, platform::Nanos delay = {}) {
        steps_.push_back({std::move(after), std::move(reply), false, delay});
        return *this;
    }
    ScriptPeer& onReset(std::string reply) {
        steps_.push_back({"", std::move(reply), true, {}});
        return *this;
    }
    void onByte(platform::MemLine& line, platform::Nanos t, uint8_t b) override;
    void onDtr(platform::MemLine& line, platform::Nanos t, bool on) override;
    bool finished() const { return steps_.empty(); }

private:
    void fire(platform::MemLine& line, platform::Nanos t);
    std::deque<Step> steps_;
    std::string rx_;
    bool dtr_ = false;
};

// Everything the host put on the line, DTR edges written as <DTR+>/<DTR->.
std::string hostWire(const platform::MemLine& line);

std::string bytes(std::initializer_list<int> values);

// Port 1 on an in-memory line, on the virtual clock, with nCOMPORT set.
class PortFixture : public ::testing::Test {
protected:
    // Tests that talk to another process run on the real clock.
    virtual bool virtualClock() const { return true; }
    void SetUp() override;
    void TearDown() override;
    // Opens port 1 on a line to `peer` (a scripted peer, or the sim board).
    void openWith(std::shared_ptr<platform::LinePeer> peer, platform::LineModel model = {});
    platform::MemLine& line();
    double elapsed() { return platform::toSeconds(clock_.now() - start_); }

    platform::VirtualClock clock_;
    platform::Nanos start_{};
    std::shared_ptr<ScriptPeer> script_ = std::make_shared<ScriptPeer>();

private:
    std::unique_ptr<platform::ScopedClock> scoped_;
};

// The headless panel loaded from the resource, with every callback bound and
// the popups collected; port 1 leads to the simulated board (or a peer).
class PanelFixture : public PortFixture {
protected:
    // The back end under test; the headless one unless a test picks Qt.
    virtual platform::UiBackend& backend() { return ui_; }
    void SetUp() override;
    void TearDown() override;
    void openPort(int port = 1, int baud = 115200);
    void commit(int control);
    std::string log();
    int intValue(int control);
    bool dimmed(int control);
    std::string label(int control);

    platform::HeadlessUi ui_;
    std::vector<std::pair<std::string, std::string>> popups_;
    std::vector<std::pair<std::string, std::string>> confirms_;  // questions asked (answered yes)
    std::string stdoutLog_;
    std::shared_ptr<sim::SimTarget> board_;
};

std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& data);
// Takes back every port number this process mapped (the window's port list).
void forgetPortMappings();
// Programs bank 40 with `data` step by step through the loader operations on
// port nCOMPORT (open already): reset, erase, reset, select, binary load, the
// bytes one by one, reset, select, CRC check. Names the step that failed.
::testing::AssertionResult loadBankByHand(const std::vector<uint8_t>& data);
std::vector<uint8_t> patternImage(size_t size, uint32_t seed = 1);

}  // namespace test

namespace test {

// A program started beside the test, with its standard output readable.
class Child {
public:
    // With withInput, its standard input is a pipe that write() fills, as
    // a person types or a scanner sends.
    Child(const std::string& program, std::vector<std::string> args, bool withInput = false);
    ~Child();
    bool write(const std::string& text);
    void closeInput();
    // Reads one line of its standard output (without the newline); "" after
    // `seconds` or at its end.
    std::string readLine(double seconds = 10.0);
    // Waits for it to end (killing it after `seconds`); its exit status.
    int wait(double seconds = 30.0);
    void terminate();
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buffered_;
    int status_ = -1;
};

// Opens a pseudo-terminal: returns the master's descriptor, the slave's path in *slave.
int openPty(std::string* slave);

// Directory of the test executables (and of vesk-cli).
std::string binDir();
// Directory of the test sources.
std::string sourceDir();

}  // namespace test

namespace test {

// A TCP relay on loopback that holds every chunk for `delay` in each
// direction: a device server on a slow, distant link. One connection at a
// time, to 127.0.0.1:targetPort.
class DelayProxy {
public:
    DelayProxy(int targetPort, std::chrono::milliseconds delay);
    ~DelayProxy();
    int port() const { return port_; }

private:
    void run();
    int listen_ = -1;
    int port_ = 0;
    int target_;
    std::chrono::milliseconds delay_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The simulated board on the master side of a pseudo-terminal, on the real
// clock, as a board behind a slow UART: it takes the tool's bytes no faster
// than the line model allows and answers at that speed. A pseudo-terminal has
// no DTR, so the tool's DTR changes reach it through the port trace of this
// process (or, with traceDtr false, through setDtr and setRts from the
// caller, which follows another process's trace); at each, whatever the board had not yet
// taken is lost, as on a real board held in reset.
class PtyBoard {
public:
    PtyBoard(std::shared_ptr<sim::SimTarget> board, long baud, bool traceDtr = true);
    ~PtyBoard();
    const std::string& slave() const { return slave_; }
    void setDtr(bool on);
    void setRts(bool on);

private:
    void lineChanged(bool rts, bool on);
    std::shared_ptr<sim::SimTarget> board_;
    void run();
    int master_ = -1;
    int keep_ = -1;
    bool traceDtr_;
    std::string slave_;
    std::mutex mutex_;
    std::unique_ptr<platform::MemLine> line_;
    std::string toTool_;  // the board's bytes the pseudo-terminal has not taken yet
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace test

namespace test {

struct CliRun {
    int status = -1;
    std::string out, err;
};

std::string cliPath();
// In a forked child: becomes `program` with args (never returns).
[[noreturn]] void execProgram(const std::string& program, std::vector<std::string> args);
// A whole file's bytes ("" when it cannot be read).
std::string readFile(const std::string& path);
// Runs vesk-cli with args (on the virtual clock unless told); `input` goes
// to its standard input, which closes once `whileRunning` (run beside it, as
// the far end of a line) has returned.
CliRun runCli(std::vector<std::string> args, const std::string& input = "", bool virtualClock = true,
              const std::function<void()>& whileRunning = nullptr);

}  // namespace test
