/*
 * Turns one board record into a test report, as WSJF JSON or as JUnit XML, and returns it as a
 * string. Both writers start from stepsOf, which rebuilds the list of steps from the recorded
 * times and the name of the failing step, so the two forms agree on what ran and what failed. The
 * JSON writer groups those steps by bank and gives the start in the station's zone; the XML writer
 * makes each step a test case and keeps to UTC. A TimeZone is filled by Parse and then asked
 * through offsetAt; one that was never parsed uses the machine's own zone.
 */
#include "report/unit_report.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "jobs/failure_text.h"
#include "platform/clock/wall_time.h"
#include "platform/digest/sha256.h"
#include "records/period.h"
#include "records/step_times.h"

namespace report {
namespace {

using Json = nlohmann::ordered_json;
using records::StepTimes;

// The bank number that marks the MAC address write in UnitStep::bank; stepsOf, bankTitle and
// WsjfReport all compare with it.
constexpr unsigned kMacBank = 0x45;
// Indexed by StepTimes::Kind, so the order here has to follow that enum.
const char* const kKindNames[StepTimes::kKinds] = {"reset", "erase", "write", "CRC check"};

// One step of the board's road as both forms show it.
struct UnitStep {
    unsigned bank = 0;  // 0: the board as a whole (a reason that is no step's)
    std::string name;
    double seconds = 0;
    char status = 'P';  // P passed, F failed, T terminated (interrupted)
};

char resultCode(const records::Board& b) {
    if (b.result == "ok") return 'P';
    if (b.result == "interrupted") return 'T';
    return 'F';
}

std::string bankTitle(unsigned bank) {
    if (bank == 0) return "board";
    if (bank == kMacBank) return "MAC address (bank 45)";
    return "bank " + jobs::BankName(bank);
}

// The steps in the order the board went through them: its address first,
// then each bank's reset, erase, write and CRC check that ran; the step
// that failed (or was stopped) marked, and added when its time is not on
// record.
std::vector<UnitStep> stepsOf(const records::Board& b) {
    std::vector<UnitStep> steps;
    StepTimes times;
    StepTimes::Parse(b.stepTimes, &times);
    StepTimes::Kind failedKind = StepTimes::Reset;
    unsigned failedBank = 0;
    const bool failed = b.result != "ok" && b.result != "running";
    // failedKind and failedBank mean something only when atStep is true; otherwise failedStep is a
    // reason that names no timed step and they keep their starting values.
    const bool atStep = failed && StepTimes::KindOfWhere(b.failedStep, &failedKind, &failedBank);
    const char failure = resultCode(b);
    if (times.macMs >= 0) steps.push_back({kMacBank, "MAC address write", times.macMs / 1000.0, 'P'});
    for (const StepTimes::Bank& bank : times.banks) {
        for (int k = 0; k < StepTimes::kKinds; ++k) {
            // A CRC check may have 0 ms on record although it ran; the bank's entry in bankCrcs is
            // then the proof that it did. Without this the step would be left out.
            const bool checked = k == StepTimes::Crc && b.bankCrcs.find(jobs::BankName(bank.bank) + ":") != std::string::npos;
            const bool failedHere = atStep && failedBank == bank.bank && failedKind == k;
            if (bank.ms[k] > 0 || checked || failedHere)
                steps.push_back({bank.bank, kKindNames[k], bank.ms[k] / 1000.0, failedHere ? failure : 'P'});
        }
    }
    if (!failed) return steps;
    // If the loop above has already marked the failing step, the list is complete; going on would
    // add the failure a second time.
    for (UnitStep& s : steps)
        if (s.status != 'P') return steps;
    // The address write is not among the banks' steps, so its failure is marked here: on the timed
    // step if there is one, else on a new step of 0 seconds.
    if (atStep && failedBank == kMacBank) {
        for (UnitStep& s : steps)
            if (s.bank == kMacBank) return s.status = failure, steps;
        steps.push_back({kMacBank, "MAC address write", 0, failure});
    } else if (atStep) {
        steps.push_back({failedBank, kKindNames[failedKind], 0, failure});
    } else {
        // A reason that belongs to no step goes under bank 0, the board as a whole, so that the
        // failure still shows in the list. An empty reason is replaced by the result word.
        steps.push_back({0, b.failedStep.empty() ? b.result : b.failedStep, 0, failure});
    }
    return steps;
}

// "2026-12-15T09:00:00.123+01:00" of a record's UTC time, in the station's zone.
std::string isoLocal(const std::string& utc, const TimeZone& zone) {
    std::time_t t = 0;
    // A start that cannot be read is passed on unchanged instead of failing the report.
    if (!records::ParseUtc(utc, &t)) return utc;
    const long offset = zone.offsetAt(t);
    // Adding the offset before splitting into UTC fields gives the station's clock: 08:00 UTC with
    // an offset of 3600 reads 09:00. The offset is then printed separately as "+01:00".
    const std::tm f = platform::utcFields(t + offset);
    // time_t holds whole seconds, so the milliseconds are copied from the text: the dot and three
    // digits, or ".000" when there is no dot.
    const size_t dot = utc.find('.');
    const std::string ms = dot == std::string::npos ? ".000" : utc.substr(dot, 4);
    const long minutes = std::labs(offset) / 60;
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02ld:%02ld", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                  f.tm_hour, f.tm_min, f.tm_sec, ms.c_str(), offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return b;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long daysOf(int year, int month, int day) {
    // The year is counted from March, which puts a leap day at its very end; January and February
    // therefore belong to the year before.
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yoe = year - era * 400;
    // For 2026-03-01 the month term is 0, so doy is 0; yoe is 26 and doe 26 * 365 + 6 = 9496. With
    // era 5 the result is 730485 + 9496 - 719468 = 20513 days.
    const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// "[+-]hh[:mm[:ss]]" at *at, as seconds; false when it is none.
bool clockText(const std::string& t, size_t* at, long* out) {
    // The sign covers the whole value, not just the hours: "-05:30" gives -(5 * 3600 + 30 * 60) =
    // -19800. Whether '+' means east or west is for the caller to decide.
    int sign = 1;
    if (*at < t.size() && (t[*at] == '+' || t[*at] == '-')) sign = t[(*at)++] == '-' ? -1 : 1;
    long parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && (*at >= t.size() || t[*at] != ':')) break;
        if (i > 0) ++*at;
        // At most three digits are taken for a part, which keeps std::stol far from overflow.
        // Digits beyond that are left at *at, so callers that need the whole text used must check
        // the position afterwards.
        const size_t from = *at;
        while (*at < t.size() && std::isdigit(static_cast<unsigned char>(t[*at])) && *at - from < 3) ++*at;
        if (*at == from) return false;
        parts[i] = std::stol(t.substr(from, *at - from));
    }
    if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return false;
    *out = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
    return true;
}

// "CET" or "<+03>" at *at; false when it is none.
bool zoneName(const std::string& t, size_t* at) {
    const size_t from = *at;
    if (*at < t.size() && t[*at] == '<') {
        const size_t end = t.find('>', *at);
        if (end == std::string::npos) return false;
        *at = end + 1;
        // Counts the '<' but not the '>', so 4 means at least three characters between the
        // brackets, the same minimum as for a plain name.
        return end - from >= 4;
    }
    while (*at < t.size() && std::isalpha(static_cast<unsigned char>(t[*at]))) ++*at;
    return *at - from >= 3;
}

// Characters (UTF-8 code points) of a text.
size_t characters(const std::string& s) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted; each remaining byte
    // starts a character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The first `n` characters of a text, never half of one.
std::string firstCharacters(const std::string& s, size_t n) {
    size_t at = 0, count = 0;
    while (at < s.size()) {
        // Stops at the first byte of character n + 1, so the continuation bytes of character n
        // have already been taken in.
        if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && count++ == n) break;
        ++at;
    }
    return s.substr(0, at);
}

