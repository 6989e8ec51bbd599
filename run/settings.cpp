/*
 * Reads a board's settings key by key into a local BoardSettings and stops at the first key that
 * cannot be read or breaks a rule. Keys that depend on others come after them: the reset wait is
 * judged once the reset mode is known, and the address source once pool and series are both read.
 * The result is copied to the caller only after the last check, so a refusal leaves the caller's
 * settings as they were.
 */
#include "run/settings.h"

#include "report/unit_report.h"

namespace run {

Verdict ResolveBoardSettings(const config::Resolved& r, bool seriesKey, BoardSettings* out, std::string* key) {
    BoardSettings s;
    std::string reason;
    std::string* why = &reason;
    // Captures by reference, so the verdict carries whatever reason holds at the call: a rule of
    // this function writes *why first, then calls refuse.
    auto refuse = [&](const char* k) {
        if (key) *key = k;
        return Verdict::Refused(reason);
    };
    if (!r.integer("baud", &s.baud, why)) return refuse("baud");
    s.baudSet = r.set("baud");
    std::string line, mode;
    if (!r.text("reset-line", &line, why)) return refuse("reset-line");
    if (!loader::ParseResetLine(line.empty() ? "dtr" : line, &s.wiring.line)) {
        *why = "reset-line takes dtr or rts, not \"" + line + "\"";
        return refuse("reset-line");
    }
    s.wiring.inverted = r.flag("reset-invert");
    s.skipUnchanged = r.flag("skip-unchanged");
    if (!r.text("reset", &mode, why)) return refuse("reset");
    if (!loader::ParseResetMode(mode.empty() ? "pulse" : mode, &s.wiring.mode)) {
        *why = "reset takes pulse, manual or none, not \"" + mode + "\"";
        return refuse("reset");
    }
    if (!r.seconds("reset-wait", &s.wiring.manualWaitSeconds, why)) return refuse("reset-wait");
    // The banner wait after a button press: with any other reset it would
    // be ignored without a word, and a slow loader needs reply-wait instead.
    if (r.get("reset-wait").source == "command line" && s.wiring.mode != loader::ResetWiring::Mode::Manual) {
        *why = "--reset-wait is the wait for the banner after a press of the reset button (--reset manual); for "
               "a slow loader's replies use --reply-wait SECONDS";
        return refuse("reset-wait");
    }
    if (!r.seconds("reply-wait", &s.wiring.replyWaitSeconds, why)) return refuse("reply-wait");
    unsigned long long n = 0;
    // Read only when set, so that baseGiven can tell a base of 0 that was asked for from no base
    // at all.
    if (r.set("base")) {
        if (!r.address("base", &n, why)) return refuse("base");
        s.image.base = n;
        s.image.baseGiven = true;
    }
    if (!r.address("fill", &n, why)) return refuse("fill");
    s.image.fill = static_cast<unsigned char>(n);
    for (const auto& [k, to] : {std::pair<const char*, std::string*>{"db", &s.db}, {"station", &s.station},
                                {"mac-pool", &s.macPool}, {"mac-series", &s.macSeries}})
        if (!r.text(k, to, why)) return refuse(k);
    // mac takes its series file as --series.
    std::string series;
    if (seriesKey && !r.text("series", &series, why)) return refuse("series");
    // mac-series wins over series, which only fills its gap. This comes before the pool check, so
    // that a pool together with --series is refused as well.
    if (s.macSeries.empty()) s.macSeries = series;
    if (!s.macPool.empty() && !s.macSeries.empty()) {
        *why = "a MAC address comes from a pool or a series file, not both (mac-pool and mac-series)";
        return refuse("mac-pool");
    }
    for (const auto& [k, to] : {std::pair<const char*, std::string*>{"unit-reports", &s.plant.unitReports},
                                {"unit-format", &s.plant.unitFormat}, {"ask", &s.plant.ask}, {"tell", &s.plant.tell}})
        if (!r.text(k, to, why)) return refuse(k);
    if (s.plant.unitFormat.empty()) s.plant.unitFormat = "wsjf";
    for (const auto& [k, to] : {std::pair<const char*, std::string*>{"unit-process-name", &s.plant.processName},
                                {"unit-revision", &s.plant.revision}, {"unit-time-zone", &s.plant.timeZone}})
        if (!r.text(k, to, why)) return refuse(k);
    if (s.plant.processName.empty()) s.plant.processName = "Programming";
    if (!r.integer("unit-process-code", &s.plant.processCode, why)) return refuse("unit-process-code");
    // Parsed only to be checked: zone is dropped and the plant keeps the text.
    if (report::TimeZone zone; !report::TimeZone::Parse(s.plant.timeZone, &zone, why)) return refuse("unit-time-zone");
    if (!r.seconds("mes-timeout", &s.plant.timeout, why)) return refuse("mes-timeout");
    // A command that cannot be split into words is refused now, not at the first board.
    for (const auto& [k, command] : {std::pair<const char*, std::string>{"ask", s.plant.ask}, {"tell", s.plant.tell}}) {
        // The words are thrown away; only whether the command splits matters here.
        std::vector<std::string> words;
        if (!command.empty() && !CommandWords(command, &words, why)) {
            const std::string& what = r.get(k).what;
            *why = what + (!what.empty() && what.back() == ':' ? " " : ": ") + *why;
            return refuse(k);
        }
    }
    *out = s;
    return Verdict::Ok();
}

}  // namespace run
