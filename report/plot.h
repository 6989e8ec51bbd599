// Plots as inline SVG for the report's page: bars (stacked or side by side,
// with an optional cumulative share on an axis of its own) and lines over
// days. Every bar has its full name on hover; a bar of nothing shows as a
// stub, so that a port at 0 % is seen, not missed.
#pragma once

#include <string>
#include <vector>

#include "report/model.h"

namespace report {

struct Series {
    std::string name, colour;
    std::vector<double> values;
};

struct BarPlot {
    std::string title;
    std::vector<std::string> labels;  // under the bars (short)
    std::vector<std::string> names;   // on hover (full); the labels when empty
    std::vector<Series> series;
    std::string unit;                 // of the left axis ("%")
    double top = 0;                   // the left axis's top; 0: from the data
    bool sideBySide = false;          // the series' bars beside each other, not stacked
    std::vector<double> cumulative;   // a share in % drawn as a line on a right 0-100 % axis
    std::vector<std::string> notes;   // over each bar, its counts ("14/1")
};

std::string Bars(const BarPlot& p);
std::string Lines(const std::string& title, const std::vector<std::string>& days, const std::vector<Series>& series);

// Text made safe inside HTML.
std::string Escaped(const std::string& s);

// Bins for a histogram of sorted values: a round width from the data's
// spread (Freedman-Diaconis), at most `most` bins, the last open-ended when
// the values run further. Each bin's label and count.
struct Bin {
    std::string label;
    double count = 0;
};
std::vector<Bin> Histogram(const Spread& values, const std::string& unit, size_t most = 24);
std::vector<Bin> Histogram(const std::vector<double>& values, const std::string& unit, size_t most = 24);

// A round width for a step: 1, 2 or 5 times a power of ten, at least v.
double RoundUp(double v);

extern const char* const kPassColour;
extern const char* const kFailColour;
extern const char* const kLineColour;
extern const char* const kInterruptedColour;

}  // namespace report
