#include "app/window_records.h"

#include <cstdlib>

#include "platform/os/system.h"
#include "platform/ui/ui.h"
#include "platform/serial/line.h"
#include "platform/serial/port_state.h"

namespace {
// Where the records go: until the settings say, VESK_DB or the user's
// records file.
records::Location& Where() {
    static records::Location where = records::Locate(std::getenv("VESK_DB") ? std::getenv("VESK_DB") : "");
    return where;
}
std::string g_station;
run::MacSource g_source;
run::PlantLinks g_plant;

// The port as the record names it: the device chosen for the port number
// (as vesk-cli names a port by its device), else the number.
std::string WindowPortName() {
    const std::string device = platform::portDevice(nCOMPORT);
    return device == platform::osPortDevice(nCOMPORT) ? std::to_string(nCOMPORT) : device;
}
}  // namespace

void SetWindowDatabase(const std::string& where, const std::string& station) {
    // The records go where vesk-cli's go: the database named, else the
    // user's records file; "none" keeps none.
    Where() = records::Locate(where);
    g_station = station;
}

std::string WindowRecordsNote() {
    if (Where().kind != records::Location::Kind::None) return "";
    if (Where().why.empty()) return "No board records are kept: the settings say db = \"none\"";
    std::string note = records::NoRecordsNotice(Where());
    note[0] = 'N';
    return note;
}

void SetWindowMacSource(run::MacSource source) { g_source = std::move(source); }
run::MacSource& WindowMacSource() { return g_source; }
void SetWindowPlant(run::PlantLinks links) { g_plant = std::move(links); }

bool WindowRecord::begin(const std::string& command, const image::Image* image, const std::string& serial,
                         run::MacSource& source, jobs::Mac* mac, std::string* why) {
    if (Where().kind == records::Location::Kind::Refused) {
        *why = Where().why;
        return false;
    }
    if (Where().kind != records::Location::Kind::None) {
        if (const records::Result r = records::Store::Open(Where(), &store_); !r.ok()) return *why = r.why, false;
    }
    run::BoardRun::Start start;
    start.place = run::PlaceOf(g_station, WindowPortName(), platform::portDevice(nCOMPORT));
    start.command = command;
    start.image = image;
    start.serial = serial;
    start.source = &source;
    start.take.port = WindowPortName();
    start.take.allowAnyMac = true;  // the window asked the user before an unusual address
    // An address another board holds: asked, the answer no unless said.
    start.take.askReuse = [](const std::string& question) { return ConfirmPopup("Set MAC", question.c_str()) == 1; };
    start.plant = g_plant;
    // The MES says whether this board may be programmed here.
    if (command != "verify") {
        if (const std::string no = run::AskPlant(g_plant, run::BoardFacts(start)); !no.empty()) {
            *why = "The MES refused the board: " + no;
            store_.reset();
            return false;
        }
    }
    std::optional<jobs::Mac> taken;
    const run::Verdict v = board_.begin(store_.get(), start, &taken);
    if (!v.ok()) {
        *why = v.why;
        store_.reset();
        return false;
    }
    if (taken) *mac = *taken;
    return true;
}

void WindowRecord::abandon(const std::string& why) {
    board_.abandon(why);
    store_.reset();
}

bool WindowRecord::finish(const jobs::Result& r, std::string* why) {
    bool ok = true;
    if (const run::Verdict v = board_.journal(r); !v.ok()) *why = v.why, ok = false;
    // The window waits for the database no longer than one try: the user
    // sees the job's end at once and is told the record was not completed.
    run::Waiting once;
    once.stop = [] { return true; };
    if (const run::Verdict v = board_.complete(&r, "", "", once); !v.ok()) *why = v.why, ok = false;
    store_.reset();
    return ok;
}
