#include "records/period.h"

#include "platform/clock/wall_time.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace records {
namespace {

// "YYYY-MM-DD[ T]HH:MM[:SS]", each field checked; false for another shape.
bool dateAndTime(const std::string& s, std::tm* t, bool* utc) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    std::string rest = s;
    *utc = !rest.empty() && (rest.back() == 'Z' || rest.back() == 'z');
    if (*utc) rest.pop_back();
    for (char c : rest)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != ':' && c != ' ' && c != 'T') return false;
    char tail = 0;
    int n = 0;
    if (rest.size() == 10) {
        n = std::sscanf(rest.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail);
        if (n != 3) return false;
    } else if (rest.size() == 16 || rest.size() == 19) {
        const char sep = rest[10];
        if (sep != ' ' && sep != 'T') return false;
        n = rest.size() == 16 ? std::sscanf(rest.c_str() + 11, "%2d:%2d%c", &h, &mi, &tail)
                              : std::sscanf(rest.c_str() + 11, "%2d:%2d:%2d%c", &h, &mi, &se, &tail);
        if (n != (rest.size() == 16 ? 2 : 3) || std::sscanf(rest.c_str(), "%4d-%2d-%2d", &y, &mo, &d) != 3) return false;
    } else {
        return false;
    }
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || h > 23 || mi > 59 || se > 59) return false;
    *t = std::tm{};
    t->tm_year = y - 1900, t->tm_mon = mo - 1, t->tm_mday = d, t->tm_hour = h, t->tm_min = mi, t->tm_sec = se;
    return true;
}

}  // namespace

long UtcOffset(std::time_t t) {
    std::tm local = platform::localFields(t);
    return static_cast<long>(platform::fromUtcFields(&local) - t);
}

std::time_t LocalMidnight(std::time_t t, int daysLater) {
    std::tm local = platform::localFields(t);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += daysLater;
    return platform::fromLocalFields(local);
}

bool ParseWhen(const std::string& text, std::time_t now, std::time_t* out, std::string* why) {
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    if (s == "now") return *out = now, true;
    if (s == "today") return *out = LocalMidnight(now), true;
    if (s == "yesterday") return *out = LocalMidnight(now, -1), true;
    // 8h, 30m, 7d: that long before now.
    if (s.size() >= 2 && std::string("hmd").find(s.back()) != std::string::npos) {
        const std::string digits = s.substr(0, s.size() - 1);
        bool all = !digits.empty() && digits.size() <= 6;
        for (char c : digits) all = all && std::isdigit(static_cast<unsigned char>(c));
        if (all) {
            const long n = std::atol(digits.c_str());
            const long unit = s.back() == 'h' ? 3600 : s.back() == 'm' ? 60 : 86400;
            *out = now - static_cast<std::time_t>(n) * unit;
            return true;
        }
    }
    std::tm t{};
    bool utc = false;
    if (dateAndTime(s, &t, &utc)) {
        *out = utc ? platform::fromUtcFields(&t) : platform::fromLocalFields(t);
        return true;
    }
    *why = "\"" + text + "\" is not a time: give today, yesterday, 8h, 7d, 2026-12-15 or 2026-12-15 08:00 "
           "(local time; a Z at the end for UTC)";
    return false;
}

std::string UtcText(std::time_t t) {
    const std::tm u = platform::utcFields(t);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &u);
    return b;
}

bool ParseUtc(const std::string& text, std::time_t* out) {
    // "YYYY-MM-DDTHH:MM:SS...": read by hand (a report reads 100 000 of them).
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return false;
    auto field = [&](size_t at, size_t n, int* v) {
        *v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            *v = *v * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, m, d, h, mi, se;
    if (!field(0, 4, &y) || !field(5, 2, &m) || !field(8, 2, &d) || !field(11, 2, &h) || !field(14, 2, &mi) ||
        !field(17, 2, &se) || m < 1 || m > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    // Days from 1970-01-01 of a civil date (the proleptic Gregorian calendar).
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153L * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = era * 146097 + doe - 719468;
    *out = static_cast<std::time_t>(days) * 86400 + h * 3600 + mi * 60 + se;
    return true;
}

std::string LocalText(std::time_t t, bool seconds) {
    const std::tm l = platform::localFields(t);
    char b[40];
    std::strftime(b, sizeof b, seconds ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M", &l);
    const long off = UtcOffset(t);
    const int minutes = static_cast<int>(std::labs(off) / 60 % (24 * 60));  // an offset is less than a day
    char z[16];
    std::snprintf(z, sizeof z, " %c%02d:%02d", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(b) + z;
}

std::string LocalDay(std::time_t t) {
    const std::tm l = platform::localFields(t);
    char b[16];
    std::strftime(b, sizeof b, "%Y-%m-%d", &l);
    return b;
}

std::string LocalOfUtc(const std::string& utc) {
    std::time_t t = 0;
    return ParseUtc(utc, &t) ? LocalText(t) : utc;
}

}  // namespace records
