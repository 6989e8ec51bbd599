#include "records/step_times.h"

#include <cstdio>
#include <cstdlib>

namespace records {

const char* StepTimes::KindName(Kind kind) {
    static const char* const names[kKinds] = {"reset", "erase", "write", "crc"};
    return names[kind];
}

void StepTimes::add(unsigned bank, Kind kind, long long ms) {
    for (Bank& b : banks)
        if (b.bank == bank) return void(b.ms[kind] += ms);
    Bank b;
    b.bank = bank;
    b.ms[kind] = ms;
    banks.push_back(b);
}

std::string StepTimes::text() const {
    std::string t;
    char hex[8];
    for (const Bank& b : banks) {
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
    if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::atoll(s.c_str());
    return true;
}

}  // namespace

bool StepTimes::Parse(const std::string& text, StepTimes* out) {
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
        if (from <= rest.size()) return false;  // more fields than kinds
        t.banks.push_back(parsed);
    }
    *out = t;
    return true;
}

}  // namespace records
