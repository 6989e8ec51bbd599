/*
 * Carries a board's data out by two routes: report files in a drop folder, and MES commands run as
 * child processes with the board in their variables. DeliverUnitReports tries WriteUnitReports a
 * few times and falls back to a pending mark in the store; RetryUnitReports later reads those
 * marks, loads each record again and uses the same writer. AskPlant and TellPlant share
 * runCommand, which turns every way a command can end into a yes or a worded no. Nothing is kept
 * here between calls, so what must outlast one goes to the store. An empty folder or command
 * setting switches its route off and reads as success.
 */
#include "run/plant.h"

#include <chrono>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/process.h"
#include "report/unit_report.h"

namespace run {
namespace {

constexpr int kWriteTries = 3;        // a unit report is tried this often before it is pending
constexpr double kWritePause = 1.0;   // seconds between tries
// The "..." comes on top of the cut, so a shortened reason is 203 long.
constexpr size_t kReasonMax = 200;    // a refusal's reason is cut to this many characters

// A word other than "junit" or "both" falls through to Wsjf, so an unknown setting still yields a
// report. For "both", the order here is also the order of the paths handed back.
std::vector<report::UnitFormat> formatsOf(const std::string& format) {
    if (format == "junit") return {report::UnitFormat::JUnit};
    if (format == "both") return {report::UnitFormat::Wsjf, report::UnitFormat::JUnit};
    return {report::UnitFormat::Wsjf};
}

// Either slash counts as an ending: "C:\drop\" gets no second separator, while "drop" becomes
// "drop/NAME".
std::string joined(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

// The first line that says something, cut to a sentence's length.
std::string firstLine(const std::string& text) {
    // Trailing blanks and the "\r" of a Windows line end are dropped before the test, so a line of
    // nothing else is skipped: "\r\n  \nno stock" gives "no stock". Leading blanks stay.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) return line.size() > kReasonMax ? line.substr(0, kReasonMax) + "..." : line;
        at = end + 1;
    }
    return "";
}

// The board as the MES's command reads it.
std::vector<std::pair<std::string, std::string>> variablesOf(const records::Board& b) {
    return {{"VESK_SERIAL", b.serial},       {"VESK_STATION", b.station},   {"VESK_PORT", b.port},
            {"VESK_COMMAND", b.command},     {"VESK_JOB", b.job},           {"VESK_JOB_REVISION", b.jobRevision},
            {"VESK_PART", b.part},           {"VESK_IMAGE", b.imageName},   {"VESK_IMAGE_SHA256", b.imageSha256}};
}

// A command's answer: ok with an empty why, or not ok with words for the user.
struct Said {
    bool ok = false;
    std::string why;
};

// Runs one of the MES's commands; `what` names it in the reasons ("the MES check").
Said runCommand(const std::string& command, double timeout, const std::vector<std::pair<std::string, std::string>>& vars,
         const char* what, const std::function<bool()>& stop) {
    std::vector<std::string> words;
    std::string why;
    // A command that cannot be split, found or started is a no, as are a time-out and a stop; exit
    // status 0 is the one way to a yes.
    if (!CommandWords(command, &words, &why)) return {false, std::string(what) + ": " + why};
    const std::string program = platform::findProgram(words[0]);
    if (program.empty()) return {false, std::string(what) + " cannot run: no program " + words[0] + " was found"};
    const platform::ProgramRun r =
        platform::runProgram(program, std::vector<std::string>(words.begin() + 1, words.end()), vars, timeout, stop);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout);
    switch (r.ended) {
        case platform::ProgramRun::Ended::NotStarted: return {false, std::string(what) + " cannot run: " + r.why};
        case platform::ProgramRun::Ended::TimedOut:
            return {false, std::string(what) + " (" + words[0] + ") did not answer within " + seconds + " s"};
        case platform::ProgramRun::Ended::Stopped: return {false, std::string(what) + " was stopped"};
        case platform::ProgramRun::Ended::Exited: break;
    }
    if (r.status == 0) return {true, ""};
    // Error output is read only when standard output has no line with text. If the check prints
    // "serial unknown" and exits with 2, the reason becomes "serial unknown (the MES check, exit
    // status 2)"; with no text at all, the program's name and status stand in.
    std::string line = firstLine(r.out);
    if (line.empty()) line = firstLine(r.err);
    const std::string status = "exit status " + std::to_string(r.status);
    return {false, line.empty() ? std::string(what) + " (" + words[0] + ") said no: " + status
                                : line + " (" + std::string(what) + ", " + status + ")"};
}

}  // namespace

// One pass over the characters, with `quote` holding the quote now open, or 0. Quotes may sit
// inside a word and are removed: C:\"My Tools"\ask.exe is one word, C:\My Tools\ask.exe. The other
// kind of quote is plain text while one is open, and there is no escape character. After an open
// quote is refused, *words still holds the words completed before it.
bool CommandWords(const std::string& command, std::vector<std::string>* words, std::string* why) {
    words->clear();
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (char c : command) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            // A quote begins a word even if nothing is inside it, so a "" b gives three words, the
            // middle one empty. Without this an empty argument would vanish.
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote) return *why = std::string("the command has an open ") + quote + " quote", false;
    if (inWord) words->push_back(word);
    // An empty first word is refused too, because callers take the first word as the program's
    // name.
    if (words->empty() || (*words)[0].empty()) return *why = "the command is empty", false;
    return true;
}

