/*
 * Gives out MAC addresses one by one from a small text file with a "next" and a "last" line, and
 * keeps a journal of what became of them. take() and retire() both start with hold(), which checks
 * the file, locks it and only then reads it; the lock has to live until the file has been
 * replaced. The journal line is written before the file moves on, so a run that dies between the
 * two leaves an address that inJournal() refuses to give again. The journal is only appended to,
 * and the last line about an address decides: "unused" frees it, any other word keeps it spent.
 */
#include "run/mac_series.h"

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "platform/clock/wall_time.h"
#include "platform/os/files.h"

namespace run {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSeriesSize = 4096;           // two lines and some comments
constexpr size_t kMaxJournalSize = 256u << 20;    // half a million boards or so

std::string now() { return platform::utcNow(); }

// A journal line, "TIME PORT ADDRESS RESULT": its address and its last word.
struct JournalLine {
    std::optional<jobs::Mac> mac;
    std::string result;
};

// Looks at each word instead of counting columns, so a port name with spaces in it does no harm.
// "TIME 3 ADDRESS taken" gives the address and "taken"; a line cut off after the address has the
// address itself as its result, which is not "unused" and so counts as given.
JournalLine readJournalLine(const std::string& line) {
    JournalLine j;
    std::istringstream words(line);
    std::string w;
    while (words >> w) {
        if (auto m = jobs::parseMac(w)) j.mac = m;
        j.result = w;
    }
    return j;
}

// The file a path leads to, through links (a link to a file that does not
// exist yet included) and "..".
std::string resolved(const std::string& path) {
    std::error_code ec;
    fs::path p(path);
    // Links are followed by hand because weakly_canonical() does not go through a link whose
    // target is missing. The limit of 40 ends a ring of links.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        // A relative target counts from the link's own folder: /a/s pointing to ../b/t becomes
        // /a/../b/t, which is then tidied to /b/t.
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path whole = fs::weakly_canonical(p, ec);
    return ec ? path : whole.string();
}

// The series text with its "next" line saying `next` (or "none"); every
// other line, comments included, as it was.
std::string advanced(const std::string& text, const std::string& next) {
    std::istringstream in(text);
    std::string line, outText;
    bool done = false;
    while (std::getline(in, line)) {
        // getline() leaves the carriage return of a Windows line ending in place; it is put back
        // on the new line so the file keeps one style throughout.
        const bool cr = !line.empty() && line.back() == '\r';
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (!done && key == "next") {
            line = "next " + next + (cr ? "\r" : "");
            done = true;
        }
        // A last line that had no line end gets one here.
        outText += line + "\n";
    }
    return outText;
}

}  // namespace

// next and last are stored as they are read, so after a refusal *out may be half filled and must
// not be used.
Verdict parseSeries(const std::string& text, SeriesText* out) {
    std::istringstream in(text);
    std::string line;
    bool haveNext = false, haveLast = false, none = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string key, value, extra;
        if (!(words >> key) || key[0] == '#') continue;
        words >> value;
        // Any third word is refused, so a comment needs a line of its own and cannot follow an
        // address.
        if (words >> extra || (key != "next" && key != "last")) {
            return Verdict::Refused("a series line is \"next ADDRESS\" or \"last ADDRESS\", not \"" + line + "\"");
        }
        if ((key == "next" && haveNext) || (key == "last" && haveLast)) {
            return Verdict::Refused("two \"" + key + "\" lines");
        }
        (key == "next" ? haveNext : haveLast) = true;
        // Only "next" may be "none". out->next is not set in that case, so callers have to look at
        // usedUp before they use it.
        if (key == "next" && value == "none") {
            none = true;
            continue;
        }
        auto mac = jobs::parseMac(value);
        if (!mac) {
            return Verdict::Refused(jobs::macRefusal(value));
        }
        (key == "next" ? out->next : out->last) = *mac;
    }
    if (!haveNext || !haveLast) {
        return Verdict::Refused("a series needs a \"next\" line and a \"last\" line");
    }
    out->usedUp = none;
    // next equal to last passes: one address is left. With a last ending in 0F, a next ending in
    // 10 means used up, while one ending in 11 is refused.
    if (!none && jobs::macToNumber(out->next) > jobs::macToNumber(out->last)) {
        // Just past the end is how a used-up range has always been written.
        if (jobs::macToNumber(out->next) == jobs::macToNumber(out->last) + 1) {
            out->usedUp = true;
        } else {
            return Verdict::Refused("next " + jobs::formatMac(out->next) + " lies beyond last " + jobs::formatMac(out->last));
        }
    }
    return Verdict::Ok();
}

// file_ is worked out from path_, so path_ has to be declared first in the class. Links are
// resolved once, here, so that the lock, the journal test and the replacement all concern the real
// file, while messages show the path as the user gave it.
MacSeries::MacSeries(std::string path) : path_(std::move(path)), file_(resolved(path_)) {}

