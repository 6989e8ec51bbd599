#include "app/station_text.h"

#include <algorithm>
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

Box TileBox(int tiles, int i, int width, int height) {
    const GridShape g = GridFor(tiles, width, height);
    const int gap = std::max(4, width / 200);
    const double w = (width - gap * (g.columns + 1)) / static_cast<double>(g.columns);
    const double h = (height - gap * (g.rows + 1)) / static_cast<double>(g.rows);
    const int col = i % g.columns, row = i / g.columns;
    return {gap + col * (w + gap), gap + row * (h + gap), w, h};
}

namespace {

size_t nextLetter(const std::string& s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

// `text` over lines no wider than `width`: broken between words, a word
// wider than a line between its letters.
std::vector<std::string> wrap(const std::string& text, double width, int px, bool bold, const Measure& measure) {
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        const size_t spaces = i;
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        const size_t end = std::min(text.find(' ', i), text.size());
        const std::string candidate = line.empty() ? text.substr(i, end - i) : line + text.substr(spaces, end - spaces);
        if (measure(candidate, px, bold) <= width) {
            line = candidate;
            i = end;
            continue;
        }
        if (!line.empty()) {
            lines.push_back(line);
            line.clear();
            continue;
        }
        // The word alone is wider than a line: as much of it as fits, at least a letter.
        size_t k = nextLetter(text, i);
        while (k < end && measure(text.substr(i, nextLetter(text, k) - i), px, bold) <= width) k = nextLetter(text, k);
        lines.push_back(text.substr(i, k - i));
        i = k;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string elide(std::string s, double width, int px, bool bold, const Measure& measure) {
    if (measure(s, px, bold) <= width) return s;
    while (!s.empty() && measure(s + "...", px, bold) > width) {
        size_t k = s.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        s.erase(k);
    }
    return s + "...";
}

}  // namespace

TileLayout LayOutTile(const TileText& text, bool next, std::optional<double> progress, const Box& tile,
                      const Measure& measure) {
    const double full = std::max(6.0, std::min(tile.h / 8.5, tile.w / 11));
    const double pad = full * 0.45;
    const double left = tile.x + pad, width = std::max(1.0, tile.w - 2 * pad);
    // A tile whose texts take more than its height has them all smaller,
    // down to 60 % of its own size.
    for (double scale = 1;; scale *= 0.9) {
        const double unit = full * scale;
        const bool last = scale < 0.6;
        TileLayout out;
        const double barHeight = unit * 0.5;
        const double bottom = tile.bottom() - pad * 0.6 - (progress ? barHeight + pad : 0);
        double y = tile.y + pad * 0.6;
        // One text: over up to `most` lines, shrunk to `least` of its size
        // before anything is cut.
        auto place = [&](const std::string& s, double size, bool bold, int most, double least, double lead, double x,
                         double w) {
            if (s.empty()) return 0.0;
            // Never under 8 pixels: smaller is not read.
            int px = std::max(8, static_cast<int>(size));
            const int smallest = std::min(px, std::max(8, static_cast<int>(px * least)));
            std::vector<std::string> lines = wrap(s, w, px, bold, measure);
            while (static_cast<int>(lines.size()) > most && px > smallest) {
                px = std::max(smallest, std::min(px - 1, px * 9 / 10));
                lines = wrap(s, w, px, bold, measure);
            }
            if (static_cast<int>(lines.size()) > most) {
                std::string rest = lines[static_cast<size_t>(most) - 1];
                for (size_t k = static_cast<size_t>(most); k < lines.size(); ++k) rest += " " + lines[k];
                lines.resize(static_cast<size_t>(most));
                lines.back() = elide(rest, w, px, bold, measure);
                out.cut = true;
            }
            const double h = px * lead;
            for (size_t k = 0; k < lines.size(); ++k)
                out.lines.push_back({Box{x, y + static_cast<double>(k) * h, w, h}, lines[k], px, bold, false});
            return static_cast<double>(lines.size()) * h;
        };
        // The title's row: the port's name, and NEXT at its right end.
        double titleWidth = width;
        if (next) {
            const int px = std::max(8, static_cast<int>(unit));
            const double badge = measure("NEXT", px, true);
            titleWidth = std::max(1.0, width - badge - pad);
            out.lines.push_back({Box{left + width - badge, y, badge, px * 1.2}, "NEXT", px, true, true});
        }
        y += std::max(next ? std::max(8.0, unit) * 1.2 : 0.0, place(text.title, unit, true, 2, 0.6, 1.2, left, titleWidth));
        y += place(text.word, unit * 1.9, true, 1, 0.4, 1.16, left, width);
        y += place(text.detail, unit * 0.85, false, 4, 2.0 / 3, 1.25, left, width);
        y += place(text.board, unit * 0.8, false, 2, 2.0 / 3, 1.3, left, width);
        y += place(text.when, unit * 0.8, false, 1, 2.0 / 3, 1.3, left, width);
        if (!text.warning.empty()) y += place("! " + text.warning, unit * 0.8, true, 2, 2.0 / 3, 1.3, left, width);
        if (y > bottom && !last) continue;
        if (y > bottom) {
            // Still too tall (a tiny tile): the lines below its end go.
            const auto below = [&](const TextLine& l) { return l.box.bottom() > bottom + 0.5; };
            out.cut = out.cut || std::any_of(out.lines.begin(), out.lines.end(), below);
            out.lines.erase(std::remove_if(out.lines.begin(), out.lines.end(), below), out.lines.end());
        }
        if (progress) out.bar = Box{left, tile.bottom() - pad - barHeight, width, barHeight};
        return out;
    }
}

std::string TileName(const TileText& text, bool next) {
    return text.title + ": " + text.word + (next ? ", next code" : "");
}

std::string TileDescription(const TileText& text) {
    std::string s;
    for (const std::string& l : {text.detail, text.board, text.when, text.warning})
        if (!l.empty()) s += (s.empty() ? "" : "; ") + l;
    return s;
}

std::string RefusalLine(const Refusal& r) {
    return r.time + "  " + (r.port.empty() ? "" : r.port + "  ") + (r.code.empty() ? "(Enter alone)" : r.code) +
           (r.lost ? "  LOST: " : "  REFUSED: ") + r.reason;
}

std::string RefusalsText(const StationFeed& feed, size_t most) {
    std::string s;
    size_t n = 0;
    for (const Refusal& r : feed.refusals()) {
        if (n++ == most) break;
        s += (s.empty() ? "" : "\n") + RefusalLine(r);
    }
    return s.empty() ? "none" : s;
}

std::vector<Figure> ShiftFiguresOf(const ShiftFigures& f) {
    char buf[64];
    std::vector<Figure> v = {{"Passed " + std::to_string(f.passed)},
                             {"Failed " + std::to_string(f.failed)},
                             {"Total " + std::to_string(f.total)}};
    if (f.firstPassYield) {
        std::snprintf(buf, sizeof buf, "%.1f %%", *f.firstPassYield * 100);
        v.push_back({std::string("First-pass yield ") + buf});
    }
    if (f.perHour) {
        std::snprintf(buf, sizeof buf, "%.0f", *f.perHour);
        v.push_back({std::string(buf) + " an hour"});
    }
    if (f.target > 0) v.push_back({"Target " + std::to_string(f.passed) + " / " + std::to_string(f.target)});
    if (f.poolFree >= 0)
        v.push_back({"Pool " + std::to_string(f.poolFree) + " free" + (f.poolLow ? " (LOW)" : ""), f.poolLow});
    return v;
}

std::string ShiftLine(const ShiftFigures& f) {
    std::string s;
    for (const Figure& x : ShiftFiguresOf(f)) s += (s.empty() ? "" : "   ") + x.text;
    return s;
}

std::string JobHeader(const StationFeed& feed) {
    return live::JobLine(feed.job());
}

std::string NextLine(const StationFeed& feed) {
    if (feed.isStopping()) return "";
    if (feed.nextPort() >= 0) return "NEXT CODE FOR: " + feed.tiles()[static_cast<size_t>(feed.nextPort())].model.label;
    // A station of one port takes its code with no routing of its own.
    if (feed.tiles().size() == 1) {
        const run::PortModel& m = feed.tiles().front().model;
        if (!m.ended && m.hasState && m.state.kind == run::StationState::Kind::Key) return "NEXT CODE FOR: " + m.label;
    }
    return "";
}

}  // namespace app