bool WriteUnitReports(const PlantLinks& links, const records::Board& b, std::vector<std::string>* paths,
                      std::string* why) {
    // *paths lists just what this call wrote. With "both", if the second write fails, the first
    // file is already in the folder and listed although the call returns false.
    paths->clear();
    if (!platform::makeDirectories(links.unitReports, why)) return false;
    const std::string name = report::UnitReportName(b);
    report::UnitOptions options;
    options.processCode = links.processCode;
    options.processName = links.processName;
    options.revision = links.revision;
    std::string bad;  // refused when the settings were read; the machine's zone otherwise
    if (!report::TimeZone::Parse(links.timeZone, &options.zone, &bad)) options.zone = report::TimeZone();
    for (report::UnitFormat f : formatsOf(links.unitFormat)) {
        const std::string path = joined(links.unitReports, name + report::UnitReportEnding(f));
        // Written beside its name and renamed onto it: a reader sees the
        // whole file or none.
        if (!platform::replaceFileDurably(path, report::UnitReport(b, f, options), why)) return false;
        paths->push_back(path);
    }
    return true;
}

std::string DeliverUnitReports(const PlantLinks& links, records::Store* store, const records::Board& b,
                               std::vector<std::string>* paths, const std::function<bool()>& stop) {
    if (links.unitReports.empty()) return "";
    std::string why;
    for (int tried = 1; tried <= kWriteTries; ++tried) {
        if (WriteUnitReports(links, b, paths, &why)) return "";
        // `stop` is asked after a failed try, so one attempt is made even if a stop is already
        // wanted. Leaving here after the last try also skips a useless pause: three tries have two
        // pauses between them. A stop still goes on to the pending mark below.
        if (tried == kWriteTries || (stop && stop())) break;
        std::this_thread::sleep_for(std::chrono::duration<double>(kWritePause));
    }
    std::string said = "the board's unit report could not be written (" + why + ")";
    // The pending mark is stored under the record's id, so without a store or a positive id there
    // is nothing for RetryUnitReports to find later, and the user is told so.
    if (!store || b.id <= 0) return said + "; it is not kept as pending without a record database";
    if (const records::Result r = store->unitReportPending(b.id, b.station, why); !r.ok())
        return said + "; nor could its record say so: " + r.why;
    return said + "; its record says it is pending, and it is written once the folder takes it";
}

// Ends at the first failure with the count so far; entries not yet reached stay pending for the
// next call. The count can therefore be above 0 while *why is set, and callers need to look at
// both.
int RetryUnitReports(const PlantLinks& links, records::Store& store, const std::string& station, std::string* why) {
    why->clear();
    if (links.unitReports.empty()) return 0;
    std::vector<std::pair<long long, std::string>> pending;
    if (const records::Result r = store.pendingUnitReports(station, &pending); !r.ok()) return *why = r.why, 0;
    int written = 0;
    for (const auto& [id, before] : pending) {
        records::Query q;
        q.id = id;
        q.limit = 1;
        std::vector<records::Board> found;
        if (const records::Result r = store.history(q, &found); !r.ok()) return *why = r.why, written;
        std::vector<std::string> paths;
        // A record that is gone has no report to write.
        if (!found.empty() && !WriteUnitReports(links, found[0], &paths, why)) return written;
        // The mark comes off after the files are in place. If this update fails, the entry stays
        // pending and a later call writes its reports again; the other order could lose a report.
        if (const records::Result r = store.unitReportWritten(id); !r.ok()) return *why = r.why, written;
        // An entry whose record is gone leaves the list uncounted: three entries with one gone
        // give 2.
        written += !found.empty();
    }
    return written;
}

// With no command set there is nobody to object, so the answer is "", the same as a yes.
std::string AskPlant(const PlantLinks& links, const records::Board& b, const std::function<bool()>& stop) {
    if (links.ask.empty()) return "";
    const Said said = runCommand(links.ask, links.timeout, variablesOf(b), "the MES check", stop);
    return said.ok ? "" : said.why;
}

std::string TellPlant(const PlantLinks& links, const records::Board& b, const std::string& unitReport,
                      const std::function<bool()>& stop) {
    if (links.tell.empty()) return "";
    auto vars = variablesOf(b);
    // Added for this command alone, since they describe how the board went. A board without a
    // stored record has id 0 and gets an empty VESK_RECORD, not "0".
    vars.insert(vars.end(), {{"VESK_RESULT", b.result},
                             {"VESK_FAILED_STEP", b.failedStep},
                             {"VESK_MAC", b.mac},
                             {"VESK_RECORD", b.id > 0 ? std::to_string(b.id) : ""},
                             {"VESK_STARTED", b.started},
                             {"VESK_DURATION_MS", std::to_string(b.durationMs)},
                             {"VESK_UNIT_REPORT", unitReport}});
    const Said said = runCommand(links.tell, links.timeout, vars, "the MES report", stop);
    return said.ok ? "" : "the MES was not told: " + said.why;
}

}  // namespace run
