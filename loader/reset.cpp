#include <cstring>

#include "platform/clock/deadline.h"
#include "platform/serial/port_state.h"
#include "loader/diagnosis.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace {

constexpr double kPulseHalf = 0.25;        // seconds the reset line is held, and then released
constexpr double kButtonCrEvery = 0.5;     // with a button: a CR this often until the banner begins
constexpr double kBannerSettle = 0.01;     // pause between counting and reading the banner
constexpr int kBannerThreshold = 221;      // bytes of banner that the wait looks for
constexpr size_t kBannerCapacity = 250;    // banner buffer

const char kBannerStart[] = {loader::CR, loader::LF, loader::CR, loader::LF, 'D', 'S'};


using loader::ResetWiring;
ResetWiring g_wiring;

// Waits for the user's press of the reset button: until the banner begins to
// come, or the wait is over. A CR goes out every half second from half a
// second on, for a loader that waits for one after its reset.
void AwaitButton() {
    const platform::Deadline end = platform::Deadline::in(g_wiring.manualWaitSeconds);
    platform::Deadline nextCr = platform::Deadline::in(kButtonCrEvery);
    while (!end.passed() && !(g_wiring.stop && g_wiring.stop())) {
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

void SetResetWiring(const ResetWiring& wiring) { g_wiring = wiring; }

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
const ResetWiring& CurrentResetWiring() { return g_wiring; }
const char* ResetLineName() { return g_wiring.line == ResetWiring::Line::Rts ? "RTS" : "DTR"; }

void SetResetLine(bool holdInReset) {
    const bool set = holdInReset != g_wiring.inverted;
    if (g_wiring.line == ResetWiring::Line::Rts)
        ComSetEscape(nCOMPORT, set ? COM_SET_RTS : COM_CLEAR_RTS);
    else
        ComSetEscape(nCOMPORT, set ? COM_SET_DTR : COM_CLEAR_DTR);
}

}  // namespace loader

// The port lets every byte already written leave the line before the reset
// line changes: a pulse that overtook them would cut off the end of a bank.
void f_RESET() {
    if (g_wiring.mode == ResetWiring::Mode::Pulse) {
        loader::SetResetLine(true);
        Delay(kPulseHalf);
        loader::SetResetLine(false);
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
    loader::BeginRecord();
    if (g_wiring.mode == ResetWiring::Mode::Manual)
        AwaitButton();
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