// A free text within the format's limit: cut, and "..." to say so.
std::string fitText(const std::string& s, size_t max = kWsjfTextMax) {
    // The three dots count towards the limit: of 101 characters with a limit of 100, the first 97
    // are kept. max must be at least 3, or the subtraction wraps around.
    return characters(s) <= max ? s : firstCharacters(s, max - 3) + "...";
}

// An identifier (a serial or part number) within the limit: too long, its
// start and a digest of the whole, so that two long ones stay two.
std::string fitId(const std::string& s, size_t max = kWsjfTextMax) {
    // 83 characters, the "~" and 16 hex digits make exactly 100. max must not be below 17.
    return characters(s) <= max ? s : firstCharacters(s, max - 17) + "~" + platform::Sha256(s).substr(0, 16);
}

// The report's id, the same whenever it is written: a UUID made from the
// record's station, number and start.
std::string reportId(const records::Board& b) {
    unsigned char d[32];
    // The parts are separated by line breaks so that they do not run together: station "a1" with
    // record 2 and station "a" with record 12 give different keys. Changing this text changes the
    // id of reports already written.
    const std::string key = "unit report\n" + b.station + "\n" + std::to_string(b.id) + "\n" + b.started;
    platform::Sha256(key.data(), key.size(), d);
    d[6] = static_cast<unsigned char>((d[6] & 0x0F) | 0x80);  // a UUID of version 8: made by its own rule
    // The top two bits become 10, the variant that standard UUIDs carry.
    d[8] = static_cast<unsigned char>((d[8] & 0x3F) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", d[0], d[1],
                  d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
    return out;
}

// The unit's serial number: its own, else its MAC address, else the record.
std::string unitSerial(const records::Board& b) {
    if (!b.serial.empty()) return b.serial;
    if (!b.mac.empty()) return b.mac;
    return b.station + "-" + (b.id > 0 ? std::to_string(b.id) : b.started);
}

// What a failing exchange was, in lines.
std::string exchangeText(const records::Board& b) {
    std::string t;
    if (!b.sent.empty()) t += "sent: " + jobs::escapeBytes(b.sent) + "\n";
    // Written even when nothing came back, provided something was sent: an empty "received: " line
    // shows that there was no answer.
    if (!b.received.empty() || !b.sent.empty()) t += "received: " + jobs::escapeBytes(b.received) + "\n";
    if (!b.expected.empty()) t += "expected: " + b.expected + "\n";
    if (!b.hint.empty()) t += "hint: " + b.hint + "\n";
    return t;
}

// JUnit's timestamp: the start in UTC, to the second, without a zone.
std::string timestampOf(const std::string& utc) {
    std::time_t t = 0;
    return records::ParseUtc(utc, &t) ? records::UtcText(t) : utc;
}

std::string statusWord(char c) { return std::string(1, c); }

// Text inside XML: the markup characters as entities, and what XML 1.0
// cannot hold (control characters, bytes that are not UTF-8) as \xHH.
std::string xml(const std::string& s) {
    // Quotes are replaced too, because the same function serves attribute values and element text.
    // The escaping of bytes runs first, so the entities added here are not escaped again.
    std::string o;
    for (char c : jobs::escapeForScreen(s)) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&apos;"; break;
            default: o += c;
        }
    }
    return o;
}

}  // namespace

