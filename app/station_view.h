// The window's station view, without its toolkit: a station run as the
// command line runs one (`vesk-cli station --json --finish-boards`, the
// window's child), so that a station run from the window leaves the same
// records, logs and journal as one run from a terminal; its events read
// into a tile a port, the shift's figures and what became of each scanned
// code. The Qt and the Win32 views draw from here and send the scan
// field's lines here; neither reads an event itself.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live/status.h"
#include "platform/os/process.h"
#include "run/port_state.h"

namespace app {

// How a tile looks: its colour, and the word that says the same.
enum class TileLook { Idle, Busy, Pass, Fail, Attention, Stopped };

struct Tile {
    run::PortModel model;
    std::string serial;    // the board's code, as scanned
    std::string lastTime;  // when its last board ended ("14:02:11")
    bool boardShown = false;  // a board ended and no other has begun: its PASS or FAIL stays
    bool lastPassed = false;
    std::string lastMac, lastFailure;
    long version = 0;  // counts up with each change a view shows

    TileLook look() const;
    // The big word: "WAITING", "PROGRAMMING", "PASS", "FAIL", "ATTENTION", "STOPPED".
    std::string word() const;
    // The line under it: the step, the failed step in words, what it waits for.
    std::string detail() const;
    // 0..1 while a bank's bytes stream, else none.
    std::optional<double> progress() const;
};

struct ShiftFigures {
    int passed = 0, failed = 0, total = 0;
    std::optional<double> firstPassYield;  // units that passed at their first attempt, of the units tried
    std::optional<double> perHour;         // boards passed an hour (none in the first minute)
    long target = 0;                       // 0: none set
    long long poolFree = -1;               // the fewest free addresses of the pools in use (-1: no pool)
    bool poolLow = false;
    std::string poolWarning;
};

// What the person at the station reads under the tiles, and whether it
// is a refusal (said with the system's alert sound). A refusal stays until
// the next scan: what the station says meanwhile (the next code's port)
// does not cover it.
struct Notice {
    std::string text;
    bool refusal = false;
    bool prompt = false;  // "scan the code of the board in ...": only while a port waits for a code
    long number = 0;      // counts up with each notice, so a view sounds each refusal once
};

// A scanned code that was refused, or that went to a port and was never
// programmed there (lost): kept for the person at the station to read.
struct Refusal {
    std::string time;    // "14:02:11"
    std::string port;    // the port it went to or was refused by ("" for none)
    std::string code;    // as scanned ("" for Enter alone)
    std::string reason;  // why, in the station's words
    bool lost = false;   // it went to a port, which did not program it
};

// The events of one station, read line by line: no process, no toolkit
// (what the tests drive directly, and the views draw).
class StationFeed {
public:
    using Clock = std::chrono::steady_clock;
    explicit StationFeed(Clock::time_point start = Clock::now()) : start_(start) {}

    // One line of the station's standard output.
    void line(const std::string& text, Clock::time_point now = Clock::now());
    // One line of its standard error.
    void said(const std::string& text);
    // The station's process ended with `status` (without its last event,
    // when it was killed).
    void ended(int status);

    const std::vector<Tile>& tiles() const { return tiles_; }
    // The job and image the station runs, as its first event names them.
    const live::StationJob& job() const { return job_; }
    // Counts up with each change that a view shows (a view that sees the
    // same number draws nothing; a tile's own number says which changed).
    long version() const { return version_; }
    int nextPort() const { return next_; }
    const Notice& notice() const { return notice_; }
    // The refused and lost codes, newest first (the latest kRefusalsKept).
    static constexpr size_t kRefusalsKept = 100;
    const std::deque<Refusal>& refusals() const { return refusals_; }
    // A code the view itself refused (typed while it did not run, or while
    // a window of its own had the keyboard): said and kept as the
    // station's refusals are.
    void refuse(const std::string& text, const std::string& code, const std::string& reason);
    // The first stop request: no code is asked for any more.
    void stopping();
    bool isStopping() const { return stopping_; }
    bool started() const { return !tiles_.empty(); }
    bool finished() const { return finished_; }
    // Boards being programmed now.
    int inProgress() const;
    // The station's last words (its result), once it ended.
    const std::string& endText() const { return endText_; }
    ShiftFigures shift(long target, long long poolLow, Clock::time_point now = Clock::now()) const;
    // A code the view sent itself: a refusal on screen gives way to it,
    // and a station of one port (which takes it with no routing event)
    // shows it as the board's serial on its tile.
    void sent(const std::string& code);

private:
    int indexOf(const std::string& label) const;
    void say(const std::string& text, bool refusal, bool prompt = false);
    void keep(Refusal r);
    void endPrompt();

