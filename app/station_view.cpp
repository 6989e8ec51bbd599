/*
 * Runs a station as a child process and turns its output into what a view draws. StationRun::poll
 * reads the child's two pipes and cuts them into lines; standard output goes to StationFeed::line
 * as JSON events, standard error to StationFeed::said as plain text. The feed keeps tiles, notice,
 * refusals and unit counts, and raises version numbers so a view knows when to redraw. Codes go
 * the other way through StationRun::send, with StationFeed::sent updating the screen. The rest
 * reads the settings, starts a station and keeps the operator lock, whose flag is shared by the
 * whole process.
 */
#include "app/station_view.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "jobs/job.h"
#include "app/window_settings.h"
#include "platform/clock/clock.h"
#include "platform/clock/wall_time.h"
#include "platform/digest/password.h"
#include "platform/os/files.h"
#include "platform/ui/ui.h"
#include "run/worker_events.h"

namespace app {
namespace {

using Json = nlohmann::ordered_json;
using Kind = run::StationState::Kind;

// A field that is absent or not a string reads as "", so an event with an odd field does not throw
// here. Callers cannot tell a missing field from an empty one.
std::string member(const Json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

std::function<void()>& opener() {
    static std::function<void()> open;
    return open;
}

}  // namespace

// The tests run in order of priority, and the first that holds wins. A worker that hung while
// programming is Attention, not Busy, and a board's PASS gives way as soon as its port is
// programming again.
TileLook Tile::look() const {
    const run::PortModel& m = model;
    // An ended worker needs attention unless its exit was 0, 1 or 130: exit 2 gives Attention
    // here, exit 1 falls to the next line and gives Stopped.
    if (m.hung || m.cutOff || (m.ended && m.exit != 0 && m.exit != 1 && m.exit != 130)) return TileLook::Attention;
    if (m.ended || (m.hasState && m.state.kind == Kind::Stopped)) return TileLook::Stopped;
    if (m.hasState && (m.state.kind == Kind::Lost || m.state.kind == Kind::Database)) return TileLook::Attention;
    if (m.hasState && m.state.kind == Kind::Programming) return TileLook::Busy;
    if (boardShown) return lastPassed ? TileLook::Pass : TileLook::Fail;
    return TileLook::Idle;
}

std::string Tile::word() const {
    switch (look()) {
        case TileLook::Idle: return "WAITING";
        case TileLook::Busy: return "PROGRAMMING";
        case TileLook::Pass: return "PASS";
        case TileLook::Fail: return "FAIL";
        case TileLook::Attention: return "ATTENTION";
        case TileLook::Stopped: return "STOPPED";
    }
    return "";
}

// Under Attention the order follows look(): a hung worker first, then an ended one with its
// reason. What is left (cut off, or a Lost or Database state) is worded by the model.
std::string Tile::detail() const {
    const run::PortModel& m = model;
    switch (look()) {
        case TileLook::Fail: return lastFailure.empty() ? "failed" : "failed at " + lastFailure;
        case TileLook::Attention:
            if (m.hung) return "its worker stopped answering";
            if (m.ended) return m.reason.empty() ? "its worker ended" : m.reason;
            return m.doing();
        case TileLook::Stopped: return m.reason.empty() ? "stopped" : m.reason;
        case TileLook::Busy:
            // Bank 0 stands for no bank, so the prefix is left out then.
            return (m.bank ? "bank " + jobs::BankName(m.bank) + ": " : std::string()) + m.activityText();
        case TileLook::Pass:
        case TileLook::Idle: return m.hasState ? m.doing() : "starting";
    }
    return "";
}

std::optional<double> Tile::progress() const {
    // The size test also keeps the division below from dividing by zero before a size is known.
    if (look() != TileLook::Busy || model.activity != run::PortModel::Activity::Transfer || model.size <= 0)
        return std::nullopt;
    // 50 of 200 bytes gives 0.25; a count past the size is held at 1.0.
    return std::min(1.0, static_cast<double>(model.bytes) / static_cast<double>(model.size));
}

// The result indexes tiles_, which only grows, so an index kept in next_ stays good. -1 stands for
// no such port.
int StationFeed::indexOf(const std::string& label) const {
    for (size_t i = 0; i < tiles_.size(); ++i)
        if (tiles_[i].model.label == label) return static_cast<int>(i);
    return -1;
}

// A plain notice that comes while a refusal is shown is dropped, not queued, and changes neither
// version nor number. A refusal does replace an earlier refusal. sent() is what clears one.
void StationFeed::say(const std::string& text, bool refusal, bool prompt) {
    // A refusal stays on screen until the next scan.
    if (!refusal && notice_.refusal) return;
    ++version_;
    notice_.text = text;
    notice_.refusal = refusal;
    notice_.prompt = prompt;
    ++notice_.number;
}

// Fills in the time itself, so callers leave it empty. Only the first eight characters are used,
// enough for "14:02:11". With the list full, the oldest refusal falls off the back.
void StationFeed::keep(Refusal r) {
    r.time = platform::localTimeOfDay().substr(0, 8);
    refusals_.push_front(std::move(r));
    if (refusals_.size() > kRefusalsKept) refusals_.pop_back();
    ++version_;
}

// No port waits for a code any more: its prompt goes.
void StationFeed::endPrompt() {
    next_ = -1;
    if (!notice_.prompt) return;
    ++version_;
    // The number is carried over: clearing is not a new notice, and a count begun again at 0 could
    // make a view mistake a later refusal for one it had already sounded.
    notice_ = Notice{"", false, false, notice_.number};
}

void StationFeed::refuse(const std::string& text, const std::string& code, const std::string& reason) {
    keep(Refusal{"", "", code, reason, false});
    say(text, true);
}

// Later calls do nothing. The flag also makes line() ignore next_code events, so no prompt comes
// back once this one is gone.
void StationFeed::stopping() {
    if (stopping_) return;
    stopping_ = true;
    endPrompt();
    say("stopping: the boards being programmed finish, then the station stops", false);
}

// Progress events are handled first and alone, then the station's own events by kind; what is left
// belongs to one port and goes through run::applyEvent into its model. Text that is not a JSON
// object is dropped without touching the version.
void StationFeed::line(const std::string& text, Clock::time_point now) {
    (void)now;
    Json e = Json::parse(text, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return;
    const std::string kind = member(e, "event");
    // -1 covers both an event with no port and one whose label matches no tile; below, both are
    // treated as the station's own.
    const int port = e.contains("port") ? indexOf(member(e, "port")) : -1;
    // A bank's stream says how far it is many times a percent: a view
    // redraws the tile a percent at a time.
    if (kind == "progress" && port >= 0) {
        Tile& t = tiles_[static_cast<size_t>(port)];
        const auto before = t.progress();
        run::applyEvent(t.model, e);
        const auto after = t.progress();
        // 0.421 to 0.428 is 42 both times, so nothing is redrawn; 0.428 to 0.431 is. Without a
        // figure on either side the transfer began or ended, or none was running, and the tile is
        // redrawn.
        if (!before || !after || static_cast<int>(*before * 100) != static_cast<int>(*after * 100)) {
            ++t.version;
            ++version_;
        }
        return;
    }
    ++version_;
    if (port >= 0) ++tiles_[static_cast<size_t>(port)].version;
    // Only the first list builds tiles. A second would add each port again and leave indexOf
    // finding just the earlier ones.
    if (kind == "ports" && e.contains("ports") && e["ports"].is_array() && tiles_.empty()) {
        job_ = live::JobFrom(e);
        const bool several = e["ports"].size() > 1;
        for (const auto& p : e["ports"]) {
            Tile t;
            t.model.label = p.is_string() ? p.get<std::string>() : p.dump();
            t.model.station = true;
            t.model.scanned = several;
            tiles_.push_back(std::move(t));
        }
        return;
    }
    if (kind == "next_code") {
        // Once stopping, no code is asked for.
        if (stopping_) return;
        // With no known port this stores -1, which nextPort() gives out as no port waiting.
        next_ = port;
        if (port >= 0)
            say("scan the code of the board in " + tiles_[static_cast<size_t>(port)].model.label, false, true);
        return;
    }
    if (kind == "code") {
        if (port >= 0) tiles_[static_cast<size_t>(port)].serial = member(e, "code");
        // A code routed to another port leaves the prompt standing, as the port it names still
        // waits.
        if (next_ == port) endPrompt();
        return;
    }
    if (kind == "code_refused") {
        // The station's own sentence where it has one (a port's refusal says
        // it in its reason). A code given to a port that did not program it
        // (its pool used up, its device gone) names the port and says so.
        const std::string code = member(e, "code"), text = member(e, "text"), reason = member(e, "reason");
        const std::string label = port >= 0 ? tiles_[static_cast<size_t>(port)].model.label : "";
        // With a known port, a text of the station's own marks the code as lost there; without one
        // it is the port's refusal, and not lost unless the reason says the port ended.
        keep(Refusal{"", label, code, reason, (port >= 0 && !text.empty()) || reason == "the port ended"});
        say(!text.empty() ? text
                          : (code.empty() ? std::string("an empty code") : "code " + code) + " refused: " + reason,
            true);
        // A refusal that names a port does not return here: after the tile is cleared, the event
        // still reaches run::applyEvent below, so the port's model sees it too.
        if (port < 0) return;
        // The refused code is not the port's board: its tile shows none, as
        // the port waits for the next code.
        Tile& refused = tiles_[static_cast<size_t>(port)];
        // The tile may already hold a different code, which must stay.
        if (refused.serial == code) {
            refused.serial.clear();
            ++refused.version;
        }
    }
    if (kind == "listening") return say("status page at " + member(e, "url"), false);
    if (port < 0) {
        // The station's own result: its last line.
        if (kind == "result") {
            // Set here, this makes the later ended() call return at once, so the station's own
            // reason is kept over the bare exit status.
            finished_ = true;
            endText_ = member(e, "reason");
            endPrompt();
        }
        return;
    }
    Tile& t = tiles_[static_cast<size_t>(port)];
    run::PortModel& m = t.model;
    // Must be read before applyEvent, which changes the model in place; the comparison after it is
    // how a new board is noticed.
    const int boardBefore = m.state.board;
    // A worker's own last result (with the station's counts) is its port's end.
    if (kind == "result" && e.contains("passed")) {
        m.ended = true;
        // A result without an exit counts as -1, which look() shows as Attention.
        m.exit = e.value("exit", -1);
        m.reason = member(e, "reason");
        if (next_ == port) endPrompt();
        return;
    }
    const run::Applied a = run::applyEvent(m, e);
    // The previous board's PASS or FAIL and its MAC go now, or they would be shown for the new
    // board.
    if (a.stationEvent && m.state.kind == Kind::Programming && m.state.board != boardBefore) {
        t.boardShown = false;
        m.mac.clear();
    }
    if (a.change == run::Change::BoardEnded && !a.notProgrammed) {
        // An interrupted board shows neither PASS nor FAIL and is not counted as a unit below.
        t.boardShown = !a.interrupted;
        t.lastPassed = a.ok;
        t.lastTime = platform::localTimeOfDay().substr(0, 8);
        t.lastMac = m.mac;
        t.lastFailure = a.ok ? "" : m.failure();
        if (!a.interrupted) {
            // A unit counts once, at its first attempt. If A fails, then passes, and B passes,
            // units_ is 2 and firstPass_ is 1, a yield of 0.5. A board without a serial cannot be
            // recognised again, so each attempt counts as a new unit.
            const bool again = !t.serial.empty() && std::find(tried_.begin(), tried_.end(), t.serial) != tried_.end();
            if (!again) {
                ++units_;
                if (a.ok) ++firstPass_;
                if (!t.serial.empty()) tried_.push_back(t.serial);
            }
        }
    }
}

// The program's name and the space after it are ten characters, cut off for the reader. The text
// goes through say(), so a refusal on screen keeps its place.
void StationFeed::said(const std::string& text) {
    if (!text.empty()) say(text.rfind("vesk-cli: ", 0) == 0 ? text.substr(10) : text, false);
}

// Supplies an end text only when no result event came first, as after a kill.
void StationFeed::ended(int status) {
    if (finished_) return;
    ++version_;
    finished_ = true;
    endPrompt();
    if (endText_.empty()) endText_ = "the station ended (exit status " + std::to_string(status) + ")";
}

// With several ports the tile is not known yet: the serial is set when the station's code event
// names the port.
void StationFeed::sent(const std::string& code) {
    if (notice_.refusal) {
        ++version_;
        notice_ = Notice{"", false, false, notice_.number};
    }
    if (tiles_.size() != 1) return;
    tiles_.front().serial = code;
    ++tiles_.front().version;
    ++version_;
}

// An ended worker's last state may still say Programming, so ended ones are left out.
int StationFeed::inProgress() const {
    int n = 0;
    for (const auto& t : tiles_)
        if (!t.model.ended && t.model.hasState && t.model.state.kind == Kind::Programming) ++n;
    return n;
}

// Passed and failed come from the port models, the yield from the feed's own unit counts, so a
// board tried twice can weigh differently in the two.
ShiftFigures StationFeed::shift(long target, long long poolLow, Clock::time_point now) const {
    ShiftFigures f;
    f.target = target;
    std::vector<run::PortModel> models;
    for (const auto& t : tiles_) models.push_back(t.model);
    const run::Shift s = run::ShiftOf(models);
    f.passed = s.passed;
    f.failed = s.failed;
    f.total = s.boards();
    if (units_ > 0) f.firstPassYield = static_cast<double>(firstPass_) / units_;
    const double hours = std::chrono::duration<double>(now - start_).count() / 3600;
    // 30 boards in 45 minutes is 0.75 hours, so 40 an hour. Under a minute the divisor is too
    // small to give a useful rate.
    if (hours * 60 >= 1) f.perHour = f.passed / hours;
    for (const auto& t : tiles_) {
        if (t.model.poolFree < 0) continue;
        // The warning is taken from the same tile as the lowest count, even when empty, so the two
        // always describe one pool. On a tie the first tile wins.
        if (f.poolFree < 0 || t.model.poolFree < f.poolFree) {
            f.poolFree = t.model.poolFree;
            f.poolWarning = t.model.poolLow;
        }
    }
    // The limit itself counts as low: with poolLow 20, 20 free is low and 21 is not, unless the
    // port gave a warning of its own.
    f.poolLow = f.poolFree >= 0 && (f.poolFree <= poolLow || !f.poolWarning.empty());
    if (f.poolLow && f.poolWarning.empty()) f.poolWarning = "the pool is running low: " + std::to_string(f.poolFree) + " addresses left";
    return f;
}

StationRun::~StationRun() {
    if (!running_) return;
    // A window that goes leaves no station behind: asked twice, its boards
    // stop at their next step and the station ends; what it says meanwhile
    // is read (a full pipe would hold it up); after half a minute it is ended.
    platform::interruptChild(child_);
    platform::interruptChild(child_);
    // Takes the remaining events so that poll() can go on draining the pipes; nobody reads it.
    StationFeed ignored;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (poll(ignored) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // When poll() saw the end, it has already reaped the child and closed its pipes. Only a killed
    // child is left to the steps below.
    if (!running_) return;
    platform::killChild(child_);
    int status = 0;
    platform::reapChild(child_, true, &status);
    for (int fd : {child_.in, child_.out, child_.err})
        if (fd >= 0) platform::closeFd(fd);
}

// On failure running_ stays false, and poll(), send() and stop() then do nothing.
bool StationRun::start(const std::string& program, const std::vector<std::string>& args, std::string* why) {
    // The station stops (its boards finished) should this process go without stopping it.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"VESK_STATION_WINDOW", std::to_string(platform::processId())}};
    if (!platform::startProgram(program, StationArguments(args), env, &child_, why, true)) return false;
    running_ = outOpen_ = errOpen_ = true;
    return true;
}

// A read can end in the middle of a line, so the tail waits in the buffer: "ab\ncd" hands on "ab"
// and keeps "cd" for the next read.
void StationRun::take(StationFeed& feed, std::string& buffer, bool out) {
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
        std::string l = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (out) feed.line(l);
        else feed.said(l);
    }
}

bool StationRun::poll(StationFeed& feed) {
    if (!running_) return false;
    // At most 64 reads of 8192 bytes from each stream, 512 KiB, so a talkative station cannot hold
    // the view's timer; the rest is read at the next call.
    for (int round = 0; round < 64 && (outOpen_ || errOpen_); ++round) {
        std::vector<int> fds;
        if (outOpen_) fds.push_back(child_.out);
        if (errOpen_) fds.push_back(child_.err);
        std::vector<bool> ready;
        platform::waitReadable(fds, 0, &ready);
        bool any = false;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!ready[i]) continue;
            any = true;
            char buf[8192];
            const long n = platform::readSome(fds[i], buf, sizeof buf);
            // Told by the descriptor, not by its place in the list: once standard output has
            // closed, standard error is the first entry.
            const bool out = fds[i] == child_.out;
            if (n <= 0) {
                (out ? outOpen_ : errOpen_) = false;
                continue;
            }
            std::string& buffer = out ? out_ : err_;
            buffer.append(buf, static_cast<size_t>(n));
            take(feed, buffer, out);
        }
        if (!any) break;
    }
    // The child is reaped only after both streams have closed, so its last events reach the feed
    // before ended() does.
    if (outOpen_ || errOpen_) return true;
    int status = 0;
    if (!platform::reapChild(child_, false, &status)) return true;
    running_ = false;
    // Set to -1 so that no later call uses a descriptor number the system may have given to
    // something else.
    for (int* fd : {&child_.in, &child_.out, &child_.err})
        if (*fd >= 0) platform::closeFd(*fd), *fd = -1;
    feed.ended(status);
    return false;
}

void StationRun::send(const std::string& code) {
    if (running_ && child_.in >= 0) platform::writeAll(child_.in, code + "\n");
}

// Each call sends one more interrupt; the count lets a view tell a first request from a second.
void StationRun::stop() {
    if (!running_) return;
    ++stops_;
    platform::interruptChild(child_);
}

std::string StationProgram() {
#ifdef _WIN32
    return platform::executableDirectory() + "\\vesk-cli.exe";
#else
    return platform::executableDirectory() + "/vesk-cli";
#endif
}

std::vector<std::string> StationArguments(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"station", "--json", "--finish-boards"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
}

// The arguments are scanned first because --config may name the settings file to load. setup may
// be partly filled when this returns false.
bool StationSetupFrom(const std::vector<std::string>& args, StationSetup* setup, std::string* why) {
    setup->program = StationProgram();
    setup->args = args;
    // The few keys the view itself reads, as the command line would take
    // them ("--target 500" or "--target=500"); the station checks the rest.
    std::map<std::string, config::Given> given;
    std::string configFile;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--start-locked") given["start-locked"].flag = true;
        for (const char* key : {"config", "target", "pool-low", "engineer-password", "job"}) {
            const std::string option = std::string("--") + key;
            std::string value;
            // Takes the next argument as the value and steps over it; the reference a still names
            // the option. An option that comes last with nothing after it is passed over here.
            if (a == option && i + 1 < args.size()) value = args[++i];
            else if (a.rfind(option + "=", 0) == 0) value = a.substr(option.size() + 1);
            else continue;
            if (option == "--config") configFile = value;
            else given[key].texts = {value};
            if (option == "--job") setup->imageNamed = true;
            break;
        }
        // An argument without a leading dash counts as the image only when it names a regular
        // file.
        if (!a.empty() && a[0] != '-' && platform::fileStatus(a).regular) setup->imageNamed = true;
    }
    config::Settings file;
    if (!config::Load(configFile, &file, why)) return false;
    const config::Resolved r = config::Resolve(file, given);
    if (!r.integer("target", &setup->target, why) || !r.integer("pool-low", &setup->poolLow, why) ||
        !r.text("engineer-password", &setup->engineerPassword, why))
        return false;
    // The job may also come from the settings rather than from the arguments seen above.
    if (r.set("job")) setup->imageNamed = true;
    setup->startLocked = r.flag("start-locked");
    // A view that opens locked and has nothing to open it with would lock
    // the station for good: said, and not started.
    if (std::string bad; setup->startLocked && !LockAvailable(setup->engineerPassword, &bad))
        return *why = "start-locked: the station view starts locked, but " + bad, false;
    return true;
}

