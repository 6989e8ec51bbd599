/*
 * Drives the serial code and the panel from inside one process, with the far end of the line
 * played by a script or by the simulated board. A test queues replies on a ScriptPeer, openWith
 * puts that peer behind port 1, and what the host then sends or does to DTR releases the replies
 * one step at a time. The panel fixture builds on the port fixture, so its set-up runs after the
 * base's and its tear-down before it. Port number, open flag, panel handle and hooks are
 * process-wide, which is why each test sets them and puts them back.
 */
#include "tests/support.h"

// The fixtures that need no particular system (support_posix.cpp has the
// rest: child processes, pseudo-terminals, a TCP relay).
#include <chrono>
#include <cstdio>
#include <fstream>

#include "app/main_panel.h"
#include "app/registration.h"
#include "loader/loader.h"
#include "platform/os/files.h"
#include "platform/serial/line.h"
#include "platform/ui/ui.h"

namespace test {

// Callers make sure a step is queued. The step is copied and popped before sending, and clearing
// rx_ makes the next step match only bytes that arrive after this one.
void ScriptPeer::fire(platform::MemLine& line, platform::Nanos t) {
    Step s = steps_.front();
    steps_.pop_front();
    rx_.clear();
    line.send(t + s.delay, s.reply);
}

void ScriptPeer::onByte(platform::MemLine& line, platform::Nanos t, uint8_t b) {
    rx_.push_back(static_cast<char>(b));
    if (steps_.empty() || steps_.front().onReset) return;
    const std::string& after = steps_.front().after;
    // Compares the tail only, so leading bytes don't matter: with `after` "OK" and rx_ "xOK", the
    // two characters from index 1 match. An empty `after` matches on the first byte.
    if (rx_.size() >= after.size() && rx_.compare(rx_.size() - after.size(), after.size(), after) == 0)
        fire(line, t);
}

void ScriptPeer::onDtr(platform::MemLine& line, platform::Nanos t, bool on) {
    // Only a change from on to off counts; dtr_ starts false, so clearing DTR first thing fires
    // nothing.
    bool released = dtr_ && !on;
    dtr_ = on;
    if (released && !steps_.empty() && steps_.front().onReset) fire(line, t);
}

std::string hostWire(const platform::MemLine& line) {
    std::string s;
    for (const auto& e : line.wire()) {
        if (e.kind == platform::WireEvent::ToTarget) s.push_back(static_cast<char>(e.byte));
        if (e.kind == platform::WireEvent::DtrSet) s += "<DTR+>";
        if (e.kind == platform::WireEvent::DtrClear) s += "<DTR->";
    }
    return s;
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    // Keeps the low eight bits of each value, and zeros too, which a string built from a C literal
    // would stop at.
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

void PortFixture::SetUp() {
    if (virtualClock()) scoped_ = std::make_unique<platform::ScopedClock>(clock_);
    start_ = clock_.now();
    nCOMPORT = 1;
}

void PortFixture::TearDown() {
    // The port closes while its scheme and the virtual clock are still in place; the clock goes
    // last.
    CloseCom(1);
    platform::unregisterLineScheme("test");
    scoped_.reset();
}

void PortFixture::openWith(std::shared_ptr<platform::LinePeer> peer, platform::LineModel model) {
    // The factory holds its own copies of peer and model, so it stays usable after openWith
    // returns, and each open gets a new MemLine on the same peer.
    platform::registerLineScheme("test", [peer, model](const std::string&,
                                                       const platform::LineSettings&) {
        platform::OpenResult r;
        r.line = std::make_unique<platform::MemLine>(peer, model);
        return r;
    });
    // The port runs at the line's speed (115200 baud for an unlimited line).
    const long baud = model.baud > 0 ? model.baud : 115200;
    ASSERT_EQ(OpenComConfig(1, "test", baud, 0, 8, 1, 512, 512), 0);
    SetComTime(1, 5.0);
    // Restarted here so that elapsed() leaves out the time spent opening.
    start_ = clock_.now();
}

platform::MemLine& PortFixture::line() {
    // The cast is unchecked: port 1 must be open on a MemLine.
    return *static_cast<platform::MemLine*>(platform::comLine(1));
}

// The window maps port numbers within the process (its port list): each
// test begins and ends with none of them.
void forgetPortMappings() {
    for (int port = 1; port <= 256; ++port) platform::mapPort(port, "");
}

void PanelFixture::SetUp() {
    PortFixture::SetUp();
    RegisterVesk();
    board_ = sim::resetBoard();
    forgetPortMappings();
    platform::setEnvironment("VESK_COM1", "sim");
    ui_.setLogSink([this](const std::string& s) { stdoutLog_ += s; });
    ui_.recordProgress(true);
    platform::setUiBackend(&backend());
    platform::setPopupHook([this](const std::string& t, const std::string& m) {
        popups_.emplace_back(t, m);
    });
    // Questions are answered yes unless a test says otherwise.
    platform::setConfirmHook([this](const std::string& t, const std::string& m) {
        confirms_.emplace_back(t, m);
        return 1;
    });
    ASSERT_NE(InitCVIRTEEx(0, nullptr, 0), 0);
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    ASSERT_GT(nMainPanel, 0);
}

void PanelFixture::TearDown() {
    // The panel may have opened a port other than 1, which the base's tear-down would not close.
    if (cCOMOPEN) CloseCom(nCOMPORT);
    cCOMOPEN = 0;
    DiscardPanel(nMainPanel);
    // These hooks capture this fixture, so they must be gone before it is destroyed.
    platform::setPopupHook(nullptr);
    platform::setConfirmHook(nullptr);
    platform::setFileSelectHook(nullptr);
    platform::setUiBackend(nullptr);
    platform::setEnvironment("VESK_COM1", "");
    forgetPortMappings();
    PortFixture::TearDown();
}

void PanelFixture::openPort(int port, int baud) {
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port);
    SetCtrlVal(nMainPanel, PANEL_BAUD, baud);
    commit(PANEL_PORT_BUTTON);
}

void PanelFixture::commit(int control) { backend().commit(nMainPanel, control); }

std::string PanelFixture::log() {
    std::vector<char> buf(1 << 20);
    GetCtrlVal(nMainPanel, PANEL_MSG_LOG, buf.data(), buf.size());
    // Converting from a char pointer ends the string at the first NUL, dropping the rest of the
    // zero-filled buffer.
    return buf.data();
}

int PanelFixture::intValue(int control) {
    int v = -1;
    GetCtrlVal(nMainPanel, control, &v);
    return v;
}

bool PanelFixture::dimmed(int control) {
    int v = -1;
    GetCtrlAttribute(nMainPanel, control, ATTR_DIMMED, &v);
    return v == 1;
}

std::string PanelFixture::label(int control) {
    char buf[64];
    GetCtrlAttribute(nMainPanel, control, ATTR_LABEL_TEXT, buf);
    return buf;
}

std::string writeTempFile(const std::string& name, const std::vector<uint8_t>& data) {
    // One folder per process: test processes run in parallel.
    static const std::string tag = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string dir = ::testing::TempDir();
    dir += (dir.back() == '/' || dir.back() == '\\' ? "" : "/") + std::string("vesk-") + tag;
    std::string why;
    platform::makeDirectory(dir, &why);
    std::string path = dir + "/" + name;
    // Truncates, so reusing a name within one process replaces the earlier file. The stream closes
    // on return, before the caller can open the path.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
}

::testing::AssertionResult loadBankByHand(const std::vector<uint8_t>& data) {
    // Runs in table order and stops at the first nonzero result. The bank number is hexadecimal:
    // 0x40, which is 64.
    const std::pair<const char*, int (*)()> before[] = {
        {"reset", f_DL_RESET},
        {"erase", [] { return f_ZAP_BANK(0x40); }},
        {"reset after erase", f_DL_RESET},
        {"select", [] { return f_SELECT_BANK(0x40); }},
        {"binary load", f_BINARY_LOAD},
    };
    for (const auto& [step, run] : before)
        if (int r = run(); r != 0) return ::testing::AssertionFailure() << step << " returned " << r;
    for (uint8_t b : data) ComWrtByte(nCOMPORT, b);
    if (int r = f_DL_RESET(); r != 0) return ::testing::AssertionFailure() << "reset after the load returned " << r;
    if (int r = f_SELECT_BANK(0x40); r != 0) return ::testing::AssertionFailure() << "second select returned " << r;
    if (int r = f_CRC_CHECK(data.data(), static_cast<int>(data.size())); r != 0)
        return ::testing::AssertionFailure() << "CRC check returned " << r;
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> patternImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    // The same seed always yields the same image. Seed 0 starts from 12345, and one round of
    // shifts gives 0xC6E5747A, so the first byte is 0x7A.
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

}  // namespace test

