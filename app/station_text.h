// What the station view says and how it is laid out, the same in Qt and
// in Win32: a tile's lines and colours, the grid for a number of tiles,
// the shift's line and the next code's line. Colour is never the only
// signal: every look has its word.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

struct Box {
    double x = 0, y = 0, w = 0, h = 0;
    double right() const { return x + w; }
    double bottom() const { return y + h; }
};
// Tile `i` of `tiles` in an area `width` x `height` (from its top left).
Box TileBox(int tiles, int i, int width, int height);

// One line of text on a tile: where, in what size, and its words.
struct TextLine {
    Box box;
    std::string text;
    int px = 8;  // the font's height in pixels
    bool bold = false, right = false;
};
// A tile's texts in its box: each wrapped over the lines it may take and
// shrunk within limits as far as it must; only what still does not fit
// (a tiny tile) is cut with "..." (`cut`), and the tile's description has
// it whole. The NEXT badge has the title's row's right end to itself.
struct TileLayout {
    std::vector<TextLine> lines;
    std::optional<Box> bar;  // the progress bar
    bool cut = false;
};
// How wide `text` is in the toolkit's tile font of `px` pixels.
using Measure = std::function<double(const std::string& text, int px, bool bold)>;
TileLayout LayOutTile(const TileText& text, bool next, std::optional<double> progress, const Box& tile,
                      const Measure& measure);

// A tile for a screen reader (its accessible name and description) and
// its tooltip: "sim#2: FAIL (next code)" and every line it shows, whole.
std::string TileName(const TileText& text, bool next);
std::string TileDescription(const TileText& text);

// "14:02:11  sim#2  SN-0002  LOST: the pool line3 is used up".
std::string RefusalLine(const Refusal& r);
// The refusals' panel: its heading and its lines, newest first.
std::string RefusalsText(const StationFeed& feed, size_t most);

// "Passed 41  Failed 2  Total 43  First-pass yield 95.3 %  52/h  Target 41/500  Pool 1204 free".
std::string ShiftLine(const ShiftFigures& f);
// The same figures one by one; `alert` for the one to show in red (a pool
// that runs low).
struct Figure {
    std::string text;
    bool alert = false;
};
std::vector<Figure> ShiftFiguresOf(const ShiftFigures& f);
// The header's line: "job BOARD-A rev 3, part 100-200, image
// board.hex (SHA-256 0123456789ab)", the image alone for a station without
// a released job; "" until the station names it.
std::string JobHeader(const StationFeed& feed);
// "NEXT CODE FOR: sim#2", or what the station waits for.
std::string NextLine(const StationFeed& feed);

}  // namespace app
