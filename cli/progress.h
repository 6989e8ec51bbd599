// The byte stream's progress as the command line shows it: a bar per bank on
// a terminal, a line every 10 % in a pipe or log, JSON events with --json.
#pragma once

#include <chrono>
#include <string>

namespace cli {

// "[#####     ]": `done` of `total` as a bar of `width` marks.
std::string progressBar(long done, long total, int width);

class Progress {
public:
    enum class Style { Bar, Lines, Json, None };
    explicit Progress(Style style) : style_(style) {}

    // The stream of `bank` (size bytes) begins. With a bar, `returnColumn`
    // at or above 0 says a line of the log is open on the same terminal at
    // that column: the bar goes on the line below and, once done, is wiped
    // and the cursor put back, so the log's "OK" follows its text. In
    // lines (a pipe), `logLineOpen` says the log's last line is not ended:
    // the progress lines begin on a line of their own.
    void start(int bank, long size, int returnColumn = -1, bool logLineOpen = false);
    // `sent` bytes of the bank have gone out.
    void update(long sent);
    // Every byte of the bank has gone out.
    void complete() { update(size_); }
    // The bank's stream has ended (all of it sent, or stopped early).
    void end();
    // Before other text reaches the screen: a bar in progress is finished
    // with a line break so that the text starts on a line of its own.
    void breakLine();

    // The bar's text, as drawn, within `width` columns (0: no limit):
    // "Bank 41 [####  ] 2310/4464 B  12.3 kB/s  0:05 left", with the time
    // left, then the rate, then bar marks given up where it does not fit.
    static std::string barText(int bank, long sent, long size, double seconds, int width = 0);

private:
    Style style_;
    int bank_ = 0;
    long size_ = 0;
    long sent_ = 0;
    int lastTenth_ = -1;
    bool open_ = false;
    bool lineOpen_ = false;  // a bar is drawn and its line not yet ended
    int returnColumn_ = -1;
    int width_ = 0;           // the terminal's columns
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace cli
