#include "app/window_settings.h"

#include "app/window_records.h"
#include "config/settings.h"

namespace {
WindowSettings g_settings;
}  // namespace

const WindowSettings& CurrentWindowSettings() { return g_settings; }
const image::ReadOptions& WindowImageOptions() { return g_settings.image; }

bool LoadWindowSettings(std::string* why) {
    config::Settings file;
    if (!config::Load("", &file, why)) return false;
    // The environment wins over the file, as for the command line.
    const config::Resolved r = config::Resolve(file);
    WindowSettings w;
    const auto& port = r.get("port");
    if (!port.texts.empty()) w.port = port.texts.front();
    if (r.set("baud") && !r.integer("baud", &w.baud, why)) return false;
    std::string line, mode;
    if (!r.text("reset-line", &line, why) || !r.text("reset", &mode, why) ||
        !r.seconds("reset-wait", &w.wiring.manualWaitSeconds, why))
        return false;
    loader::ParseResetLine(line.empty() ? "dtr" : line, &w.wiring.line);
    loader::ParseResetMode(mode.empty() ? "pulse" : mode, &w.wiring.mode);
    w.wiring.inverted = r.flag("reset-invert");
    unsigned long long n = 0;
    if (r.set("base")) {
        if (!r.address("base", &n, why)) return false;
        w.image.base = n;
        w.image.baseGiven = true;
    }
    if (!r.address("fill", &n, why)) return false;
    w.image.fill = static_cast<unsigned char>(n);
    std::string db, station, pool, series;
    if (!r.text("db", &db, why) || !r.text("station", &station, why) || !r.text("mac-pool", &pool, why) ||
        !r.text("mac-series", &series, why))
        return false;
    if (!pool.empty() && !series.empty()) {
        *why = "a MAC address comes from a pool or a series file, not both (mac-pool and mac-series)";
        return false;
    }
    SetWindowDatabase(db, station);
    SetWindowMacSource(!pool.empty() ? run::MacSource::Pool(pool)
                       : !series.empty() ? run::MacSource::Series(series)
                                         : run::MacSource());
    if (!file.notice.empty()) *why = file.notice;
    g_settings = w;
    return file.notice.empty();
}
