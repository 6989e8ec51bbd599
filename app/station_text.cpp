/*
 * Turns the station's state into the words, colours and grid a view draws, with no call into a
 * window toolkit. TextOf asks a Tile for its look and its lines, and names colours that ColourOf
 * turns into red, green and blue. GridFor picks the columns and rows from numbers alone. ShiftLine
 * and NextLine build the two lines that concern the whole station. Nothing here keeps state, so
 * the same input gives the same text.
 */
#include "app/station_text.h"

#include <cmath>
#include <cstdio>

namespace app {

Rgb ColourOf(TileColour c) {
    switch (c) {
        case TileColour::Grey: return {0x55, 0x5b, 0x66};
        case TileColour::Blue: return {0x1f, 0x5f, 0xbf};
        case TileColour::Green: return {0x1e, 0x8e, 0x3e};
        case TileColour::Red: return {0xc6, 0x28, 0x28};
        case TileColour::Amber: return {0xf2, 0xb1, 0x1b};
        case TileColour::Dark: return {0x33, 0x36, 0x3c};
        case TileColour::White: return {0xff, 0xff, 0xff};
        case TileColour::Black: return {0x10, 0x10, 0x10};
    }
    return {0, 0, 0};
}

// Only Amber changes the ink to black; the other looks keep the white ink that TileText starts
// with.
TileText TextOf(const Tile& t) {
    TileText x;
    x.title = t.model.label;
    x.word = t.word();
    x.detail = t.detail();
    switch (t.look()) {
        case TileLook::Idle: x.background = TileColour::Grey; break;
        case TileLook::Busy: x.background = TileColour::Blue; break;
        case TileLook::Pass: x.background = TileColour::Green; break;
        case TileLook::Fail: x.background = TileColour::Red; break;
        case TileLook::Attention:
            x.background = TileColour::Amber;
            x.ink = TileColour::Black;
            break;
        case TileLook::Stopped: x.background = TileColour::Dark; break;
    }
    // A finished board shows the address saved when it ended; otherwise the model's current one is
    // shown, which StationFeed::line clears as a new board starts.
    const bool shown = t.look() == TileLook::Pass || t.look() == TileLook::Fail;
    const std::string mac = shown ? t.lastMac : t.model.mac;
    x.board = t.serial;
    if (!mac.empty()) x.board += (x.board.empty() ? "" : "  ") + mac;
    if (!t.lastTime.empty()) x.when = "last board " + t.lastTime;
    x.warning = t.model.warning();
    return x;
}

// Tries each column count and keeps the best score; a tie keeps fewer columns. Four tiles in 1600
// x 1000 score 200 in one column, 800 as 2 x 2, about 435 in three columns and 200 in four, so 2 x
// 2 wins.
GridShape GridFor(int tiles, int width, int height) {
    GridShape best;
    if (tiles <= 1) return best;
    double bestScore = -1;
    for (int columns = 1; columns <= tiles; ++columns) {
        // Rounds up so that the last tiles get a row: 5 tiles in 2 columns need 3 rows.
        const int rows = (tiles + columns - 1) / columns;
        const double w = static_cast<double>(width) / columns, h = static_cast<double>(height) / rows;
        // The tile's size, less for a shape far from 16:10.
        const double shape = (w / h) / 1.6;
        const double score = std::min(w, h * 1.6) * (shape > 1 ? 1 / std::sqrt(shape) : std::sqrt(shape));
        if (score > bestScore) bestScore = score, best = {columns, rows};
    }
    return best;
}

std::string ShiftLine(const ShiftFigures& f) {
    char buf[64];
    std::string s = "Passed " + std::to_string(f.passed) + "   Failed " + std::to_string(f.failed) + "   Total " +
                    std::to_string(f.total);
    if (f.firstPassYield) {
        std::snprintf(buf, sizeof buf, "%.1f %%", *f.firstPassYield * 100);
        s += std::string("   First-pass yield ") + buf;
    }
    if (f.perHour) {
        std::snprintf(buf, sizeof buf, "%.0f", *f.perHour);
        s += std::string("   ") + buf + " an hour";
    }
    if (f.target > 0) s += "   Target " + std::to_string(f.passed) + " / " + std::to_string(f.target);
    // A negative count means that no port has reported a pool, so the line leaves it out.
    if (f.poolFree >= 0) s += "   Pool " + std::to_string(f.poolFree) + " free" + (f.poolLow ? " (LOW)" : "");
    return s;
}

std::string NextLine(const StationFeed& feed) {
    if (feed.nextPort() >= 0) return "NEXT CODE FOR: " + feed.tiles()[static_cast<size_t>(feed.nextPort())].model.label;
    // A station of one port takes its code with no routing of its own.
    if (feed.tiles().size() == 1) {
        const run::PortModel& m = feed.tiles().front().model;
        if (!m.ended && m.hasState && m.state.kind == run::StationState::Kind::Key) return "NEXT CODE FOR: " + m.label;
    }
    return "";
}

}  // namespace app
