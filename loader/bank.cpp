#include <cstdio>
#include <cstring>

#include "loader/diagnosis.h"
#include "loader/link.h"
#include "loader/loader.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"
#include "platform/clock/pause.h"

namespace {

using loader::ReadKind;

constexpr unsigned char kLowestBank = 0x10;  // lower codes give a 2-character command
constexpr double kErasePause = 1.0;          // seconds the loader gets to erase after 'Y'
constexpr int kEraseAskThreshold = 14;       // reply bytes awaited after the erase CR
constexpr int kEraseDoneThreshold = 8;       // reply bytes awaited after 'Y'
constexpr size_t kEraseTested = 14;          // reply bytes searched for '?' and '>'
constexpr int kSelectThreshold = 5;
constexpr int kLoadThreshold = 2;

}  // namespace

int f_ZAP_BANK(unsigned char bank) {
    loader::BeginRecord();
    if (bank < kLowestBank) return 1;
    char command[4];
    char echo[10];
    char reply[15];
    std::memset(command, 0, sizeof command);
    std::memset(echo, 0, sizeof echo);
    std::memset(reply, 0, sizeof reply);
    std::snprintf(command, sizeof command, "Z%X", bank);

    if (!loader::Exchange(command, 3, ReadKind::QueuedFresh, echo, sizeof echo, kEraseAskThreshold,
                          ReadKind::QueuedFresh, reply, sizeof reply))
        return 1;
    if (!loader::Contains(reply, kEraseTested, '?'))
        return loader::Failed(loader::Failure::Reply, "'?' (the erase question) in the answer");

    loader::SendByte('Y');
    std::memset(reply, 0, sizeof reply);
    Delay(kErasePause);
    loader::WaitAndRead(kEraseDoneThreshold, ReadKind::QueuedLastPoll, reply, sizeof reply);
    if (loader::Contains(reply, kEraseTested, '>')) return 0;
    return loader::Failed(loader::Failure::Reply, "'>' within 1 s of the answer Y (erase done)");
}

int f_SELECT_BANK(unsigned char bank) {
    loader::BeginRecord();
    if (bank < kLowestBank) return 1;
    char command[4];
    char echo[4];
    char reply[6];
    std::memset(command, 0, sizeof command);
    std::memset(echo, 0, sizeof echo);
    std::memset(reply, 0, sizeof reply);
    std::snprintf(command, sizeof command, "B%X", bank);

    if (!loader::Exchange(command, 3, ReadKind::Counted, echo, sizeof echo, kSelectThreshold,
                          ReadKind::QueuedLastPoll, reply, sizeof reply))
        return 1;
    if (loader::Contains(reply, sizeof reply, '>')) return 0;
    return loader::Failed(loader::Failure::Reply, "'>' (the prompt) in the answer");
}

int f_BINARY_LOAD() {
    loader::BeginRecord();
    static const char command[] = "T1 0 0";
    char echo[7];
    char reply[3];
    std::memset(echo, 0, sizeof echo);
    std::memset(reply, 0, sizeof reply);

    if (!loader::Exchange(command, 6, ReadKind::Counted, echo, sizeof echo, kLoadThreshold,
                          ReadKind::QueuedLastPoll, reply, sizeof reply))
        return 1;
    if (reply[0] == loader::CR && reply[1] == loader::LF) return 0;
    return loader::Failed(loader::Failure::Reply, "CR LF (binary load mode)");
}
