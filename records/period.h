// Times as people give and read them: a period's bounds in this machine's
// local time ("today", "yesterday", "8h", "7d", "2026-12-15",
// "2026-12-15 08:00"; a trailing Z for UTC), turned into the records' UTC
// text, and the records' UTC times shown in local time with the offset.
#pragma once

#include <ctime>
#include <string>

namespace records {

// `text` as a calendar time; `now` for the relative forms. False with why.
bool ParseWhen(const std::string& text, std::time_t now, std::time_t* out, std::string* why);
// "2026-12-15T08:00:00" (UTC): the records' own form, to compare with.
std::string UtcText(std::time_t t);
// A record's UTC time ("2026-12-15T12:00:00.123Z") as a calendar time.
bool ParseUtc(const std::string& text, std::time_t* out);
// "2026-12-15 09:00:00 +01:00" (local time and its offset from UTC).
std::string LocalText(std::time_t t, bool seconds = true);
// A record's UTC time as LocalText shows it (the text as it is when it does
// not read as one).
std::string LocalOfUtc(const std::string& utc);
// "2026-12-15" (the local day), and the local day's start.
std::string LocalDay(std::time_t t);
std::time_t LocalMidnight(std::time_t t, int daysLater = 0);
// The local offset from UTC at t, in seconds.
long UtcOffset(std::time_t t);

}  // namespace records