    std::vector<Tile> tiles_;
    live::StationJob job_;
    long version_ = 0;
    int next_ = -1;
    Notice notice_;
    bool finished_ = false, stopping_ = false;
    std::deque<Refusal> refusals_;
    std::string endText_;
    Clock::time_point start_;
    // Units seen this shift: how many tried, how many passed at their
    // first attempt; and the serials tried.
    std::vector<std::string> tried_;
    int units_ = 0, firstPass_ = 0;
};

// The station as the window's child: started with the command line's
// options, read without blocking (a view polls it from its timer), its
// scanner lines written to its input, stopped at a safe point.
class StationRun {
public:
    StationRun() = default;
    ~StationRun();
    StationRun(const StationRun&) = delete;
    StationRun& operator=(const StationRun&) = delete;

    // Starts `program` (the command line beside the window) as a station
    // with `args` (as `vesk station` was given them). False and why when
    // it cannot start.
    bool start(const std::string& program, const std::vector<std::string>& args, std::string* why);
    // Reads what has come into `feed`; true while the station runs.
    bool poll(StationFeed& feed);
    // A scanned code (or "@2") and Enter.
    void send(const std::string& code);
    // The first: every board in progress finishes and then the station
    // stops; a second: boards stop at their next step.
    void stop();
    int stopRequests() const { return stops_; }
    bool running() const { return running_; }

private:
    void take(StationFeed& feed, std::string& buffer, bool out);
    platform::ChildProcess child_;
    std::string out_, err_;
    bool running_ = false, outOpen_ = false, errOpen_ = false;
    int stops_ = 0;
};

// The command line's program beside the window's.
std::string StationProgram();
// The arguments the window gives the command line's station.
std::vector<std::string> StationArguments(const std::vector<std::string>& args);

// What the station view starts with.
struct StationSetup {
    std::string program;            // the command line's program (StationProgram())
    std::vector<std::string> args;  // as `vesk station` was given them
    long target = 0;
    long poolLow = 20;
    std::string engineerPassword;   // its stored hash ("" for none)
    bool startLocked = false;       // start-locked: the view opens locked (an engineer unlocks it)
    bool imageNamed = false;        // the arguments or the settings name an image or a released job
};
// Reads the station view's own settings (target, pool-low,
// engineer-password, start-locked) from the settings file, the environment
// and `args`; false and why for one that does not read, and for a view to
// start locked with no engineer password to open it.
bool StationSetupFrom(const std::vector<std::string>& args, StationSetup* setup, std::string* why);

// What both views do alike. Starts a station: `setup`'s arguments with the
// image (asked for once and kept in *image when neither they nor the
// settings name one; a locked view asks an engineer instead), a new feed
// and a new run. False and why (empty when the person cancelled).
bool StartStation(const StationSetup& setup, bool locked, std::string* image, std::unique_ptr<StationFeed>* feed,
                  std::unique_ptr<StationRun>* run, std::string* why);
// Locks a view: "" once *locked, else why it cannot be.
std::string LockStation(const StationSetup& setup, bool* locked);

// The wait after a wrong password: 1 s after the first, a second more
// after each next one, a minute after five wrong in a row; the right one
// ends the run. Timed on the platform clock (virtual in the tests). No
// password is tried while it runs: guessing costs the time it takes.
class UnlockWait {
public:
    static constexpr int kMinuteAfter = 5;  // wrong passwords in a row before the minute's wait
    void wrong();
    void right() { wrong_ = 0, until_ = {}; }
    // Whole seconds until a password is tried again (rounded up; 0: now).
    long secondsLeft() const;
    int wrongInARow() const { return wrong_; }
    // "wrong password: try again in 3 s", "" once a password is tried again.
    std::string text() const;

private:
    int wrong_ = 0;
    std::chrono::nanoseconds until_{};
};

enum class Unlocked { Yes, Wrong, Waiting };
// Unlocks a view with the password typed: Wrong (and the wait begins) when
// that is not it, Waiting (the password not even tried) while the wait of
// an earlier one runs.
Unlocked UnlockStation(const StationSetup& setup, const std::string& typed, bool* locked, UnlockWait* wait);
// A view opened: locked when the settings say so ("" once it is, else why
// it cannot be).
std::string LockAtStart(const StationSetup& setup, bool* locked);

// The operator lock: the settings' engineer password (a stored hash), and
// whether a typed one unlocks. `why` says what is wrong with the stored
// one (none set, kept in the clear).
bool LockAvailable(const std::string& stored, std::string* why);
bool Unlocks(const std::string& stored, const std::string& typed);

// While a station view is locked, the panel's jobs (Open port, Download,
// Set MAC, Verify, Reset, a command) are refused: an operator cannot program
// another image through the panel beside a locked station.
void NoteStationLocked(bool locked);
// True (and said in a message) when a panel's job must be refused.
bool RefusedWhileLocked();

// How the panel opens the station view (set by each toolkit's main).
void SetStationOpener(std::function<void()> open);
bool OpenStationView();

}  // namespace app
