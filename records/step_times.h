// Where a board's time went: the milliseconds of each bank's resets, erase,
// write and CRC check, and of the MAC address's write, as a record keeps
// them (`step_ms`: "40:reset=1203,erase=3412,write=15020,crc=801 45:mac=2100").
#pragma once

#include <string>
#include <vector>

#include "jobs/job.h"

namespace records {

struct StepTimes {
    enum Kind { Reset, Erase, Write, Crc, kKinds };
    struct Bank {
        unsigned bank = 0;
        long long ms[kKinds] = {0, 0, 0, 0};
    };
    std::vector<Bank> banks;  // the image's banks, in the order they were programmed
    long long macMs = -1;     // the MAC address's write (bank 45, every step of it); -1: none
    bool empty() const { return banks.empty() && macMs < 0; }
    // Adds `ms` to a bank's kind (the bank made when it is new).
    void add(unsigned bank, Kind kind, long long ms);
    std::string text() const;
    // Reads what text() wrote; false (and nothing) for anything else.
    static bool Parse(const std::string& text, StepTimes* out);
    static const char* KindName(Kind kind);  // "reset", "erase", "write", "crc"
    // The kind a job's step counts as: the resets (and the restart), the
    // erase, the write (the selects, the load command and the bytes), the
    // CRC check (and a verify's look).
    static Kind KindOf(jobs::Step step);
    // The step and bank a record's failed step names ("CRC check of bank
    // 41", "erase of bank 40", "restart"): false for a reason of another kind.
    static bool KindOfWhere(const std::string& where, Kind* kind, unsigned* bank);
};

}  // namespace records