bool MacSeries::isOwnFile(const std::string& output) const {
    if (output.empty()) return false;
    const std::string o = resolved(output);
    // Names are compared first, which also covers files that do not exist yet, such as the lock or
    // a temporary file; rfind() with position 0 is a test for the prefix.
    if (o == file_ || o == journal() || o == file_ + ".lock" || o.rfind(file_ + ".tmp.", 0) == 0) return true;
    // Catches an existing file reached under another name, which a comparison of paths would miss.
    for (const std::string& f : {file_, journal()})
        if (platform::sameFile(output, f)) return true;
    return false;
}

// Hands back the raw text along with the parsed values, because advanced() rewrites that text and
// keeps its comments.
bool MacSeries::load(SeriesText* s, std::string* text, std::string* why) const {
    if (!platform::readSmallFile(file_, kMaxSeriesSize, text, why)) return false;
    if (const Verdict v = parseSeries(*text, s); !v.ok()) {
        *why = path_ + ": " + v.why;
        return false;
    }
    return true;
}

// Shared by remaining() through its own call and by take() and retire() through hold(), so a file
// that could not be advanced is refused even when it is only to be counted.
bool MacSeries::check(std::string* why) const {
    const platform::FileStatus st = platform::fileStatus(file_);
    if (!st.exists) {
        *why = st.notFound ? "series file not found: " + path_ : "cannot open the series file " + path_ + ": " + st.error;
        return false;
    }
    if (st.directory) {
        *why = path_ + " is a folder, not a series file";
        return false;
    }
    if (!st.regular) {
        *why = path_ + " is not a regular file";
        return false;
    }
    // Advancing a file replaces it: under another name it would live on with
    // its old "next" line, and give the same addresses again.
    if (st.links > 1) {
        *why = "the series file " + path_ + " has " + std::to_string(st.links) +
               " names (hard links); a series must be one file: copy it to a file of its own";
        return false;
    }
    if (!st.writable) {
        *why = "the series file " + path_ + " is read-only, so it cannot be advanced; nothing was taken";
        return false;
    }
    return true;
}

// True has two meanings, told apart by *why: empty when the address was given, with *found and
// *lineNumber saying where, and filled when the journal could not be read. False means the address
// is free, which includes there being no journal at all.
bool MacSeries::inJournal(const jobs::Mac& mac, std::string* found, long* lineNumber, std::string* why) const {
    std::string text;
    if (!platform::fileStatus(journal()).exists) return false;
    if (!platform::readSmallFile(journal(), kMaxJournalSize, &text, why)) return true;  // unreadable: refuse
    std::istringstream in(text);
    std::string line;
    long n = 0;
    bool given = false;
    const std::string wanted = jobs::formatMac(mac);
    while (std::getline(in, line)) {
        ++n;
        // A quick text search spares most lines the full parse; it works because journal lines
        // carry addresses as formatMac() writes them.
        if (line.find(wanted) == std::string::npos) continue;
        const JournalLine j = readJournalLine(line);
        if (!j.mac || *j.mac != mac) continue;
        // An address that was recorded and then never sent ("unused") is free.
        if (j.result == "unused") {
            given = false;
            continue;
        }
        if (!given) {
            *found = line;
            *lineNumber = n;
        }
        given = true;
    }
    if (given) *why = "";
    return given;
}

// Null means failure, with *why filled in; *stopped, which may be null, tells a cancelled wait
// from a refusal. The caller keeps the returned lock for as long as it works on the series.
std::unique_ptr<platform::FileLock> MacSeries::hold(const platform::LockWait& wait, SeriesText* s, std::string* text,
                                                    std::string* why, bool* stopped) const {
    if (stopped) *stopped = false;
    if (!check(why)) return nullptr;
    // The lock is a file of its own because the series file is replaced when it advances, and a
    // lock on the old file would not hold the new one.
    auto lock = std::make_unique<platform::FileLock>(file_ + ".lock", wait);
    if (!lock->held()) {
        if (stopped) *stopped = lock->cancelled();
        *why = lock->cancelled() ? "interrupted while waiting for the series file " + path_ + "; nothing was taken"
                                 : lock->error() + "; nothing was taken";
        return nullptr;
    }
    // Read only once the lock is held: a "next" read earlier could already have been given out by
    // the previous holder.
    if (!load(s, text, why)) return nullptr;
    return lock;
}

