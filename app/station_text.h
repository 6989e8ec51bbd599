// What the station view says and how it is laid out, the same in Qt and
// in Win32: a tile's lines and colours, the grid for a number of tiles,
// the shift's line and the next code's line. Colour is never the only
// signal: every look has its word.
#pragma once

#include <string>

#include "app/station_view.h"

namespace app {

enum class TileColour { Grey, Blue, Green, Red, Amber, Dark, White, Black };
struct Rgb {
    int r, g, b;
};
Rgb ColourOf(TileColour c);

struct TileText {
    std::string title;    // "sim#2"
    std::string word;     // "PASS"
    std::string detail;   // "failed at CRC check of bank 41"
    std::string board;    // "SN-0042  02:00:5E:10:00:07"
    std::string when;     // "last board 14:02:11"
    std::string warning;  // "3 failures in a row at CRC check: check the fixture"
    TileColour background = TileColour::Grey, ink = TileColour::White;
};
TileText TextOf(const Tile& t);

// Columns and rows for `tiles` tiles in an area `width` x `height`, the
// tiles as near a 16:10 shape as the count allows.
struct GridShape {
    int columns = 1, rows = 1;
};
GridShape GridFor(int tiles, int width, int height);

// "Passed 41  Failed 2  Total 43  First-pass yield 95.3 %  52/h  Target 41/500  Pool 1204 free".
std::string ShiftLine(const ShiftFigures& f);
// "NEXT CODE FOR: sim#2", or what the station waits for.
std::string NextLine(const StationFeed& feed);

}  // namespace app