bool LockAvailable(const std::string& stored, std::string* why) {
    if (stored.empty()) {
        *why = "no engineer password is set (engineer-password in the settings file; vesk-cli config password "
               "makes one)";
        return false;
    }
    std::string bad;
    // Tries an empty password only to have the stored text read: a mismatch with no complaint in
    // bad means the hash is well formed.
    if (!platform::PasswordMatches(stored, "", &bad) && !bad.empty()) {
        *why = "the settings file's engineer-password is not a stored hash (" + bad +
               "): make one with vesk-cli config password";
        return false;
    }
    return true;
}

// A stored value that cannot be read gives false, just like a wrong password.
bool Unlocks(const std::string& stored, const std::string& typed) {
    std::string bad;
    return platform::PasswordMatches(stored, typed, &bad);
}

namespace {
// LockStation and UnlockStation set it together with the view's own flag; changing one alone would
// leave the panel's jobs out of step with the view.
bool g_locked = false;
}  // namespace

void NoteStationLocked(bool locked) { g_locked = locked; }

bool RefusedWhileLocked() {
    if (!g_locked) return false;
    MessagePopup("Locked", "The station view is locked: the panel's jobs wait until an engineer unlocks it.");
    return true;
}

// Arguments are added to a copy, so setup can start another station later. Replacing *run destroys
// any run it held, and that destructor can wait about half a minute for a station still going. If
// the start fails, *run is empty but *feed is already the new one.
bool StartStation(const StationSetup& setup, bool locked, std::string* image, std::unique_ptr<StationFeed>* feed,
                  std::unique_ptr<StationRun>* run, std::string* why) {
    std::vector<std::string> args = setup.args;
    if (!setup.imageNamed) {
        if (image->empty()) {
            if (locked) return *why = "no image is chosen: an engineer chooses it (unlock)", false;
            // An empty why tells the caller that the person cancelled, so there is no error to
            // show.
            if (!ChooseImage("Image for the station", image)) return why->clear(), false;
        }
        args.push_back(*image);
    }
    *feed = std::make_unique<StationFeed>();
    *run = std::make_unique<StationRun>();
    if ((*run)->start(setup.program, args, why)) return true;
    run->reset();
    return false;
}

