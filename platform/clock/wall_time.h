// The calendar time, for records and journals (the clock in clock.h is the
// monotonic one that pauses and time-outs use).
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace platform {

// A calendar time's fields in UTC, and back.
inline std::tm utcFields(std::time_t t) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    return utc;
}
inline std::time_t fromUtcFields(std::tm* t) {
#ifdef _WIN32
    return _mkgmtime(t);
#else
    return timegm(t);
#endif
}
// Local fields as a calendar time; a clock change's own hour resolved by the
// system (tm_isdst -1).
inline std::time_t fromLocalFields(std::tm t) {
    t.tm_isdst = -1;
    return std::mktime(&t);
}

// Now in UTC, ISO 8601: "2026-12-15T16:25:14Z", or with milliseconds
// "2026-12-15T16:25:14.042Z".
inline std::string utcNow(bool milliseconds = false) {
    using namespace std::chrono;
    const auto t = system_clock::now();
    const std::tm utc = utcFields(system_clock::to_time_t(t));
    char b[40];
    std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &utc);
    if (!milliseconds) return std::string(b) + "Z";
    const long ms = static_cast<long>(duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03ldZ", b, ms);
    return out;
}

// A calendar time's fields in this machine's time zone.
inline std::tm localFields(std::time_t t) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return local;
}

// The time of day here, to the millisecond: "14:03:07.250".
inline std::string localTimeOfDay() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::tm local = localFields(system_clock::to_time_t(now));
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ms);
    return b;
}

}  // namespace platform