Verdict MacSeries::take(const Take& t, jobs::Mac* mac) {
    platform::LockWait wait;
    wait.seconds = t.lockWait;
    wait.cancel = t.cancel;
    wait.onBusy = [&](const std::string& holder) {
        if (t.notice)
            t.notice("the series file " + path_ + " is in use" + (holder.empty() ? "" : " by " + holder) +
                     "; waiting up to " + std::to_string(static_cast<long>(t.lockWait)) + " s for it\n");
    };
    std::string text, why;
    SeriesText s;
    bool stopped = false;
    const auto lock = hold(wait, &s, &text, &why, &stopped);
    if (!lock) return stopped ? Verdict::Stopped(why) : Verdict::Refused(why);
    if (s.usedUp) return Verdict::Refused("the series " + path_ + " is used up (last " + jobs::formatMac(s.last) + ")");
    // Checked before anything is taken: such a range would spend an address
    // on every attempt.
    if (std::string odd = jobs::unusualMac(s.next); !odd.empty() && !t.allowAnyMac)
        return Verdict::Refused("the series " + path_ + " gives " + odd + "; --allow-any-mac writes it all the same");
    std::string line;
    long lineNumber = 0;
    if (inJournal(s.next, &line, &lineNumber, &why)) {
        if (why.empty())
            why = jobs::formatMac(s.next) + " was given before (" + journal() + " line " + std::to_string(lineNumber) +
                  ": \"" + line + "\"): the series file's next line has moved back; set it past every address "
                  "the journal lists";
        return Verdict::Refused(why);
    }
    // The last look for a stop. From the journal line on, the take runs to its end, so an
    // interruption cannot leave an address half taken.
    if (t.cancel && t.cancel()) return Verdict::Stopped("interrupted before an address was taken");
    // The record first: an address is never out without one.
    if (!platform::appendDurably(journal(), now() + " " + t.port + " " + jobs::formatMac(s.next) + " taken\n", &why))
        return Verdict::Refused(why + "; nothing was taken");
    const uint64_t v = jobs::macToNumber(s.next);
    // With a last ending in 0F, giving 0E writes a next ending in 0F, and giving 0F writes "none".
    // Counting on the whole number carries over bytes, so 00:FF is followed by 01:00.
    const std::string next = v == jobs::macToNumber(s.last) ? "none" : jobs::formatMac(jobs::macFromNumber(v + 1));
    if (!platform::replaceFileDurably(file_, advanced(text, next), &why)) {
        // The "taken" line is already in the journal while the file still names this address;
        // without "unused" after it, the next attempt would be refused as given before.
        record(t.port, s.next, "unused");
        return Verdict::Refused(why + "; nothing was taken");
    }
    *mac = s.next;
    return Verdict::Ok();
}

// Closes the series so that a pool can go on with the rest of its range. The outputs are filled
// before the files are written, so they count only when the verdict is Ok.
Verdict MacSeries::retire(const std::string& pool, std::string* first, std::string* last,
                          std::vector<std::string>* given) {
    std::string text, why;
    SeriesText s;
    const auto lock = hold(platform::LockWait{}, &s, &text, &why);
    if (!lock) return Verdict::Refused(why);
    if (s.usedUp) return Verdict::Refused("the series " + path_ + " is used up: nothing is left to move");
    *first = jobs::formatMac(s.next);
    *last = jobs::formatMac(s.last);
    given->clear();
    std::string journalText;
    // A missing journal means nothing was given; one that exists but cannot be read stops the
    // move, since the list of given addresses would be incomplete.
    if (platform::fileStatus(journal()).exists && !platform::readSmallFile(journal(), kMaxJournalSize, &journalText, &why))
        return Verdict::Refused(why);
    // Every address the journal says was given, inside the rest (a stale
    // next) or before it (boards that carry it): each one's last line
    // decides, "unused" frees it.
    std::map<std::string, bool> state;
    std::istringstream in(journalText);
    std::string line;
    while (std::getline(in, line)) {
        const JournalLine j = readJournalLine(line);
        // A "moved-to-pool" line names the first address of a rest that was moved, not one given
        // to a board, so it must not enter the list.
        if (!j.mac || j.result.rfind("moved-to-pool", 0) == 0) continue;
        // Each line overwrites the one before it for the same address: "taken" then "ok" ends as
        // given, "taken" then "unused" as free. The map also leaves the list sorted and without
        // duplicates.
        state[jobs::formatMac(*j.mac)] = j.result != "unused";
    }
    for (const auto& [mac, isGiven] : state)
        if (isGiven) given->push_back(mac);
    // The order matters: if the journal line cannot be written, the file is left alone and the
    // series stays in use.
    if (!platform::appendDurably(journal(), now() + " - " + jobs::formatMac(s.next) + " moved-to-pool-" + pool + "\n", &why) ||
        !platform::replaceFileDurably(file_, advanced(text, "none"), &why))
        return Verdict::Refused(why);
    return Verdict::Ok();
}

// Adds a line and never changes an earlier one. Readers take only the last word of a line, so a
// result of several words counts by its final one.
Verdict MacSeries::record(const std::string& port, const jobs::Mac& mac, const std::string& result) {
    std::string why;
    if (platform::appendDurably(journal(), now() + " " + port + " " + jobs::formatMac(mac) + " " + result + "\n", &why))
        return Verdict::Ok();
    return Verdict::Refused(why);
}

// Takes no lock, so the count is that of the moment. Both ends belong to the range: a next ending
// in 10 and a last ending in 1F leave 16. For a used-up series the count is 0 and *first and *last
// are left untouched.
Verdict MacSeries::remaining(long long* count, std::string* first, std::string* last) {
    std::string text, why;
    SeriesText s;
    if (!check(&why) || !load(&s, &text, &why)) return Verdict::Refused(why);
    *count = s.usedUp ? 0 : static_cast<long long>(jobs::macToNumber(s.last) - jobs::macToNumber(s.next) + 1);
    if (first && !s.usedUp) *first = jobs::formatMac(s.next);
    if (last && !s.usedUp) *last = jobs::formatMac(s.last);
    return Verdict::Ok();
}

}  // namespace run