// *locked is left as it was when locking is not possible.
std::string LockStation(const StationSetup& setup, bool* locked) {
    std::string why;
    if (!LockAvailable(setup.engineerPassword, &why)) return "The station view cannot be locked: " + why;
    *locked = true;
    NoteStationLocked(true);
    return "";
}

void UnlockWait::wrong() {
    ++wrong_;
    // Waits of 1, 2, 3 and 4 seconds, then 60 from the fifth wrong password on.
    const auto wait = wrong_ >= kMinuteAfter ? std::chrono::seconds(60) : std::chrono::seconds(wrong_);
    until_ = platform::clock().now() + wait;
}

long UnlockWait::secondsLeft() const {
    const auto left = until_ - platform::clock().now();
    if (left <= std::chrono::nanoseconds::zero()) return 0;
    // Rounds up: 1.2 s left becomes 2, so 0 is given only once the wait is really over.
    return static_cast<long>((left.count() + 999999999) / 1000000000);
}

std::string UnlockWait::text() const {
    const long left = secondsLeft();
    return left > 0 ? "wrong password: try again in " + std::to_string(left) + " s" : "";
}

// A view that is not locked answers Yes without looking at the password. The wait is tested before
// the password, so even the right one is not accepted early, and an attempt made too soon does not
// lengthen the wait.
Unlocked UnlockStation(const StationSetup& setup, const std::string& typed, bool* locked, UnlockWait* wait) {
    if (!*locked) return Unlocked::Yes;
    if (wait->secondsLeft() > 0) return Unlocked::Waiting;
    if (!Unlocks(setup.engineerPassword, typed)) {
        wait->wrong();
        return Unlocked::Wrong;
    }
    wait->right();
    *locked = false;
    NoteStationLocked(false);
    return Unlocked::Yes;
}

std::string LockAtStart(const StationSetup& setup, bool* locked) {
    return setup.startLocked ? LockStation(setup, locked) : "";
}

void SetStationOpener(std::function<void()> open) { opener() = std::move(open); }

// False when no opener was set, so the caller can tell that nothing opened.
bool OpenStationView() {
    if (!opener()) return false;
    opener()();
    return true;
}

}  // namespace app
