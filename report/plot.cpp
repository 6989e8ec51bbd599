/*
 * Turns values into inline SVG figures, returned as strings of HTML, and sorts measurements into
 * labelled histogram bins. Both plots go the same way: find the largest value, round it up to an
 * axis top, draw the grid, then scale the values by plot height over axis top. SVG's y grows
 * downward, so heights are subtracted from the plot's bottom edge. RoundUp serves the axis tops
 * and the bin widths alike; titles, names and labels pass through Escaped on their way into the
 * markup. Nothing is kept between calls.
 */
#include "report/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace report {

const char* const kPassColour = "#2e7d32";
const char* const kFailColour = "#c62828";
// Draws the cumulative share in Bars. The first colour in Lines has the same value but is written
// out there separately.
const char* const kLineColour = "#1565c0";
const char* const kInterruptedColour = "#9e9e9e";

namespace {

std::string num(double v, int decimals = 1) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// A round top for an axis of counts (5 at least), and the divisions that
// give round steps (0.5 x 2 in 4, else 5).
double niceTop(double v) { return v <= 5 ? 5 : RoundUp(v); }
// The top must be above 0 for the logarithm. A top of 20 has mantissa 2 and gets 4 steps of 5; 50
// gets 5 steps of 10, and 100 gets 5 of 20. The comparison has a tolerance because pow and log10
// round.
int divisions(double top) {
    const double mantissa = top / std::pow(10.0, std::floor(std::log10(top)));
    return std::fabs(mantissa - 2) < 1e-9 ? 4 : 5;
}

std::string valueText(double v) { return num(v, v == std::floor(v) ? 0 : 1); }

}  // namespace

double RoundUp(double v) {
    // A logarithm needs a positive number; 1 still gives callers something they can divide by.
    if (v <= 0) return 1;
    // The power of ten at or below v: for 37 it is 10, so 10 and 20 are too small and 50 is
    // returned.
    const double p = std::pow(10.0, std::floor(std::log10(v)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= v * (1 - 1e-12)) return m * p;
    return 10 * p;
}

// Quotes are replaced too, so the result fits a quoted attribute as well as element text. Call it
// once per text: a second pass would turn "&lt;" into "&amp;lt;".
std::string Escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#39;"; break;
            default:
                // Without the cast, the bytes of UTF-8 characters would be negative where char is
                // signed, and would turn into spaces.
                if (static_cast<unsigned char>(c) < 0x20) o += ' ';
                else o += c;
        }
    }
    return o;
}

