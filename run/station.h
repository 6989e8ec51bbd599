// A station's port: board after board until stopped. It waits for a board
// (a reset about once a second until the loader's banner answers, or the
// operator's Enter), makes sure the record database answers (and, when it
// had to wait, looks for the board again), has the board programmed, and
// waits until the board is taken out before the next. A port whose device
// goes away is said to be lost and is taken up again when the device comes
// back. What it does is reported through a typed observer; a front end
// draws it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "records/store.h"
#include "run/board_record.h"
#include "run/verdict.h"

namespace run {

struct StationState {
    enum class Kind {
        Waiting,      // for a board in the fixture
        Key,          // for the operator's Enter (or a scanned serial number)
        Database,     // the record database does not answer: nothing is sent
        Lost,         // the port's device is gone: waiting for it to come back
        Programming,  // a board is being programmed
        Remove,       // waiting until the board is taken out
        Stopped,
    } kind = Kind::Waiting;
    std::string why;  // what the state waits for, where it says more
    int board = 0;    // the board being (or last) programmed, from 1
    int passed = 0, failed = 0;
};
// The state's word, as the JSON events name it: waiting, key, database,
// lost, programming, remove, stopped.
const char* StateWord(StationState::Kind kind);
bool StateFromWord(const std::string& word, StationState::Kind* kind);

class StationObserver {
public:
    virtual ~StationObserver() = default;
    virtual void state(const StationState& s) = 0;
    // A scanned code that is not programmed, and why: one that came while
    // the port was busy, or a board that passed before.
    virtual void codeRefused(const std::string& code, const std::string& why) = 0;
};

// "SN-0001 passed at 2026-12-17 03:17:02 +01:00 with 02:00:5E:10:00:00 on
// line3-a sim": the latest record that says the board with this serial
// passed a download; "" when none does (or the records cannot say).
std::string PassedBefore(records::Store& store, const std::string& serial);

// How one board went.
struct BoardEnd {
    enum class Kind {
        Passed,
        Failed,
        NotProgrammed,  // refused before anything was sent (a pool used up): the station stops
        Unavailable,    // the record database went away before anything was sent: wait, and again
        Interrupted,    // Ctrl-C during the board
    } kind = Kind::Passed;
    std::string why;
};

// What a station's port needs from its front end.
struct StationPort {
    // Looks for a board: true when the loader's banner answers.
    std::function<bool()> boardAnswers;
    // Why the port's device is gone ("" while it is there).
    std::function<std::string()> lost;
    // Opens the port again after it was lost; true once it is open.
    std::function<bool()> reopen;
    // Waits up to `ms` for a line of standard input: 1 and the line (a
    // scanned serial number, or empty for Enter), 0 for none yet, -1 at the
    // end of input.
    std::function<int(std::string* line, int ms)> readLine;
    // Programs the board in the fixture, its record in `store` (null: none)
    // and `serial` its own serial number (when scanned).
    std::function<BoardEnd(records::Store* store, const std::string& serial)> program;
    // True once the station must stop (Ctrl-C, the runner gone).
    std::function<bool()> stop;
    // Asks the plant's MES whether the board with `serial` may be
    // programmed: "" when it may, else why not (null: nobody is asked).
    std::function<std::string(const std::string& serial)> ask;
};

struct StationOptions {
    bool nextByKey = false;      // Enter (or a scan) says a board is in, else a look every second
    bool reprogram = false;      // a serial that passed before is programmed again
    long boards = 0;             // stop after this many boards (0: until stopped)
    records::Location database;  // where the records go (None: nowhere)
    // A released job's: its name and revision (for its cycle limit), the
    // pattern a scanned serial number must match ("" for any) and how many
    // boards may pass under it (0: no limit).
    JobLabel job;
    std::string serialPattern;
    long long cycleLimit = 0;
};

class Station {
public:
    Station(StationOptions options, StationPort port, StationObserver& observer);
    // Runs until stopped or --boards. The verdict: Ok (with why when the
    // input ended), Stopped (Ctrl-C), or Refused (a board could not be
    // programmed, or the database refused, for a reason that waiting does
    // not mend).
    Verdict run();
    int passed() const { return state_.passed; }
    int failed() const { return state_.failed; }

private:
    void say(StationState::Kind kind, const std::string& why = "");
    bool pause(double seconds);
    // Each wait returns false when the station must stop.
    bool waitWhileLost();
    bool waitForBoard(std::string* serial);
    bool waitUntilTakenOut();
    // The database answers (true), the station must stop (false); *waited
    // when it had to wait.
    bool reachDatabase(bool* waited);
    // Why a scanned code is not a board's serial number under the job ("" when it is).
    std::string codeRefusal(const std::string& code) const;
    // Why the released job may not run another board (retired since the
    // station started, or its cycle limit reached); "" while it may.
    std::string jobEnded();

    StationOptions opt_;
    StationPort port_;
    StationObserver& observer_;
    StationState state_;
    std::unique_ptr<records::Store> store_;
    bool endOfInput_ = false;
    bool waitedBefore_ = false;  // the port has waited for a board before (codes before that came at its start)
    bool waitsAgain_ = false;  // a code was refused: the next wait for one says the port waits again
    std::string refusal_;  // why the station stops without being asked to
};

}  // namespace run
