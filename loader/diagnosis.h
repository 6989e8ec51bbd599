// What the last failed check of a loader operation saw: the bytes of its
// exchange, what came back and what the check looked for. The operations
// still report nothing themselves; a front end that wants to explain a
// failure reads this record after the job has failed.
#pragma once

#include <cstddef>
#include <string>

namespace loader {

struct Failure {
    enum Kind { None, Banner, Echo, Reply, Crc };
    Kind kind = None;
    std::string reset;     // how the operation reset the board, where it did ("a reset pulse on DTR")
    std::string sent;      // every byte the failing operation sent
    std::string received;  // every byte it read back
    std::string expected;  // what the failed check looked for
    long long targetCrc = -1;  // the loader's CRC where its answer held one
    long long imageCrc = -1;   // the CRC of the bytes sent (set by every CRC check)
    bool waitRanOut = false;   // the last wait ended with bytes still missing
    double waited = 0;         // ... after this many seconds
    std::string late;          // what came after the operation had given up (LookForLateAnswer)
    double lateAfter = -1;     // seconds from the last byte sent to the first late byte
};

// Starts the record of an operation (the previous one is forgotten); one
// that resets the board says how, as the board's wiring was then.
void BeginRecord(std::string reset = "");
void NoteSent(const char* data, size_t n);
void NoteReceived(const char* data, size_t n);
// Marks the operation failed at a check; returns 1, the failure result.
int Failed(Failure::Kind kind, std::string expected);
// The CRC check's two numbers (target -1 when its answer held none).
void NoteCrcs(long long target, long long image);
// A bounded wait ended: `ranOut` when its bytes were still missing, after
// `seconds`.
void NoteWait(bool ranOut, double seconds);
// After a failed operation whose last wait ran out: looks for up to
// `seconds` (from now) whether the answer only came late, and keeps what came
// and when in the record. Takes what it finds from the input queue (the next
// operation's flush would discard it).
void LookForLateAnswer(double seconds);
// The record of the last operation; kind None when it succeeded.
const Failure& LastFailure();

}  // namespace loader
