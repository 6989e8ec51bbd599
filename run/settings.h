// The settings that every front end takes for a board's job, resolved once
// from the command line, the environment and the settings file (in that
// order of precedence, by config::Resolve): the baud rate, how the board's
// reset is wired, how HEX and S-record images are placed, where the records
// go and which station this is, and where MAC addresses come from. The
// command line and the window both read them through here, so that a key
// is checked, and a rule between keys is kept, in one place.
#pragma once

#include <string>

#include "config/settings.h"
#include "image/image.h"
#include "loader/loader.h"
#include "run/plant.h"
#include "run/verdict.h"

namespace run {

struct BoardSettings {
    long baud = 0;
    bool baudSet = false;  // something other than the default gave it
    loader::ResetWiring wiring;
    image::ReadOptions image;
    std::string db, station;
    std::string macPool, macSeries;  // at most one of them
    bool skipUnchanged = false;      // a bank (or address) the board holds already is not written
    PlantLinks plant;                // unit reports, the MES asked and told
};

// Refused with why (and *key, when asked, the key that was refused). With
// seriesKey, the key "series" (mac's --series) names the series file too.
Verdict ResolveBoardSettings(const config::Resolved& r, bool seriesKey, BoardSettings* out, std::string* key = nullptr);

}  // namespace run
