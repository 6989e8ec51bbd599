/*
 * Carries one board's database row from its start to its end. begin() or takeAddress() stamps the
 * start and sets begun_ once the store has accepted the row; setImage() and both forms of note()
 * change only board_ in memory; complete() stamps the end, hands board_ to the store and clears
 * begun_. That flag ties the calls together: while it is false complete() writes nothing, and
 * while it is true the row is still open. The free functions above the class turn a job's result,
 * a port or a list of records into the words that the row and the messages use.
 */
#include "run/board_record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "jobs/failure_text.h"
#include "loader/loader.h"
#include "platform/clock/deadline.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/port_list.h"
#include "records/period.h"

namespace run {
namespace {

constexpr double kStopLookEvery = 0.05;  // a wait for the database hears a stop this often

// A steady clock, so that setting the machine's time during a job cannot distort durationMs. The
// value has no meaning by itself, only the difference of two does.
double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A pause that ends early when asked to stop; false when it did.
bool pause(double seconds, const std::function<bool()>& stop) {
    const platform::Deadline end = platform::Deadline::inRealTime(seconds);
    while (!end.passed()) {
        if (stop && stop()) return false;
        end.sleep(platform::seconds(kStopLookEvery));
    }
    // Asked once more after the deadline, so a stop that arrives during the last sleep still
    // counts, as does one given with a wait of zero seconds.
    return !(stop && stop());
}

}  // namespace

std::string ResultWhere(const jobs::Result& r) {
    if (r.outcome == jobs::Outcome::Differs)
        for (const auto& c : r.banks)
            if (!c.match) return jobs::StepWhere(jobs::Step::VerifyCrc, c.bank);
    // Also reached by a Differs result in which no bank is marked as differing; the job's own step
    // and bank are named then.
    return jobs::StepWhere(r.step, r.bank);
}

const char* ResultWord(const jobs::Result& r) {
    switch (r.outcome) {
        case jobs::Outcome::Done: return "ok";
        case jobs::Outcome::Cancelled: return "interrupted";
        case jobs::Outcome::Differs: return "differs";
        // Leaves the switch instead of returning, so that a value outside the four also reads
        // "failed" and the function has a result on every path.
        case jobs::Outcome::Failed: break;
    }
    return "failed";
}

std::vector<records::Board> LatestPassed(records::Store& store, records::Query q) {
    // q is the caller's query copied, so replacing its result filter here does not change the
    // caller's.
    q.result = "ok";
    std::vector<records::Board> found;
    if (!store.history(q, &found).ok()) return {};
    // Latest first is reached by reversing, which relies on history() listing the oldest first.
    return {found.rbegin(), found.rend()};
}

// A start that does not parse as UTC is shown as it is stored, not dropped.
std::string StartedText(const records::Board& b) {
    std::time_t t = 0;
    return records::ParseUtc(b.started, &t) ? records::LocalText(t) : b.started;
}

// The numbers 12 and 13 give "records 12, 13 are not complete (... closes them as interrupted)".
// At least one number is needed for the text to read as a sentence.
std::string IncompleteText(const std::vector<long long>& records) {
    std::string ids;
    for (const long long id : records) ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    return (records.size() == 1 ? "record " + ids + " is" : "records " + ids + " are") +
           " not complete (left \"running\": the station's next start closes " +
           (records.size() == 1 ? "it" : "them") + " as interrupted)";
}

Place PlaceOf(const std::string& station, const std::string& port, const std::string& device) {
    Place p;
    p.station = station.empty() ? platform::hostName() : station;
    p.port = port;
    p.device = device;
    // Compared with sameFile() and not by name, so a device given through a link still finds its
    // adapter. Ports without a serial number are passed over, and usbSerial stays empty when
    // nothing matches.
    for (const auto& known : platform::listSystemPorts())
        if (!known.serialNumber.empty() && platform::sameFile(known.name, device)) p.usbSerial = known.serialNumber;
    return p;
}

BoardRecord::BoardRecord(records::Store* store, const Place& place, const std::string& command) : store_(store) {
    board_.station = place.station.empty() ? platform::hostName() : place.station;
    board_.port = place.port;
    board_.device = place.device;
    board_.usbSerial = place.usbSerial;
    board_.command = command;
    board_.toolVersion = VESK_VERSION;
}

// Call it before begin() or takeAddress() if the row is to carry the image from the start, since
// those hand board_ to the store as it stands.
void BoardRecord::setImage(const image::Image& image) {
    board_.imageName = image.name;
    board_.imageFormat = image::FormatName(image.format);
    board_.imageSize = image.size();
    board_.imageSha256 = image.sha256;
}

Verdict BoardRecord::begin() {
    board_.started = records::Store::Now();
    // Started even when there is no store: complete() still needs it to work out the duration for
    // a board without a row.
    started_ = nowMs();
    if (!store_ || begun_) return Verdict::Ok();
    if (const records::Result r = store_->begin(&board_); !r.ok())
        return Verdict::Of(r, "cannot write the board's record: ");
    begun_ = true;
    return Verdict::Ok();
}

// Needs a store, as store_ is used without a test. begun_ is set only on success, so after a
// refusal complete() has no row to finish.
Verdict BoardRecord::takeAddress(const std::string& pool) {
    board_.started = records::Store::Now();
    started_ = nowMs();
    if (const records::Result r = store_->takeAddress(pool, &board_, &again_); !r.ok()) return Verdict::Of(r);
    begun_ = true;
    return Verdict::Ok();
}

void BoardRecord::note(const jobs::Result& r) {
    board_.result = ResultWord(r);
    // Emptied because the loop below appends; a second call would otherwise add its banks to those
    // of the first.
    board_.bankCrcs.clear();
    board_.macOnBoard = std::any_of(r.banks.begin(), r.banks.end(),
                                    [](const jobs::BankCheck& c) { return c.bank == BANK_MAC && c.match; });
    for (const auto& bank : r.banks)
        board_.bankCrcs += (board_.bankCrcs.empty() ? "" : " ") + jobs::BankName(bank.bank) + ":" + jobs::CrcText(bank.imageCrc);
    board_.failedStep = r.ok() ? "" : ResultWhere(r);
    // Cleared before the early return below, so that only a failure with a loader record behind it
    // shows an exchange, and none is left over from an earlier call.
    board_.sent = board_.received = board_.expected = board_.hint = "";
    const loader::Failure& f = r.failure.record;
    if (r.outcome != jobs::Outcome::Failed || f.kind == loader::Failure::None) return;
    const jobs::FailureReport& report = r.failure.report;
    board_.sent = f.sent;
    board_.received = f.received;
    board_.expected = report.expected;
    board_.hint = report.hint;
}

// Replaces only the word and the step. CRCs and the exchange from an earlier note() of a result
// stay, which is why BoardRun::complete() calls this one second.
void BoardRecord::note(const std::string& word, const std::string& why) {
    board_.result = word;
    board_.failedStep = why;
}

Verdict BoardRecord::complete(const Waiting& waiting) {
    // The test for an empty end keeps a repeated call from moving the end time that an earlier one
    // set.
    if (!begun_ && !board_.started.empty() && board_.ended.empty()) {
        // No record to write: the board's end all the same, for its unit report.
        board_.ended = records::Store::Now();
        board_.durationMs = static_cast<long long>(nowMs() - started_);
    }
    if (!store_ || !begun_) return Verdict::Ok();
    // Taken once, before the loop, so time spent waiting for the database is not counted as the
    // board's.
    board_.ended = records::Store::Now();
    board_.durationMs = static_cast<long long>(nowMs() - started_);
    std::string said;
    for (;;) {
        const records::Result r = store_->finish(board_);
        if (r.ok()) {
            begun_ = false;
            return Verdict::Ok();
        }
        // A completion the database refuses (a constraint, a trail whose
        // head was moved) is tried again as one it cannot reach: the board
        // is done, and its record is not left "running" without saying so.
        const std::string& why = r.why;
        // Compared with the last reason only: the same reason repeated is told once, but one that
        // returns after a different one is told again.
        if (why != said && waiting.pending) waiting.pending(why);
        said = why;
        // Giving up leaves begun_ set, so incomplete() keeps returning the number and a later
        // complete() tries again. With a stop that is true from the outset, as in
        // BoardRun::abandon(), this makes exactly one attempt.
        if (!pause(waiting.retrySeconds, waiting.stop))
            return Verdict::Stopped("record " + std::to_string(board_.id) + " of the board is not complete (" +
                                    (r.unavailable() ? "the database did not answer: " : "the database refused it: ") +
                                    why + "); it stays \"running\"");
    }
}

}  // namespace run