// The labels decide how many slots there are: a series with fewer values counts as 0 in the rest,
// and surplus values are not drawn. The cumulative share must not have more entries than there are
// labels.
std::string Bars(const BarPlot& p) {
    const size_t n = p.labels.size();
    // Room under the axis for the longest label, slanted.
    size_t longest = 0;
    for (const auto& l : p.labels) longest = std::max(longest, l.size());
    // Since H grows with the bottom margin, long labels don't squeeze the plot: it stays 172 high,
    // or 160 with notes. A longest label of 10 bytes gives a bottom of 24 + 31.92 = 55.92.
    const double W = 760, left = 50, right = p.cumulative.empty() ? 10 : 46, top = p.notes.empty() ? 28 : 40,
                 bottom = 24 + 5.6 * static_cast<double>(std::min<size_t>(longest, 40)) * 0.57, H = 200 + bottom;
    double most = 0;
    for (size_t i = 0; i < n; ++i) {
        double sum = 0;
        for (const auto& s : p.series) {
            const double v = i < s.values.size() ? s.values[i] : 0;
            // Stacked bars need room for their sum, bars side by side for the tallest one.
            sum = p.sideBySide ? std::max(sum, v) : sum + v;
        }
        most = std::max(most, sum);
    }
    const double yTop = p.top > 0 ? p.top : niceTop(most);
    const double plotW = W - left - right, plotH = H - top - bottom;
    const double slot = n ? plotW / static_cast<double>(n) : plotW;
    const std::string title = Escaped(p.title);
    std::string s = "<figure><svg viewBox=\"0 0 " + num(W, 0) + " " + num(H, 0) + "\" role=\"img\" aria-label=\"" + title +
                    "\"><text x=\"" + num(left, 0) + "\" y=\"16\" class=\"t\">" + title + "</text>";
    const int parts = divisions(yTop);
    for (int g = 0; g <= parts; ++g) {
        const double y = top + plotH - plotH * g / parts;
        s += "<line x1=\"" + num(left, 0) + "\" x2=\"" + num(W - right, 0) + "\" y1=\"" + num(y) + "\" y2=\"" + num(y) +
             "\" class=\"g\"/><text x=\"" + num(left - 4, 0) + "\" y=\"" + num(y + 4) + "\" class=\"a\">" +
             num(yTop * g / parts, 0) + Escaped(p.unit) + "</text>";
    }
    // Slanted labels 28 px apart at least, so that they never overlap.
    const size_t every = std::max<size_t>(1, static_cast<size_t>(std::ceil(static_cast<double>(n) * 28.0 / plotW)));
    // Bars fill the middle 80 % of a slot; two series side by side get 40 % each.
    const double width = p.sideBySide && !p.series.empty() ? slot * 0.8 / static_cast<double>(p.series.size()) : slot * 0.8;
    for (size_t i = 0; i < n; ++i) {
        const std::string& name = i < p.names.size() ? p.names[i] : p.labels[i];
        double base = 0;
        const double x0 = left + slot * static_cast<double>(i) + slot * 0.1;
        for (size_t k = 0; k < p.series.size(); ++k) {
            const Series& se = p.series[k];
            const double v = i < se.values.size() ? se.values[i] : 0;
            const double x = p.sideBySide ? x0 + width * static_cast<double>(k) : x0;
            if (v <= 0 && !p.sideBySide) continue;
            // Nothing, side by side, is a stub on the axis: a value, not a gap.
            const double h = v > 0 ? plotH * v / yTop : 2, y = top + plotH - plotH * base / yTop - h;
            // The y of a rect is its upper edge. With a top of 28, a plot 172 high and an axis to
            // 10, a stack of 4 and 3 gives heights 68.8 and 51.6, at y 131.2 and 79.6.
            s += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(width) + "\" height=\"" + num(h) +
                 "\" fill=\"" + se.colour + "\"><title>" + Escaped(name + ": " + se.name + " " + valueText(v) + p.unit) +
                 "</title></rect>";
            // Counted in the data's units, not pixels; it stays 0 side by side, so those bars all
            // stand on the axis.
            if (!p.sideBySide) base += v;
        }
        if (i < p.notes.size() && !p.notes[i].empty())
            s += "<text x=\"" + num(x0 + slot * 0.4) + "\" y=\"" + num(top - 4) + "\" class=\"l m\">" + Escaped(p.notes[i]) +
                 "</text>";
        // With a plot 700 wide, 25 bars keep every label and 50 bars every second one.
        if (i % every == 0) {
            // Slanted down to the left from under the bar's middle.
            const std::string lx = num(x0 + slot * 0.4 + 3), ly = num(top + plotH + 12);
            // The rotation names the text's own position as its centre; otherwise it would turn
            // about the drawing's origin and land elsewhere.
            s += "<text x=\"" + lx + "\" y=\"" + ly + "\" class=\"l e\" transform=\"rotate(-35 " + lx + " " + ly + ")\"><title>" +
                 Escaped(name) + "</title>" + Escaped(p.labels[i]) + "</text>";
        }
    }
    if (!p.cumulative.empty()) {
        // The share's own axis on the right, 0 to 100 %.
        for (int g = 0; g <= 4; ++g)
            s += "<text x=\"" + num(W - right + 4, 0) + "\" y=\"" + num(top + plotH - plotH * g / 4 + 4) +
                 "\" class=\"r\" fill=\"" + kLineColour + "\">" + std::to_string(25 * g) + " %</text>";
        std::string pts;
        for (size_t i = 0; i < p.cumulative.size(); ++i)
            pts += num(left + slot * (static_cast<double>(i) + 0.5)) + "," +
                   num(top + plotH - plotH * p.cumulative[i] / 100.0) + " ";
        s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + kLineColour + "\" stroke-width=\"2\"/>";
        // Drawn after the line so that the dots lie on top of it and take the hover.
        for (size_t i = 0; i < p.cumulative.size(); ++i)
            s += "<circle cx=\"" + num(left + slot * (static_cast<double>(i) + 0.5)) + "\" cy=\"" +
                 num(top + plotH - plotH * p.cumulative[i] / 100.0) + "\" r=\"3\" fill=\"" + kLineColour + "\"><title>" +
                 Escaped((i < p.names.size() ? p.names[i] : p.labels[i]) + ": " + num(p.cumulative[i]) + " % of failures so far") +
                 "</title></circle>";
    }
    s += "</svg><figcaption>";
    for (const auto& se : p.series)
        s += "<span class=\"k\" style=\"background:" + se.colour + "\"></span>" + Escaped(se.name) + " ";
    if (!p.cumulative.empty())
        s += "<span class=\"k\" style=\"background:" + std::string(kLineColour) + "\"></span>share of all failures so far (right axis)";
    return s + "</figcaption></figure>\n";
}

