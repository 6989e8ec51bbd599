/*
 * Shows how far a bank's byte stream has got, as a bar or lines on standard error or as JSON
 * events on standard output. start() resets the state for one bank and reports zero bytes,
 * update() reports from that state, and end() closes it; update() and end() do nothing while no
 * stream is open. lineOpen_ says whether a drawn bar still holds the line, and so whether end()
 * and breakLine() have anything to tidy.
 */
#include "cli/progress.h"

#include <cstdio>

#include "cli/output.h"
#include "jobs/job.h"
#include "platform/os/system.h"

namespace cli {

std::string progressBar(long done, long total, int width) {
    // 2310 of 4464 at width 20 gives 10 marks, rounded down. A total of 0 counts as full.
    int filled = total > 0 ? static_cast<int>(done * width / total) : width;
    // A negative count would turn into a huge size_t in the string below.
    filled = filled < 0 ? 0 : filled > width ? width : filled;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(static_cast<size_t>(width), ' ');
    return "[" + bar + "]";
}

std::string Progress::barText(int bank, long sent, long size, double seconds, int width) {
    const double rate = seconds > 0 ? sent / seconds : 0;
    char head[32], count[48], speed[32], left[32] = "";
    std::snprintf(head, sizeof head, "Bank %X ", bank);
    std::snprintf(count, sizeof count, " %ld/%ld B", sent, size);
    std::snprintf(speed, sizeof speed, "  %.1f kB/s", rate / 1000);
    if (rate > 0 && sent < size) {
        // The average rate since the start gives the time left, rounded to whole seconds: 2154
        // bytes at 430 B/s show "0:05".
        const long rest = static_cast<long>((size - sent) / rate + 0.5);
        std::snprintf(left, sizeof left, "  %ld:%02ld left", rest / 60, rest % 60);
    }
    const int kFullBar = 20, kLeastBar = 6;
    std::string tail = std::string(count) + speed + left;
    // The 2 is for the brackets. The last column must stay free, or the terminal may wrap and the
    // redraw would leave old bars behind.
    auto fits = [&](int bar) { return width <= 0 || static_cast<int>(std::string(head).size() + bar + 2 + tail.size()) < width; };
    if (!fits(kFullBar)) tail = std::string(count) + speed;
    if (!fits(kFullBar)) tail = count;
    int bar = kFullBar;
    while (bar > kLeastBar && !fits(bar)) --bar;
    std::string text = head + progressBar(sent, size, bar) + tail;
    if (width > 0 && static_cast<int>(text.size()) >= width) text.resize(static_cast<size_t>(width > 1 ? width - 1 : 1));
    return text;
}

void Progress::start(int bank, long size, int returnColumn, bool logLineOpen) {
    if (style_ == Style::Bar) {
        width_ = platform::terminalWidth(2);
        returnColumn_ = returnColumn;
        if (returnColumn_ >= 0) err("\n");  // the log's open line stays as it is
    }
    // In a pipe the progress lines stand on lines of their own, never on
    // the end of the log's open line ("Transmit Data ...").
    if (style_ == Style::Lines && logLineOpen) err("\n");
    bank_ = bank;
    size_ = size;
    sent_ = 0;
    // No tenth equals -1, so the report at 0 % is made too.
    lastTenth_ = -1;
    t0_ = std::chrono::steady_clock::now();
    open_ = true;
    update(0);
}

void Progress::update(long sent) {
    if (!open_) return;
    sent_ = sent < size_ ? sent : size_;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    const int percent = size_ > 0 ? static_cast<int>(sent_ * 100 / size_) : 100;
    char bank[8];
    std::snprintf(bank, sizeof bank, "%X", static_cast<unsigned>(bank_));
    switch (style_) {
        case Style::Bar:
            err("\r" + barText(bank_, sent_, size_, secs, width_) + "\x1b[K");
            lineOpen_ = true;
            break;
        case Style::Lines:
            // A jump from 19 % to 42 % prints one line, not one for each tenth passed.
            if (percent / 10 != lastTenth_) {
                lastTenth_ = percent / 10;
                err("Bank " + std::string(bank) + ": " + std::to_string(percent) + "% (" +
                    std::to_string(sent_) + "/" + std::to_string(size_) + " B)\n");
            }
            break;
        case Style::Json:
            if (percent / 10 != lastTenth_ || sent_ == size_) {
                lastTenth_ = percent / 10;
                jsonLine({{"event", "progress"}, {"bank", bank_}, {"bytes", sent_}, {"size", size_},
                          {"percent", percent}, {"bank_name", jobs::BankName(bank_)}});
            }
            break;
        case Style::None: break;
    }
}

void Progress::end() {
    if (!open_) return;
    if (lineOpen_ && returnColumn_ >= 0) {
        // The bar wiped; the cursor back at the end of the log's line.
        std::string back = "\r\x1b[K\x1b[1A";
        // Terminals take a move by 0 columns as 1, so column 0 sends none.
        if (returnColumn_ > 0) back += "\x1b[" + std::to_string(returnColumn_) + "C";
        err(back);
        lineOpen_ = false;
    }
    // After the wipe above lineOpen_ is false and this adds no line break.
    breakLine();
    open_ = false;
}

void Progress::breakLine() {
    if (!lineOpen_) return;
    err("\n");
    lineOpen_ = false;
}

}  // namespace cli
