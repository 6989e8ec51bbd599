/*
 * Keeps the milliseconds of a board's programming by bank and kind of step, and turns them into
 * the one-line text a record stores and back. Job steps are first reduced to four kinds, then
 * summed under their bank. Writer and reader share the kinds' names and order, so a change to
 * either makes texts already stored unreadable.
 */
#include "records/step_times.h"

#include <cstdio>
#include <cstdlib>

namespace records {

// The names stand in the order of the enum, whose value is the index; kKinds itself is out of
// range.
const char* StepTimes::KindName(Kind kind) {
    static const char* const names[kKinds] = {"reset", "erase", "write", "crc"};
    return names[kind];
}

StepTimes::Kind StepTimes::KindOf(jobs::Step step) {
    using S = jobs::Step;
    switch (step) {
        case S::Erase: return Erase;
        case S::Select:
        case S::BinaryLoad:
        case S::Transfer:
        case S::SecondSelect: return Write;
        case S::CrcCheck:
        case S::VerifySelect:
        case S::VerifyCrc: return Crc;
        default: return Reset;
    }
}

// Splits at " of bank ": "CRC check of bank 41" gives the step "CRC check" and bank 0x41, as the
// number is hexadecimal. Without that part the whole text is the step and the bank is 0.
bool StepTimes::KindOfWhere(const std::string& where, Kind* kind, unsigned* bank) {
    const std::string of = " of bank ";
    const size_t at = where.find(of);
    const std::string name = where.substr(0, at);
    *bank = 0;
    if (at != std::string::npos) {
        char* end = nullptr;
        const std::string hex = where.substr(at + of.size());
        *bank = static_cast<unsigned>(std::strtoul(hex.c_str(), &end, 16));
        if (hex.empty() || *end != '\0') return false;
    }
    for (int s = static_cast<int>(jobs::Step::InitialReset); s <= static_cast<int>(jobs::Step::Banner); ++s)
        if (name == jobs::StepName(static_cast<jobs::Step>(s))) return *kind = KindOf(static_cast<jobs::Step>(s)), true;
    return false;
}

void StepTimes::add(unsigned bank, Kind kind, long long ms) {
    for (Bank& b : banks)
        if (b.bank == bank) return void(b.ms[kind] += ms);
    // A new bank goes to the end, so text() lists the banks in the order they were first added.
    Bank b;
    b.bank = bank;
    b.ms[kind] = ms;
    banks.push_back(b);
}

std::string StepTimes::text() const {
    std::string t;
    char hex[8];
    for (const Bank& b : banks) {
        // Exactly two digits, because Parse expects the colon at the third character.
        std::snprintf(hex, sizeof hex, "%02X", b.bank & 0xFF);
        t += std::string(t.empty() ? "" : " ") + hex + ":";
        for (int k = 0; k < kKinds; ++k)
            t += std::string(k ? "," : "") + KindName(static_cast<Kind>(k)) + "=" + std::to_string(b.ms[k]);
    }
    if (macMs >= 0) t += std::string(t.empty() ? "" : " ") + "45:mac=" + std::to_string(macMs);
    return t;
}

namespace {

bool number(const std::string& s, long long* out) {
    // Twelve digits at most, which a long long holds with room to spare; a sign is refused, so no
    // negative time gets in.
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::atoll(s.c_str());
    return true;
}

}  // namespace

bool StepTimes::Parse(const std::string& text, StepTimes* out) {
    // Filled apart from *out, which so stays as it was when a part is refused. An empty text gives
    // empty times and true.
    StepTimes t;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        at = end + 1;
        const size_t colon = part.find(':');
        if (colon != 2) return false;
        const std::string bank = part.substr(0, 2), rest = part.substr(3);
        // Bank 45 may also appear with the four kinds like any other bank; "mac=" is what tells
        // the address's write apart.
        if (bank == "45" && rest.compare(0, 4, "mac=") == 0) {
            if (!number(rest.substr(4), &t.macMs)) return false;
            continue;
        }
        char* stop = nullptr;
        const unsigned long b = std::strtoul(bank.c_str(), &stop, 16);
        if (*stop != '\0') return false;
        Bank parsed;
        parsed.bank = static_cast<unsigned>(b);
        size_t from = 0;
        for (int k = 0; k < kKinds; ++k) {
            size_t comma = rest.find(',', from);
            if (comma == std::string::npos) comma = rest.size();
            const std::string field = rest.substr(from, comma - from);
            const std::string name = std::string(KindName(static_cast<Kind>(k))) + "=";
            if (field.compare(0, name.size(), name) != 0 || !number(field.substr(name.size()), &parsed.ms[k])) return false;
            from = comma + 1;
        }
        // After the last field `from` lies one past the end. In "reset=1,erase=2,write=3,crc=4",
        // 29 characters, it is 30; a trailing comma makes the length 30 too, and the text is
        // refused.
        if (from <= rest.size()) return false;  // more fields than kinds
        t.banks.push_back(parsed);
    }
    *out = t;
    return true;
}

}  // namespace records