std::string Lines(const std::string& title, const std::vector<std::string>& days, const std::vector<Series>& series) {
    const double W = 760, H = 240, left = 50, right = 10, top = 28, bottom = 50;
    double most = 0;
    for (const auto& s : series)
        for (double v : s.values) most = std::max(most, v);
    const double yTop = niceTop(most), plotW = W - left - right, plotH = H - top - bottom;
    // Eight days make 7 gaps of 100 px; a single day has no gap and sits at the left edge.
    const double step = days.size() > 1 ? plotW / static_cast<double>(days.size() - 1) : 0;
    std::string s = "<figure><svg viewBox=\"0 0 760 240\" role=\"img\" aria-label=\"" + Escaped(title) +
                    "\"><text x=\"50\" y=\"16\" class=\"t\">" + Escaped(title) + "</text>";
    const int parts = divisions(yTop);
    for (int g = 0; g <= parts; ++g) {
        const double y = top + plotH - plotH * g / parts;
        s += "<line x1=\"50\" x2=\"750\" y1=\"" + num(y) + "\" y2=\"" + num(y) + "\" class=\"g\"/><text x=\"46\" y=\"" +
             num(y + 4) + "\" class=\"a\">" + num(yTop * g / parts, 0) + "</text>";
    }
    // At most 8 labels: 30 days give a stride of 4, so days 0, 4 and so on to 28.
    const size_t every = std::max<size_t>(1, days.size() / 8 + 1);
    for (size_t i = 0; i < days.size(); i += every)
        s += "<text x=\"" + num(left + step * static_cast<double>(i)) + "\" y=\"" + num(top + plotH + 16) +
             "\" class=\"l m\">" + Escaped(days[i]) + "</text>";
    // Taken by the series' index, here and in the legend below, so the two agree; the sixth series
    // starts again at the first colour.
    static const char* const colours[] = {"#1565c0", "#6a1b9a", "#ef6c00", "#00838f", "#5d4037"};
    for (size_t k = 0; k < series.size(); ++k) {
        std::string pts;
        for (size_t i = 0; i < series[k].values.size(); ++i)
            pts += num(left + step * static_cast<double>(i)) + "," + num(top + plotH - plotH * series[k].values[i] / yTop) + " ";
        s += "<polyline points=\"" + pts + "\" fill=\"none\" stroke=\"" + colours[k % 5] + "\" stroke-width=\"2\"><title>" +
             Escaped(series[k].name) + "</title></polyline>";
    }
    s += "</svg><figcaption>";
    for (size_t k = 0; k < series.size(); ++k)
        s += "<span class=\"k\" style=\"background:" + std::string(colours[k % 5]) + "\"></span>" + Escaped(series[k].name) + " ";
    return s + "</figcaption></figure>\n";
}

// Relies on the pairs of value and count being in ascending order, since the first and last are
// taken as the range. `most` must be at least 1, as the last bin's index is count - 1.
std::vector<Bin> Histogram(const Spread& values, const std::string& unit, size_t most) {
    std::vector<Bin> bins;
    if (values.empty()) return bins;
    const long long n = values.count;
    const double lo = values.values.front().first, hi = values.values.back().first;
    const double iqr = values.at((3 * n) / 4 < n ? (3 * n) / 4 : n - 1) - values.at(n / 4);
    double width = 2 * iqr / std::cbrt(static_cast<double>(n));
    // The quartiles coincide when the middle half of the values is equal; a tenth of the range
    // then stands in.
    if (width <= 0) width = (hi - lo) / 10;
    // If all values are equal the width is still 0 here, and the floor of 0.1 keeps the divisions
    // below defined.
    width = RoundUp(std::max(width, 0.1));
    // Starting on a multiple of the width gives round edges: 3.7 with a width of 2 starts at 2.
    const double start = std::floor(lo / width) * width;
    // A value on an edge belongs to the bin above it, hence the extra one: from 2 to 11 in steps
    // of 2 makes 5 bins.
    size_t count = static_cast<size_t>(std::floor((hi - start) / width)) + 1;
    const bool open = count > most;
    count = std::min(count, most);
    const int decimals = width >= 1 ? 0 : 1;
    for (size_t i = 0; i < count; ++i) {
        const double from = start + width * static_cast<double>(i);
        bins.push_back({open && i + 1 == count ? "\xE2\x89\xA5 " + num(from, decimals) + " " + unit
                                               : num(from, decimals) + "\xE2\x80\x93" + num(from + width, decimals) + " " + unit,
                        0});
    }
    // The cap sends whatever lies past the last edge into the open-ended bin, so no value is lost
    // from the counts.
    for (const auto& [v, many] : values.values)
        bins[std::min(count - 1, static_cast<size_t>(std::floor((v - start) / width)))].count += static_cast<double>(many);
    return bins;
}

std::vector<Bin> Histogram(const std::vector<double>& values, const std::string& unit, size_t most) {
    return Histogram(Spread::Of(values), unit, most);
}

}  // namespace report