// *out is written only on success and *why only on failure, so a rejected text leaves the caller's
// zone as it was.
bool TimeZone::Parse(const std::string& text, TimeZone* out, std::string* why) {
    TimeZone z;
    if (text.empty()) return *out = z, true;
    z.machine_ = false;
    size_t at = 0;
    long offset = 0;
    if (text == "UTC" || text == "Z") return *out = z, true;
    // The whole text must be used up. "+0100" reads as 10 hours with a digit left over, so it is
    // not taken as an offset and ends up refused below.
    if ((text[0] == '+' || text[0] == '-') && clockText(text, &at, &offset) && at == text.size()) {
        z.standard_ = offset;  // ISO 8601: east of UTC is +
        return *out = z, true;
    }
    auto bad = [&](const std::string& what) {
        *why = "\"" + text + "\" is no time zone (" + what +
               "): give an offset (+01:00) or a rule (CET-1CEST,M3.5.0,M10.5.0/3)";
        return false;
    };
    // The attempt above may have moved the position, so the rule is read from the start again.
    at = 0;
    if (!zoneName(text, &at) || !clockText(text, &at, &offset)) return bad("a name and its offset first");
    z.standard_ = -offset;  // POSIX: west of UTC is +
    if (at == text.size()) return *out = z, true;
    if (!zoneName(text, &at)) return bad("the summer time's name");
    z.hasSummer_ = true;
    // Summer time is one hour ahead of standard time unless the rule gives its own offset:
    // "CET-1CEST" gives 3600 and 7200.
    z.summer_ = z.standard_ + 3600;
    if (at < text.size() && text[at] != ',') {
        if (!clockText(text, &at, &offset)) return bad("the summer time's offset");
        z.summer_ = -offset;
    }
    // Both changes are required once a summer name is given; there are no default dates. Each may
    // end in "/time", else Rule's 02:00 stays.
    for (Rule* r : {&z.start_, &z.end_}) {
        if (at >= text.size() || text[at] != ',' || at + 1 >= text.size() || text[at + 1] != 'M')
            return bad("the summer time's start and end as ,Mm.w.d");
        at += 2;
        int* fields[3] = {&r->month, &r->week, &r->day};
        for (int i = 0; i < 3; ++i) {
            // The dot is consumed by the test itself, so the digits start at the position after
            // it.
            if (i > 0 && (at >= text.size() || text[at++] != '.')) return bad("Mm.w.d");
            const size_t from = at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - from < 2) ++at;
            if (at == from) return bad("Mm.w.d");
            *fields[i] = std::stoi(text.substr(from, at - from));
        }
        if (r->month < 1 || r->month > 12 || r->week < 1 || r->week > 5 || r->day > 6) return bad("Mm.w.d out of range");
        if (at < text.size() && text[at] == '/') {
            ++at;
            if (!clockText(text, &at, &r->time)) return bad("the time of a change");
        }
    }
    if (at != text.size()) return bad("what follows the rule");
    return *out = z, true;
}

