/*
 * Reads a job from TOML, checks it and joins it to a station's settings. ReadJob and ParseJob
 * differ only in where the text comes from; both pass the parsed table to jobOf, which sorts its
 * keys into the job's own fields and the settings it carries, then checks the whole. WithJob lays
 * those settings over a station's, and SerialMatches applies the job's pattern to a serial number.
 * Refusals return false with the reason in *why.
 */
#include "config/job_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>

#include "config/serial_number.h"
#include "config/suggest.h"
#include "config/toml_values.h"

namespace config {
namespace {

// The job's own keys, beside the settings it may hold.
const std::vector<std::string>& ownKeys() {
    static const std::vector<std::string> keys = {"name",  "revision",       "part",       "image",
                                                  "sha256", "serial-pattern", "cycle-limit"};
    return keys;
}

bool among(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// A node's text: a TOML string, or (for a revision) a whole number.
bool textOf(const toml::node& node, bool numberToo, std::string* out) {
    if (node.is_string()) {
        *out = *node.value<std::string>();
        return true;
    }
    // `revision = 3` gives "3"; `revision = 3.1` is a TOML float and is refused, so such a
    // revision has to be quoted.
    if (numberToo && node.is_integer()) {
        *out = std::to_string(*node.value<int64_t>());
        return true;
    }
    return false;
}

bool isName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

bool isSha256(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Printable text of one line: what a person reads in a list and a record.
bool isLine(const std::string& s) {
    // The length is counted in bytes. Bytes from 0x80 up pass, so UTF-8 text is accepted.
    return !s.empty() && s.size() <= 200 &&
           std::none_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

}  // namespace

// This list decides three things: which settings jobOf accepts from the settings file's keys,
// which names it suggests for a misspelt one, and which station values WithJob drops. A key added
// here must also be known to FindKey, or jobOf calls it unknown.
const std::vector<std::string>& JobSettingKeys() {
    static const std::vector<std::string> keys = {
        "baud",     "reset-line",    "reset-invert", "reset",   "reset-wait",     "no-run",
        "skip-unchanged", "mac-pool", "allow-any-mac", "reprogram", "retries", "retries-on-crc",
        "base",     "fill"};
    return keys;
}

namespace {

// A job from its TOML: `path` names it in messages (the file, or the
// released job) and the image is found from its folder.
bool jobOf(const toml::table& table, const std::string& path, JobFile* out, std::string* why) {
    // Filled apart and moved to *out at the very end, so a refused job leaves the caller's object
    // as it was.
    JobFile job;
    job.path = path;
    job.settings.path = path;
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        const std::string where = path + " line " + std::to_string(node.source().begin.line) + ": ";
        if (among(ownKeys(), name)) {
            std::string text;
            if (name == "cycle-limit") {
                // The type is tested first, because the value is only there to read for an
                // integer. 0 is refused since cycleLimit uses 0 for no limit, which a job gets by
                // leaving the key out.
                if (!node.is_integer() || *node.value<int64_t>() < 1) {
                    *why = where + "key \"cycle-limit\" takes a whole number of boards, 1 or more";
                    return false;
                }
                job.cycleLimit = *node.value<int64_t>();
                continue;
            }
            if (!textOf(node, name == "revision", &text)) {
                *why = where + "key \"" + name + "\" takes " + (name == "revision" ? "a number or a text" : "a text");
                return false;
            }
            // The last branch takes whatever is left of ownKeys, now only serial-pattern; a new
            // key of the job's own needs a branch before it or it would overwrite the pattern.
            if (name == "name") job.name = text;
            else if (name == "revision") job.revision = text;
            else if (name == "part") job.part = text;
            else if (name == "image") job.image = text;
            else if (name == "sha256") job.sha256 = text;
            else job.serialPattern = text;
            continue;
        }
        const Key* k = FindKey(name);
        // Tested before the unknown keys, so that a correctly spelt station setting is told where
        // it belongs instead of being called unknown.
        if (k && k->inFile && !among(JobSettingKeys(), name)) {
            *why = where + "key \"" + name + "\" is the station's to say, not the job's (it goes in the settings file or on the command line)";
            return false;
        }
        if (!k) {
            std::vector<std::string> names = ownKeys();
            names.insert(names.end(), JobSettingKeys().begin(), JobSettingKeys().end());
            const std::string best = Closest(name, names);
            *why = where + "unknown key \"" + name + "\"" + (best.empty() ? "" : " (did you mean " + best + "?)");
            return false;
        }
        Value v;
        // The line is kept with the value, so that a setting can still be traced to its place in
        // the job.
        v.line = static_cast<long>(node.source().begin.line);
        if (!TomlValue(node, k->type, &v.texts, &v.flag)) {
            *why = where + "key \"" + name + "\" takes " + TypeName(k->type);
            return false;
        }
        // Checked as its option checks it, wherever the job runs.
        const std::string what = where + "key \"" + name + "\":";
        for (const std::string& text : v.texts)
            if (!Check(*k, text, what, why)) return false;
        job.settings.values[name] = v;
    }
    auto missing = [&](const char* key) {
        *why = path + ": the job has no \"" + key + "\"";
        return false;
    };
    // Checked once all keys are read, since TOML allows them in any order. An empty text counts as
    // missing: `name = ""` is reported as no "name".
    if (job.name.empty()) return missing("name");
    if (job.revision.empty()) return missing("revision");
    if (job.part.empty()) return missing("part");
    if (job.image.empty()) return missing("image");
    if (job.sha256.empty()) return missing("sha256");
    if (!isName(job.name)) {
        *why = path + ": the job's name \"" + job.name + "\" is not one word of letters, digits, '.', '_' and '-' (64 at most)";
        return false;
    }
    if (!isLine(job.revision) || !isLine(job.part)) {
        *why = path + ": the revision and the part are one line of printable text each";
        return false;
    }
    if (!isSha256(job.sha256)) {
        *why = path + ": sha256 \"" + job.sha256 + "\" is not 64 hexadecimal digits (sha256sum prints them)";
        return false;
    }
    // Done after the check, so only hexadecimal digits are changed: "9F86..." and "9f86..." give
    // the same job.
    std::transform(job.sha256.begin(), job.sha256.end(), job.sha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The image goes with its job: named from the job file's folder, so that
    // the two move together; a path from elsewhere would be another PC's.
    const std::filesystem::path image = std::filesystem::u8path(job.image);
    // Three tests, because on Windows "C:fw.hex" has a root name and "\fw.hex" a root directory,
    // yet neither is absolute.
    if (image.is_absolute() || image.has_root_name() || image.has_root_directory()) {
        *why = path + ": image \"" + job.image + "\" is named from the root; a job names its image from its own folder";
        return false;
    }
    // Worked out from the text alone, without looking at the disk: for "jobs/a.toml", the image
    // "fw/a.hex" gives "jobs/fw/a.hex" and "../fw/a.hex" gives "fw/a.hex".
    job.imagePath = (std::filesystem::u8path(path).parent_path() / image).lexically_normal().u8string();
    if (!job.serialPattern.empty()) {
        try {
            // Compiled only to find a faulty pattern while the job is read; the job keeps the
            // text, and SerialMatches compiles it again.
            std::regex pattern(job.serialPattern, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            *why = path + ": serial-pattern \"" + job.serialPattern + "\" is not a regular expression (" + e.what() + ")";
            return false;
        }
    }
    *out = std::move(job);
    return true;
}

}  // namespace

bool ReadJob(const std::string& path, JobFile* out, std::string* why) {
    toml::table table;
    // A text that does not parse never reaches jobOf, so *why holds the reason of the step that
    // failed.
    return ReadTomlFile(path, &table, why) && jobOf(table, path, out, why);
}

bool ParseJob(const std::string& text, const std::string& origin, JobFile* out, std::string* why) {
    toml::table table;
    // origin takes the path's place, so it begins the messages and is also what imagePath is
    // worked out from.
    return ParseToml(text, origin, &table, why) && jobOf(table, origin, out, why);
}

Settings WithJob(const Settings& station, const JobFile& job, const std::string& origin) {
    Settings s = station;
    // Erased first, whether or not the job sets them: with `retries = 5` at the station and no
    // retries in the job, the result holds no retries and the default applies. The station's other
    // keys stay.
    for (const std::string& key : JobSettingKeys()) s.values.erase(key);
    for (const auto& [key, value] : job.settings.values) {
        Value v = value;
        // Set on a copy, so the job itself stays unchanged and can be joined to another station's
        // settings.
        v.origin = origin;
        s.values[key] = v;
    }
    return s;
}

bool SerialMatches(const std::string& pattern, const std::string& serial) {
    // std::regex matches by recursion, a level or more a character: a code
    // of thousands of characters would use up the stack. Nothing longer than
    // a serial number may be (nor anything else it may not be) is matched.
    if (!SerialRefusal(serial).empty()) return false;
    // Comes after the refusal above, so an empty pattern accepts every valid serial number, not
    // every text.
    if (pattern.empty()) return true;
    try {
        // The whole serial number has to match, with or without ^ and $: "[0-9]{6}" takes "123456"
        // but not "SN-123456".
        return std::regex_match(serial, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
        // A pattern given directly may not have been through jobOf, and matching itself can throw
        // this too; either way the serial number does not match.
        return false;
    }
}

bool SerialMatches(const JobFile& job, const std::string& serial) { return SerialMatches(job.serialPattern, serial); }

}  // namespace config
