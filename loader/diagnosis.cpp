/*
 * Collects one process-wide record of the current loader operation. BeginRecord clears it, the
 * Note functions fill it while bytes move, and Failed adds the verdict; LookForLateAnswer can then
 * extend it before LastFailure is read.
 */
#include "loader/diagnosis.h"

#include "platform/clock/clock.h"
#include "platform/clock/deadline.h"
#include "platform/clock/pause.h"
#include "platform/serial/port_state.h"
#include "platform/serial/rs232.h"

namespace loader {
namespace {
Failure g_record;
platform::Nanos g_lastSent{0};

constexpr double kLateLookEvery = 0.01;  // seconds between looks at the queue
constexpr double kLateQuiet = 0.05;      // a late answer ends after this much silence
}  // namespace

void BeginRecord(std::string reset) {
    g_record = Failure{};
    g_record.reset = std::move(reset);
}
// The time is taken when the bytes are noted; Send and SendByte do that just before writing, so
// lateAfter includes the write itself.
void NoteSent(const char* data, size_t n) {
    g_record.sent.append(data, n);
    g_lastSent = platform::clock().now();
}
void NoteReceived(const char* data, size_t n) { g_record.received.append(data, n); }

int Failed(Failure::Kind kind, std::string expected) {
    g_record.kind = kind;
    g_record.expected = std::move(expected);
    return 1;
}

void NoteCrcs(long long target, long long image) {
    g_record.targetCrc = target;
    g_record.imageCrc = image;
}

// Each wait overwrites the one before, so after a failure the record describes the last wait.
void NoteWait(bool ranOut, double seconds) {
    g_record.waitRanOut = ranOut;
    g_record.waited = seconds;
}

void LookForLateAnswer(double seconds) {
    if (g_record.kind == Failure::None || !g_record.waitRanOut) return;
    const platform::Deadline end = platform::Deadline::in(seconds);
    platform::Deadline quiet = platform::Deadline::in(kLateQuiet);
    while (!end.passed()) {
        const int n = GetInQLen(nCOMPORT);
        if (n > 0) {
            std::string more(static_cast<size_t>(n), '\0');
            const int got = ComRd(nCOMPORT, more.data(), more.size());
            if (got > 0) {
                if (g_record.late.empty())
                    g_record.lateAfter = platform::toSeconds(platform::clock().now() - g_lastSent);
                g_record.late.append(more, 0, static_cast<size_t>(got));
            }
            // New bytes restart the silence, so an answer arriving in pieces is gathered whole
            // unless the overall deadline passes first.
            quiet.restart();
        } else if (!g_record.late.empty() && quiet.passed()) {
            return;
        }
        Delay(kLateLookEvery);
    }
}

// This refers to the live record, so the next BeginRecord changes what the caller sees; copy it to
// keep it.
const Failure& LastFailure() { return g_record; }

}  // namespace loader