long TimeZone::offsetAt(std::time_t t) const {
    if (machine_) return records::UtcOffset(t);
    if (!hasSummer_) return standard_;
    // The rules are dated by the local year, so standard time is added first: at +01:00, 23:30 UTC
    // on 31 December 2026 already belongs to 2027.
    const int year = platform::utcFields(t + standard_).tm_year + 1900;
    // The instant (UTC) a rule's change comes in `year`, its time given in
    // the local time in force before it.
    auto change = [year](const Rule& r, long before) {
        const long first = daysOf(year, r.month, 1);
        const int firstDay = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
        // First the matching weekday on or after the 1st, then whole weeks. For M10.5.0 in 2026
        // the 1st is a Thursday, so this gives the 4th plus 28 days, which is 1 November; the loop
        // below takes it back to 25 October.
        long day = first + (r.day - firstDay + 7) % 7 + 7L * (r.week - 1);
        const long nextMonth = r.month == 12 ? daysOf(year + 1, 1, 1) : daysOf(year, r.month + 1, 1);
        while (day >= nextMonth) day -= 7;  // week 5: the last
        // The change time is local, so the offset in force before it is subtracted: 02:00 at
        // +01:00 and 03:00 at +02:00 are both 01:00 UTC.
        return static_cast<long long>(day) * 86400 + r.time - before;
    };
    const long long start = change(start_, standard_), end = change(end_, summer_);
    const long long now = static_cast<long long>(t);
    // Where summer starts late in the year and ends early in it, start is after end and summer is
    // the two outer parts of the year, not the middle.
    const bool summer = start < end ? now >= start && now < end : now >= start || now < end;
    return summer ? summer_ : standard_;
}

std::string UnitReportName(const records::Board& b) {
    std::string name = (b.serial.empty() ? std::string("board") : b.serial) + "_" + b.station + "_";
    // Without a record number the digits of the start time take its place, so
    // "2026-12-15T08:00:00" gives 20261215080000.
    if (b.id > 0) {
        name += std::to_string(b.id);
    } else {
        for (char c : b.started)
            if (std::isdigit(static_cast<unsigned char>(c))) name += c;
    }
    // Letters, digits, '-' and '.' stay; anything else (a path's separators,
    // a shell's or a system's special characters) becomes '_'.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
    // Only ASCII is expected to be left here, so cutting by bytes is enough. The digest is of the
    // full name, which keeps two long names with the same start apart; the result has 60 + 1 + 16
    // = 77 characters.
    if (name.size() > 120) name = name.substr(0, 60) + "_" + platform::Sha256(name).substr(0, 16);
    return name;
}

