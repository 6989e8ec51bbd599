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

// The start of a bank command: the record begun, the bank code checked, the
// zero-filled 4-byte command text formatted ("Z40"). False for a code below
// 0x10, which would make a two-character command.
bool BankCommand(char letter, unsigned char bank, char (&command)[4]) {
    loader::BeginRecord();
    if (bank < kLowestBank) return false;
    std::snprintf(command, sizeof command, "%c%X", letter, bank);
    return true;
}

}  // namespace

int f_ZAP_BANK(unsigned char bank) {
    char command[4] = {};
    char echo[10] = {};
    char reply[15] = {};
    if (!BankCommand('Z', bank, command)) return 1;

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
    char command[4] = {};
    char echo[4] = {};
    char reply[6] = {};
    if (!BankCommand('B', bank, command)) return 1;

    if (!loader::Exchange(command, 3, ReadKind::Counted, echo, sizeof echo, kSelectThreshold,
                          ReadKind::QueuedLastPoll, reply, sizeof reply))
        return 1;
    if (loader::Contains(reply, sizeof reply, '>')) return 0;
    return loader::Failed(loader::Failure::Reply, "'>' (the prompt) in the answer");
}

int f_BINARY_LOAD() {
    loader::BeginRecord();
    static const char command[] = "T1 0 0";
    char echo[7] = {};
    char reply[3] = {};

    if (!loader::Exchange(command, 6, ReadKind::Counted, echo, sizeof echo, kLoadThreshold,
                          ReadKind::QueuedLastPoll, reply, sizeof reply))
        return 1;
    if (reply[0] == loader::CR && reply[1] == loader::LF) return 0;
    return loader::Failed(loader::Failure::Reply, "CR LF (binary load mode)");
}
