/*
 * Holds the one record shared by the loader operations: BeginRecord empties it, later sends and
 * reads append their bytes, and Failed adds the kind and expectation without touching the bytes or
 * CRCs already noted.
 */
#include "loader/diagnosis.h"

namespace loader {
namespace {
Failure g_record;
}

void BeginRecord(std::string reset) {
    g_record = Failure{};
    g_record.reset = std::move(reset);
}
void NoteSent(const char* data, size_t n) { g_record.sent.append(data, n); }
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

const Failure& LastFailure() { return g_record; }

}  // namespace loader
