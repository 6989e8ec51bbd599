#include <cstring>

#include "app/main_panel.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/rs232.h"
#include "platform/ui.h"

namespace {

constexpr double kPulseHalf = 0.25;        // seconds DTR is held, and then released
constexpr double kBannerSettle = 0.01;     // pause between counting and reading the banner
constexpr int kBannerThreshold = 221;      // bytes of banner that the wait looks for
constexpr size_t kBannerCapacity = 250;    // banner buffer
constexpr double kDrainStep = 0.001;       // seconds between looks at the output queue
constexpr int kDrainSteps = 5000;          // 5 s, the port time-out, at most

const char kBannerStart[] = {loader::CR, loader::LF, loader::CR, loader::LF, 'D', 'S'};

// Lets the bytes already queued for sending leave the port: a reset pulse
// that overtook them would cut off the end of a bank on a slow line.
void WaitOutputSent() {
    for (int i = 0; i < kDrainSteps && GetOutQLen(nCOMPORT) > 0; ++i) Delay(kDrainStep);
}

}  // namespace

void f_RESET() {
    WaitOutputSent();
    ComSetEscape(nCOMPORT, COM_SET_DTR);
    Delay(kPulseHalf);
    ComSetEscape(nCOMPORT, COM_CLEAR_DTR);
    Delay(kPulseHalf);
    ComWrtByte(nCOMPORT, loader::CR);
}

int f_DL_RESET() {
    char banner[kBannerCapacity];
    std::memset(banner, 0, sizeof banner);

    FlushInQ(nCOMPORT);
    f_RESET();
    unsigned short countdown = loader::kPollBudget;
    loader::WaitForBytes(kBannerThreshold, &countdown);
    int count = GetInQLen(nCOMPORT);
    Delay(kBannerSettle);
    loader::ReadQueued(banner, sizeof banner, count);
    return std::memcmp(banner, kBannerStart, sizeof kBannerStart) == 0 ? 0 : 1;
}

int Reset(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT) f_RESET();
    return 0;
}

void RegisterLoaderCallbacks() { platform::registerCallback("Reset", Reset); }