const char* UnitReportEnding(UnitFormat f) { return f == UnitFormat::Wsjf ? ".wsjf.json" : ".junit.xml"; }

std::string UnitReport(const records::Board& b, UnitFormat f, const UnitOptions& o) {
    return f == UnitFormat::Wsjf ? WsjfReport(b, o) : JUnitReport(b);
}

// The revision a report gives (the format requires one): the job's, else
// the one set for the plant, else the image's (the start of its SHA-256),
// else "0" for a board that was given no image.
static std::string revisionOf(const records::Board& b, const UnitOptions& o) {
    if (!b.jobRevision.empty()) return b.jobRevision;
    if (!o.revision.empty()) return o.revision;
    if (!b.imageSha256.empty()) return b.imageSha256.substr(0, 12);
    return "0";
}

std::string WsjfReport(const records::Board& b, const UnitOptions& o) {
    const char result = resultCode(b);
    // Ids run through the whole tree in the order of creation: 0 for the root, 1 for the first
    // bank, 2 for its first step.
    int nextId = 0;
    Json root = {{"id", nextId++},
                 {"group", "M"},
                 {"stepType", "SequenceCall"},
                 {"name", "MainSequence Callback"},
                 {"status", statusWord(result)},
                 {"totTime", b.durationMs / 1000.0},
                 {"seqCall",
                  {{"path", "vesk"}, {"name", fitText(b.job.empty() ? b.command : b.job)}, {"version", b.toolVersion}}},
                 {"steps", Json::array()}};
    Json* group = nullptr;
    unsigned groupBank = ~0u;
    for (const UnitStep& s : stepsOf(b)) {
        // A new group starts whenever the bank changes from one step to the next, so the order
        // from stepsOf is kept. The pointer leads into the steps array, which may move its
        // elements as it grows; it is therefore set anew right after each push_back.
        if (!group || groupBank != s.bank) {
            root["steps"].push_back({{"id", nextId++},
                                     {"group", "M"},
                                     {"stepType", "SequenceCall"},
                                     {"name", bankTitle(s.bank)},
                                     {"status", "P"},
                                     {"totTime", 0.0},
                                     {"steps", Json::array()}});
            group = &root["steps"].back();
            groupBank = s.bank;
        }
        Json step = {{"id", nextId++}, {"group", "M"}, {"stepType", "Action"}, {"name", s.name},
                     {"status", statusWord(s.status)}, {"totTime", s.seconds}};
        if (s.bank == kMacBank && !b.mac.empty())
            step["stringMeas"] = Json::array({{{"name", "MAC address"}, {"compOp", "LOG"}, {"status", "P"}, {"value", b.mac}}});
        // The details of the failure belong to this step alone, and its status is passed up to the
        // bank's group, which started as "P".
        if (s.status != 'P') {
            step["causedUUTFailure"] = true;
            step["errorMessage"] = b.failedStep.empty() ? b.result : b.failedStep;
            Json meas = Json::array();
            if (!b.sent.empty()) meas.push_back({{"name", "sent"}, {"compOp", "LOG"}, {"status", "P"}, {"value", jobs::escapeBytes(b.sent)}});
            // As in exchangeText, an empty answer to something that was sent is reported too. This
            // is the measurement marked "F"; the other two are there for comparison.
            if (!b.sent.empty() || !b.received.empty())
                meas.push_back({{"name", "received"}, {"compOp", "LOG"}, {"status", "F"}, {"value", jobs::escapeBytes(b.received)}});
            if (!b.expected.empty()) meas.push_back({{"name", "expected"}, {"compOp", "LOG"}, {"status", "P"}, {"value", b.expected}});
            if (!meas.empty()) step["stringMeas"] = meas;
            if (!b.hint.empty()) step["reportText"] = b.hint;
            (*group)["status"] = statusWord(s.status);
        }
        (*group)["totTime"] = (*group)["totTime"].get<double>() + s.seconds;
        (*group)["steps"].push_back(step);
    }
    Json misc = Json::array();
    // Empty values are left out, so the list holds just what the record knows.
    auto info = [&](const char* what, const std::string& text) {
        if (!text.empty()) misc.push_back({{"description", what}, {"text", fitText(text)}});
    };
    info("MAC address", b.mac);
    info("Image SHA-256", b.imageSha256);
    info("Image", b.imageName);
    // The test for an empty job is needed because the joined text, with " revision " in it, would
    // never be empty.
    info("Job", b.job.empty() ? "" : b.job + " revision " + b.jobRevision);
    info("Bank CRCs", b.bankCrcs);
    info("Record", b.station + " #" + std::to_string(b.id));
    info("Command", b.command);
    Json uut = {{"execTime", b.durationMs / 1000.0}, {"fixtureId", fitText(b.port)}};
    if (result != 'P') uut["errorMessage"] = b.failedStep.empty() ? b.result : b.failedStep;
    const Json report = {{"type", "T"},
                         {"id", reportId(b)},
                         {"pn", fitId(b.part.empty() ? b.imageName : b.part)},
                         {"sn", fitId(unitSerial(b))},
                         {"rev", fitId(revisionOf(b, o))},
                         {"processCode", o.processCode},
                         {"processName", fitText(o.processName)},
                         {"result", statusWord(result)},
                         {"machineName", fitText(b.station)},
                         {"location", fitText(b.port)},
                         {"purpose", "Programming"},
                         {"start", isoLocal(b.started, o.zone)},
                         {"startUTC", b.started},
                         {"root", root},
                         {"uut", uut},
                         {"miscInfos", misc}};
    // Bytes that are not valid UTF-8 are replaced; with the default handler dump would throw and
    // there would be no report.
    return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string JUnitReport(const records::Board& b) {
    const std::vector<UnitStep> steps = stepsOf(b);
    int failures = 0, errors = 0;
    double total = 0;
    for (const UnitStep& s : steps) {
        failures += s.status == 'F';
        errors += s.status == 'T';
        total += s.seconds;
    }
    char seconds[32];
    // The buffer is shared between calls, but each call returns its own string, so several can
    // stand in one expression.
    auto secondsText = [&](double v) {
        std::snprintf(seconds, sizeof seconds, "%.3f", v);
        return std::string(seconds);
    };
    // There is one suite, so the same counts serve the outer and the inner element. The time is
    // the record's duration, not the sum of the steps.
    const std::string counts = " tests=\"" + std::to_string(steps.size()) + "\" failures=\"" + std::to_string(failures) +
                               "\" errors=\"" + std::to_string(errors) + "\" skipped=\"0\" time=\"" +
                               secondsText(b.durationMs / 1000.0) + "\"";
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"vesk " + xml(b.command) + "\"" + counts + ">\n";
    x += "  <testsuite name=\"" + xml(unitSerial(b)) + "\"" + counts + " timestamp=\"" + xml(timestampOf(b.started)) +
         "\" hostname=\"" + xml(b.station) + "\">\n";
    x += "    <properties>\n";
    auto property = [&](const char* name, const std::string& value) {
        // A property without a value is omitted; the suite's name still identifies a board without
        // a serial through unitSerial.
        if (!value.empty()) x += "      <property name=\"" + std::string(name) + "\" value=\"" + xml(value) + "\"/>\n";
    };
    property("serial", b.serial);
    property("part", b.part);
    property("job", b.job);
    property("job_revision", b.jobRevision);
    property("station", b.station);
    property("port", b.port);
    property("result", b.result);
    property("mac", b.mac);
    property("image", b.imageName);
    property("image_sha256", b.imageSha256);
    property("bank_crcs", b.bankCrcs);
    property("record", std::to_string(b.id));
    x += "    </properties>\n";
    for (const UnitStep& s : steps) {
        x += "    <testcase classname=\"" + xml(bankTitle(s.bank)) + "\" name=\"" + xml(s.name) + "\" time=\"" +
             secondsText(s.seconds) + "\"";
        if (s.status == 'P') {
            x += "/>\n";
            continue;
        }
        // An interrupted step becomes an error and a failed one a failure, matching how the two
        // were counted above.
        const char* element = s.status == 'T' ? "error" : "failure";
        const std::string message = b.failedStep.empty() ? b.result : b.failedStep;
        x += ">\n      <" + std::string(element) + " message=\"" + xml(message) + "\" type=\"" + xml(b.result) + "\">" +
             xml(exchangeText(b)) + "</" + element + ">\n    </testcase>\n";
    }
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

}  // namespace report
