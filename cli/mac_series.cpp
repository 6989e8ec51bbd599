/*
 * Hands out addresses from a series file, one per call, and logs what became of them. Taking one
 * holds the lock across reading, parsing, comparing and rewriting, so two callers cannot read the
 * same next address. The caller's address is set only after the advanced file is written; a
 * failure before that leaves it untouched. The journal is a separate append that does not change
 * the series.
 */
#include "cli/mac_series.h"

#include <ctime>
#include <sstream>

#include "platform/os/files.h"

namespace cli {
namespace {

uint64_t toNumber(const Mac& m) {
    // The first byte ends up highest, so number order is address order and adding one carries:
    // 02:00:5E:10:00:FF is followed by 02:00:5E:10:01:00.
    uint64_t v = 0;
    for (uint8_t b : m) v = (v << 8) | b;
    return v;
}

Mac fromNumber(uint64_t v) {
    Mac m{};
    for (int i = 5; i >= 0; --i) {
        m[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return m;
}

}  // namespace

bool parseSeries(const std::string& text, Mac* next, Mac* last, std::string* why) {
    std::istringstream in(text);
    std::string line;
    bool haveNext = false, haveLast = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, value, extra;
        words >> key >> value;
        if (words >> extra || (key != "next" && key != "last")) {
            *why = "a series line is \"next ADDRESS\" or \"last ADDRESS\", not \"" + line + "\"";
            return false;
        }
        // A key without a value leaves this empty, which parseMac refuses by its length. A
        // repeated key is accepted, and the later line wins.
        auto mac = parseMac(value);
        if (!mac) {
            *why = "\"" + value + "\" is not a MAC address";
            return false;
        }
        (key == "next" ? *next : *last) = *mac;
        (key == "next" ? haveNext : haveLast) = true;
    }
    if (!haveNext || !haveLast) {
        *why = "a series needs a \"next\" line and a \"last\" line";
        return false;
    }
    return true;
}

bool takeFromSeries(const std::string& path, Mac* mac, std::string* why) {
    // The lock is a file of its own, because the series file is replaced on each take.
    platform::FileLock lock(path + ".lock");
    if (!lock.held()) {
        *why = lock.error();
        return false;
    }
    std::string text;
    if (!platform::readSmallFile(path, 4096, &text, why)) return false;
    Mac next{}, last{};
    if (!parseSeries(text, &next, &last, why)) {
        *why = path + ": " + *why;
        return false;
    }
    const uint64_t v = toNumber(next), end = toNumber(last);
    // Both ends belong to the range: a next equal to last is still given out.
    if (v > end) {
        *why = "the series " + path + " is used up (next " + formatMac(next) + ", last " + formatMac(last) + ")";
        return false;
    }
    // The advanced series reaches the disk before the address is handed out.
    const std::string advanced = "next " + formatMac(fromNumber(v + 1)) + "\nlast " + formatMac(last) + "\n";
    if (!platform::replaceFileDurably(path, advanced, why)) return false;
    *mac = next;
    return true;
}

bool journalSeries(const std::string& path, const std::string& port, const Mac& mac,
                   const std::string& result, std::string* why) {
    char when[32];
    std::time_t now = std::time(nullptr);
    std::tm utc = *std::gmtime(&now);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const std::string line = std::string(when) + " " + port + " " + formatMac(mac) + " " + result + "\n";
    return platform::appendDurably(path + ".journal", line, why);
}

}  // namespace cli
