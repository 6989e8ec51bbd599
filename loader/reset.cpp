#include <cstring>
#include <memory>

#include "platform/clock/deadline.h"
#include "platform/serial/port_state.h"
#include "loader/diagnosis.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace {

constexpr double kPulseHalf = 0.25;        // seconds the reset line is held, and then released
constexpr double kButtonCrEvery = 0.5;     // with a button: a CR this often until the banner begins
constexpr double kBannerSettle = 0.01;     // pause between counting and reading the banner
constexpr int kBannerThreshold = 221;      // bytes of banner that the wait looks for
constexpr size_t kBannerCapacity = 250;    // banner buffer

const char kBannerStart[] = {loader::CR, loader::LF, loader::CR, loader::LF, 'D', 'S'};


using loader::ResetWiring;

// Waits for the user's press of the reset button: until the banner begins to
// come, the wait is over, or the user stops it. A CR goes out every half
// second from half a second on, for a loader that waits for one after its
// reset.
void AwaitButton(const ResetWiring& wiring) {
    const platform::Deadline end = platform::Deadline::in(wiring.manualWaitSeconds);
    platform::Deadline nextCr = platform::Deadline::in(kButtonCrEvery);
    while (!end.passed() && !(wiring.stop && wiring.stop())) {
        if (GetInQLen(nCOMPORT) >= static_cast<int>(sizeof kBannerStart)) return;
        if (nextCr.passed()) {
            loader::SendByte(loader::CR);
            nextCr.restart();
        }
        Delay(0.01);
    }
}

}  // namespace

namespace loader {

// The wiring is kept with the open line itself: it goes when the line closes.
void SetPortWiring(int port, const ResetWiring& wiring) {
    platform::setPortData(port, std::make_shared<const ResetWiring>(wiring));
}

ResetWiring PortWiring(int port) {
    const auto kept = std::static_pointer_cast<const ResetWiring>(platform::portData(port));
    return kept ? *kept : ResetWiring{};
}

bool ParseResetLine(const std::string& text, ResetWiring::Line* line) {
    if (text == "dtr" || text == "DTR") return *line = ResetWiring::Line::Dtr, true;
    if (text == "rts" || text == "RTS") return *line = ResetWiring::Line::Rts, true;
    return false;
}

bool ParseResetMode(const std::string& text, ResetWiring::Mode* mode) {
    if (text == "pulse") return *mode = ResetWiring::Mode::Pulse, true;
    if (text == "manual") return *mode = ResetWiring::Mode::Manual, true;
    if (text == "none") return *mode = ResetWiring::Mode::None, true;
    return false;
}
const char* LineName(ResetWiring::Line line) { return line == ResetWiring::Line::Rts ? "RTS" : "DTR"; }

std::string DescribeReset(const ResetWiring& w) {
    switch (w.mode) {
        case ResetWiring::Mode::Pulse:
            return std::string("a reset pulse on ") + LineName(w.line) + (w.inverted ? " (inverted)" : "");
        case ResetWiring::Mode::Manual: return "a request to press the reset button";
        case ResetWiring::Mode::None: return "no reset (--reset none)";
    }
    return "a reset";
}

void SetResetLine(int port, bool holdInReset) {
    const ResetWiring w = PortWiring(port);
    const bool set = holdInReset != w.inverted;
    if (w.line == ResetWiring::Line::Rts)
        ComSetEscape(port, set ? COM_SET_RTS : COM_CLEAR_RTS);
    else
        ComSetEscape(port, set ? COM_SET_DTR : COM_CLEAR_DTR);
}

}  // namespace loader

// The port lets every byte already written leave the line before the reset
// line changes: a pulse that overtook them would cut off the end of a bank.
void f_RESET() {
    if (loader::PortWiring(nCOMPORT).mode == ResetWiring::Mode::Pulse) {
        loader::SetResetLine(nCOMPORT, true);
        Delay(kPulseHalf);
        loader::SetResetLine(nCOMPORT, false);
        Delay(kPulseHalf);
    }
    loader::SendByte(loader::CR);
}

int f_DL_RESET() {
    char banner[kBannerCapacity];
    std::memset(banner, 0, sizeof banner);

    // Drain before the flush: whatever the target answers to the last bytes
    // sent arrives while they leave, and must not be taken for the banner.
    ComDrainOut(nCOMPORT);
    FlushInQ(nCOMPORT);
    const ResetWiring wiring = loader::PortWiring(nCOMPORT);
    loader::BeginRecord(loader::DescribeReset(wiring));
    if (wiring.mode == ResetWiring::Mode::Manual) AwaitButton(wiring);
    else
        f_RESET();
    unsigned short countdown = loader::kPollBudget;
    loader::WaitForBytes(kBannerThreshold, &countdown);
    int count = GetInQLen(nCOMPORT);
    Delay(kBannerSettle);
    loader::ReadQueued(banner, sizeof banner, count);
    if (std::memcmp(banner, kBannerStart, sizeof kBannerStart) == 0) return 0;
    return loader::Failed(loader::Failure::Banner, "a banner that begins \\r\\n\\r\\nDS");
}

bool loader::BoardAnswers(double seconds) {
    constexpr double kLookEvery = 0.02;
    ComDrainOut(nCOMPORT);
    FlushInQ(nCOMPORT);
    loader::BeginRecord();
    f_RESET();
    const platform::Deadline end = platform::Deadline::in(seconds);
    while (GetInQLen(nCOMPORT) < static_cast<int>(sizeof kBannerStart) && !end.passed()) Delay(kLookEvery);
    char start[sizeof kBannerStart] = {};
    const bool answered = GetInQLen(nCOMPORT) >= static_cast<int>(sizeof kBannerStart) &&
                          ComRd(nCOMPORT, start, sizeof start) == static_cast<int>(sizeof start) &&
                          std::memcmp(start, kBannerStart, sizeof start) == 0;
    // The rest of the banner, so that it is not taken for the next answer.
    Delay(kBannerSettle);
    FlushInQ(nCOMPORT);
    loader::BeginRecord();
    return answered;
}
