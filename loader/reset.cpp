#include <cstring>

#include "platform/serial/port_state.h"
#include "loader/diagnosis.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/serial/rs232.h"
#include "platform/ui/ui.h"

namespace {

constexpr double kPulseHalf = 0.25;        // seconds DTR is held, and then released
constexpr double kBannerSettle = 0.01;     // pause between counting and reading the banner
constexpr int kBannerThreshold = 221;      // bytes of banner that the wait looks for
constexpr size_t kBannerCapacity = 250;    // banner buffer

const char kBannerStart[] = {loader::CR, loader::LF, loader::CR, loader::LF, 'D', 'S'};

}  // namespace

// The port lets every byte already written leave the line before DTR
// changes: a pulse that overtook them would cut off the end of a bank.
void f_RESET() {
    ComSetEscape(nCOMPORT, COM_SET_DTR);
    Delay(kPulseHalf);
    ComSetEscape(nCOMPORT, COM_CLEAR_DTR);
    Delay(kPulseHalf);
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
    f_RESET();
    unsigned short countdown = loader::kPollBudget;
    loader::WaitForBytes(kBannerThreshold, &countdown);
    int count = GetInQLen(nCOMPORT);
    Delay(kBannerSettle);
    loader::ReadQueued(banner, sizeof banner, count);
    if (std::memcmp(banner, kBannerStart, sizeof kBannerStart) == 0) return 0;
    return loader::Failed(loader::Failure::Banner, "a banner that begins \\r\\n\\r\\nDS");
}


