#include "run/board_run.h"

#include "config/serial_number.h"

namespace run {

records::Board BoardFacts(const BoardRun::Start& start) {
    BoardRecord r(nullptr, start.place, start.command);
    r.board().serial = start.serial;
    r.board().job = start.job.name;
    r.board().jobRevision = start.job.revision;
    r.board().part = start.job.part;
    if (start.image) r.setImage(*start.image);
    return r.board();
}

Verdict BoardRun::begin(records::Store* store, const Start& start, std::optional<jobs::Mac>* mac) {
    start_ = start;
    mac_.reset();
    taken_ = false;
    lowStock_.clear();
    poolFree_ = -1;
    plantNotes_.clear();
    unitReports_.clear();
    timer_.reset();
    record_ = BoardRecord(store, start.place, start.command);
    record_.board() = BoardFacts(start);
    // Whichever front end gave it (a window's field, a line of a script):
    // no record holds what cannot be a serial number.
    if (const std::string no = config::SerialRefusal(start.serial); !no.empty())
        return Verdict::Refused("the board's serial number is refused: " + no);
    if (!start.source) {
        const Verdict v = record_.begin();
        if (v.ok() && mac) mac->reset();
        return v;
    }
    jobs::Mac address{};
    const Verdict v = start.source->take(record_, start.take, &address);
    if (!v.ok()) return v;
    taken_ = true;
    if (start.source->givesAddress()) mac_ = address;
    if (mac) *mac = mac_;
    long long left = -1;
    if (start.source->kind() == MacSource::Kind::Pool && store && start.source->left(store, &left).ok() && left >= 0)
        poolFree_ = left;
    if (poolFree_ >= 0 && left <= start.lowStock)
        lowStock_ = "the MAC address pool \"" + start.source->name() + "\" is running low: " + std::to_string(left) +
                    (left == 1 ? " address" : " addresses") + " free";
    return Verdict::Ok();
}

jobs::Result BoardRun::program(const jobs::Job& job, Command command, jobs::VerifyScope scope,
                               const ProgramHooks& hooks) {
    return Program(timed(job), command, start_.image, mac_, scope, hooks);
}

jobs::Job BoardRun::timed(const jobs::Job& job) {
    // Each step timed on its way to the front end's observer.
    timer_ = std::make_unique<StepTimer>(job.observer);
    jobs::Job t = job;
    // The copy only borrows timer_: a second call replaces the timer and leaves the earlier copy
    // pointing at a destroyed one.
    t.observer = timer_.get();
    return t;
}

Verdict BoardRun::journal(const jobs::Result& r) {
    if (!taken_) return Verdict::Ok();
    // Cleared before finish() is called, so even a refused journal entry cannot let a later
    // abandon() release an address that was used.
    taken_ = false;
    return start_.source->finish(start_.take.port, r);
}

Verdict BoardRun::complete(const jobs::Result* r, const std::string& word, const std::string& why,
                           const Waiting& waiting) {
    if (r) record_.note(*r);
    // A result with an empty `why` stands alone; otherwise `word` and `why` are noted after it.
    if (!r || !why.empty()) record_.note(word, why);
    if (timer_) record_.board().stepTimes = timer_->times().text();
    const Verdict v = record_.complete(waiting);
    plantNotes_.clear();
    unitReports_.clear();
    // A record still "running" (the database never answered) is no unit's
    // result yet. The plant's systems are not stopped by what ends a wait
    // for the database (the window never waits): they have time limits of
    // their own.
    if (!v.ok() || !start_.plant.any()) return v;
    const records::Board& b = record_.board();
    // Reports go first because TellPlant() is passed the first one written, or "" when there is
    // none.
    if (std::string note = DeliverUnitReports(start_.plant, record_.store(), b, &unitReports_);
        !note.empty())
        plantNotes_.push_back(note);
    if (std::string note = TellPlant(start_.plant, b, unitReports_.empty() ? "" : unitReports_[0]);
        !note.empty())
        plantNotes_.push_back(note);
    return v;
}

void BoardRun::abandon(const std::string& why) {
    if (taken_) start_.source->release(start_.take.port);
    taken_ = false;
    record_.note("interrupted", why);
    Waiting once;
    // Answers true the first time it is asked, so an abandoned board does not sit waiting for the
    // database.
    once.stop = [] { return true; };
    record_.complete(once);
}

}  // namespace run
