/*
 * Turns a finished job into record fields: NoteJob fills the board and ResultWord gives the
 * outcome's word; neither writes to the store.
 */
#include "records/job_record.h"

#include <cstdio>

#include "jobs/failure_text.h"

namespace records {

void NoteJob(Board* b, const jobs::Result& r) {
    b->bankCrcs.clear();
    for (const auto& bank : r.banks) {
        char crc[16];
        // Bank 0 with CRC 0x1A2F becomes "0:1A2F"; a space goes before each later bank.
        std::snprintf(crc, sizeof crc, "%s%X:%04X", b->bankCrcs.empty() ? "" : " ", bank.bank, bank.imageCrc);
        b->bankCrcs += crc;
    }
    const loader::Failure& f = r.failure.record;
    // Without a failed exchange the four fields below keep what they held.
    if (r.outcome != jobs::Outcome::Failed || f.kind == loader::Failure::None) return;
    const jobs::FailureReport report = jobs::explain(f);
    b->sent = f.sent;
    b->received = f.received;
    b->expected = report.expected;
    b->hint = report.hint;
}

const char* ResultWord(const jobs::Result& r) {
    switch (r.outcome) {
        case jobs::Outcome::Done: return "ok";
        case jobs::Outcome::Cancelled: return "interrupted";
        case jobs::Outcome::Differs: return "differs";
        case jobs::Outcome::Failed: break;
    }
    return "failed";
}

}  // namespace records
