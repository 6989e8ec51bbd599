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

    // The stream of `bank` (size bytes) begins.
    void start(int bank, long size);
    // `sent` bytes of the bank have gone out.
    void update(long sent);
    // Every byte of the bank has gone out.
    void complete() { update(size_); }
    // The bank's stream has ended (all of it sent, or stopped early).
    void end();
    // Before other text reaches the screen: a bar in progress is finished
    // with a line break so that the text starts on a line of its own.
    void breakLine();

    // The bar's text, as drawn (for tests): "Bank 41 [####  ] 2310/4464 B ...".
    static std::string barText(int bank, long sent, long size, double seconds);

private:
    Style style_;
    int bank_ = 0;
    long size_ = 0;
    long sent_ = 0;
    int lastTenth_ = -1;
    bool open_ = false;
    bool lineOpen_ = false;  // a bar is drawn and its line not yet ended
    std::chrono::steady_clock::time_point t0_;
};

}  // namespace cli
