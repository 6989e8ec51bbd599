/*
 * Runs one port's loop: wait for a board, reach the database, check job, serial and MES, program,
 * wait for removal, and round again. The waits share the convention that false ends the loop; run
 * then words the verdict from refusal_, the stop request and endOfInput_. state_ holds both what
 * the observer is shown and the counts that decide when the station is done. With nextByKey a line
 * of input announces the board and there is no wait for removal; otherwise the board's own answer
 * does, and it must leave before the next one is looked for.
 */
#include "run/station.h"

#include "config/job_file.h"
#include "config/serial_number.h"
#include "platform/clock/deadline.h"
#include "run/board_record.h"

namespace run {
namespace {

constexpr double kLookEvery = 1.0;       // an empty fixture is looked at about once a second
constexpr double kGoneLookEvery = 0.6;   // a board that was done is looked at more often,
constexpr int kGoneAfter = 2;            // and counts as taken out after two looks without an answer
constexpr double kDatabaseRetry = 2.0;   // seconds between tries to reach the record database
constexpr double kReopenEvery = 1.0;     // a lost port is tried again this often
constexpr double kPauseStep = 0.05;      // pauses are cut into steps so that a stop is heard
constexpr int kKeyLookMs = 100;
const char* const kWaitsAgain = "the code before was refused; waiting for the board's code";

// Indexed by the value of StationState::Kind, so the order here must follow the enum's.
const char* const kWords[] = {"waiting", "key", "database", "lost", "programming", "remove", "stopped"};

}  // namespace

const char* StateWord(StationState::Kind kind) { return kWords[static_cast<int>(kind)]; }

bool StateFromWord(const std::string& word, StationState::Kind* kind) {
    for (int i = 0; i < static_cast<int>(sizeof kWords / sizeof kWords[0]); ++i)
        if (word == kWords[i]) return *kind = static_cast<StationState::Kind>(i), true;
    return false;
}

std::string PassedBefore(records::Store& store, const std::string& serial) {
    records::Query q;
    q.serial = serial;
    q.limit = 20;
    for (const records::Board& b : LatestPassed(store, q)) {
        if ((b.command != "download" && b.command != "station") || b.serial != serial) continue;
        std::string s = serial + " passed at " + StartedText(b);
        if (!b.mac.empty()) s += " with " + b.mac;
        return s + " on " + b.station + " " + b.port;
    }
    return "";
}

Station::Station(StationOptions options, StationPort port, StationObserver& observer)
    : opt_(std::move(options)), port_(std::move(port)), observer_(observer) {}

void Station::say(StationState::Kind kind, const std::string& why) {
    state_.kind = kind;
    state_.why = why;
    observer_.state(state_);
}

// False means stop. A time already used up skips the sleep but still asks stop, and the last line
// catches a stop that came during the final step.
bool Station::pause(double seconds) {
    const platform::Deadline end = platform::Deadline::in(seconds);
    while (!end.passed()) {
        if (port_.stop()) return false;
        end.sleep(platform::seconds(kPauseStep));
    }
    return !port_.stop();
}

// Returns true at once while the device is there and no stop is asked. After a loss the observer
// is left with the Lost state, so a caller that goes on waiting says its own state again.
bool Station::waitWhileLost() {
    std::string lost = port_.lost();
    if (lost.empty()) return !port_.stop();
    say(StationState::Kind::Lost, lost + "; waiting for the device to come back");
    for (;;) {
        if (!pause(kReopenEvery)) return false;
        if (port_.reopen()) return true;
    }
}

bool Station::waitForBoard(std::string* serial) {
    serial->clear();
    if (opt_.nextByKey) {
        // Codes that came while the port was busy were meant for a board
        // that is not this one: refused before the port asks for the next.
        std::string early;
        const char* const when = waitedBefore_ ? "it came while the port was busy" : "it came while the station started";
        while (port_.readLine(&early, 0) == 1)
            observer_.codeRefused(early, std::string(when) + "; scan it again now that the port waits");
        waitedBefore_ = true;
        // Said only after the early codes are drained: the supervisor sends a code once it sees
        // this state, and one sent sooner would be refused as early.
        say(StationState::Kind::Key, waitsAgain_ ? kWaitsAgain : "");
        waitsAgain_ = false;
        for (;;) {
            if (port_.stop()) return false;
            std::string line;
            const int got = port_.readLine(&line, kKeyLookMs);
            if (got < 0) {
                endOfInput_ = true;
                return false;
            }
            if (got == 0) continue;
            if (const std::string refused = codeRefusal(line); !refused.empty()) {
                // The port waits on for the board's own code, and says so.
                observer_.codeRefused(line, refused);
                say(StationState::Kind::Key, kWaitsAgain);
                continue;
            }
            // The line just read is kept across a loss of the device and still counts if a board
            // then answers.
            if (!waitWhileLost()) return false;
            if (port_.boardAnswers()) {
                *serial = line;
                return true;
            }
            say(StationState::Kind::Key, "no board answers the reset; press Enter once it is in the fixture");
        }
    }
    say(StationState::Kind::Waiting);
    for (;;) {
        // Taken before the look, so the look's own time counts: one that lasts 0.4 s leaves a
        // pause of 0.6 s.
        const platform::Deadline next = platform::Deadline::in(kLookEvery);
        if (port_.stop()) return false;
        if (!port_.lost().empty()) {
            if (!waitWhileLost()) return false;
            say(StationState::Kind::Waiting);
        }
        if (port_.boardAnswers()) return true;
        if (!pause(platform::toSeconds(next.left()))) return false;
    }
}

bool Station::waitUntilTakenOut() {
    say(StationState::Kind::Remove);
    int silent = 0;
    while (silent < kGoneAfter) {
        const platform::Deadline next = platform::Deadline::in(kGoneLookEvery);
        if (port_.stop()) return false;
        // A port that comes back may still have the board in its fixture.
        if (!port_.lost().empty()) {
            if (!waitWhileLost()) return false;
            say(StationState::Kind::Remove);
        }
        // Only looks in a row count: silent, answer, silent, silent gives 1, 0, 1, 2 and ends the
        // wait, so a single missed answer does not pass for a removed board.
        silent = port_.boardAnswers() ? 0 : silent + 1;
        if (!pause(platform::toSeconds(next.left()))) return false;
    }
    return true;
}

bool Station::reachDatabase(bool* waited) {
    *waited = false;
    if (opt_.database.kind == records::Location::Kind::None) return true;
    std::string said;
    for (;;) {
        if (port_.stop()) return false;
        // With no store yet, a refusal that is not "unavailable" leads straight to Open below. A
        // store that is merely unavailable is kept and pinged again, while one that fails
        // otherwise is opened anew.
        records::Result r = store_ ? store_->ping() : records::Result::Refused("");
        if (r.ok()) return true;
        if (!r.unavailable()) {
            r = records::Store::Open(opt_.database, &store_);
            if (r.ok()) return true;
            if (!r.unavailable()) {
                // Waiting would not help here; a false with refusal_ set is how run tells this
                // from a stop.
                refusal_ = r.why;
                return false;
            }
        }
        const std::string& why = r.why;
        // The same reason is said once, not at every try two seconds apart.
        if (why != said) say(StationState::Kind::Database, why + "; nothing is sent until it answers");
        said = why;
        *waited = true;
        if (!pause(kDatabaseRetry)) return false;
    }
}

std::string Station::codeRefusal(const std::string& code) const {
    if (const std::string no = config::SerialRefusal(code); !no.empty()) return no;
    if (opt_.serialPattern.empty()) return "";
    if (code.empty()) return "the job " + opt_.job.name + " takes each board's serial number: scan the board's code";
    if (config::SerialMatches(opt_.serialPattern, code)) return "";
    return "it does not match the job's serial pattern " + opt_.serialPattern + "; no board is recorded for it";
}

// Asked before each board is programmed, since the job can be retired or its count grow while the
// station runs. With a limit of 100, 99 passed boards allow another and 100 end the station.
std::string Station::jobEnded() {
    if (opt_.job.name.empty() || !store_) return "";
    const std::string job = "the job " + opt_.job.name + " revision " + opt_.job.revision;
    std::string retired;
    if (store_->jobRetired(opt_.job.name, opt_.job.revision, &retired).ok() && !retired.empty())
        return job + " was retired " + retired;
    long long passed = 0;
    if (opt_.cycleLimit <= 0 || !store_->passedUnder(opt_.job.name, opt_.job.revision, &passed).ok() ||
        passed < opt_.cycleLimit)
        return "";
    return job + " has reached its cycle limit: " + std::to_string(passed) + " boards passed under it";
}

Verdict Station::run() {
    while (!port_.stop() && (opt_.boards == 0 || state_.passed + state_.failed < opt_.boards)) {
        if (!waitWhileLost()) break;
        std::string serial;
        if (!waitForBoard(&serial)) break;
        bool waited = false;
        if (!reachDatabase(&waited)) break;
        // The board may have left while the database was away: look again.
        if (waited) continue;
        if (refusal_ = jobEnded(); !refusal_.empty()) break;
        // A board that passed before is not programmed again unasked (a new
        // address would go onto a board that has one).
        if (!serial.empty() && store_ && !opt_.reprogram) {
            const std::string passed = PassedBefore(*store_, serial);
            if (!passed.empty()) {
                // A serial exists only with nextByKey, so there is no removal to wait for: the
                // next round asks for another code.
                observer_.codeRefused(serial, passed + "; it is not programmed again (--reprogram does)");
                waitsAgain_ = true;
                continue;
            }
        }
        // The MES's say: a board it refuses is not programmed, nor recorded.
        if (const std::string no = port_.ask ? port_.ask(serial) : ""; !no.empty()) {
            observer_.codeRefused(serial, "the MES refused the board: " + no);
            waitsAgain_ = true;
            if (port_.stop()) break;
            // Without this wait the refused board, still in the fixture, would answer the next
            // look and be put to the MES again.
            if (!opt_.nextByKey && !waitUntilTakenOut()) break;
            continue;
        }
        // Counted before the state is said, so the observer sees this board's number. The two
        // outcomes that sent nothing take it back: after Unavailable, board 5 falls to 4 and the
        // next try is 5 again.
        ++state_.board;
        say(StationState::Kind::Programming);
        const BoardEnd end = port_.program(store_.get(), serial);
        if (end.kind == BoardEnd::Kind::Interrupted) break;
        if (end.kind == BoardEnd::Kind::NotProgrammed) {
            --state_.board;
            refusal_ = end.why.empty() ? "the board was not programmed" : end.why;
            break;
        }
        if (end.kind == BoardEnd::Kind::Unavailable) {
            // Nothing was sent: the database is awaited, and the board looked for again.
            --state_.board;
            say(StationState::Kind::Database, end.why + "; nothing is sent until it answers");
            if (!pause(kDatabaseRetry)) break;
            continue;
        }
        (end.kind == BoardEnd::Kind::Passed ? state_.passed : state_.failed)++;
        // Leaves before the wait for removal, so the last board may stay in the fixture.
        if (opt_.boards != 0 && state_.passed + state_.failed >= opt_.boards) break;
        if (!opt_.nextByKey && !waitUntilTakenOut()) break;
    }
    say(StationState::Kind::Stopped);
    // The order matters: a refusal is reported even when a stop was asked for as well.
    if (!refusal_.empty()) return Verdict::Refused(refusal_);
    if (port_.stop()) return Verdict::Stopped("");
    Verdict v;
    if (endOfInput_) v.why = "the end of standard input: no more boards";
    return v;
}

}  // namespace run
