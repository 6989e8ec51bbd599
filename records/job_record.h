// What a job's result puts in its board's record, the same from every front
// end: each bank's CRC, and for a failed exchange what was sent, what came
// back, what was expected and the hint.
#pragma once

#include <string>

#include "jobs/job.h"
#include "records/store.h"

namespace records {

// The CRC of each bank checked, and the failing exchange where there is one.
void NoteJob(Board* b, const jobs::Result& r);
// The record's word for how a job ended: ok, failed, differs, interrupted.
const char* ResultWord(const jobs::Result& r);

}  // namespace records
