#include "cli/progress.h"

#include <cstdio>

#include "cli/output.h"

namespace cli {

std::string progressBar(long done, long total, int width) {
    int filled = total > 0 ? static_cast<int>(done * width / total) : width;
    filled = filled < 0 ? 0 : filled > width ? width : filled;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(static_cast<size_t>(width), ' ');
    return "[" + bar + "]";
}

std::string Progress::barText(int bank, long sent, long size, double seconds) {
    const std::string bar = progressBar(sent, size, 20);
    char text[160];
    const double rate = seconds > 0 ? sent / seconds : 0;
    if (rate > 0 && sent < size) {
        const long left = static_cast<long>((size - sent) / rate + 0.5);
        std::snprintf(text, sizeof text, "Bank %X %s %ld/%ld B  %.1f kB/s  %ld:%02ld left", bank,
                      bar.c_str(), sent, size, rate / 1000, left / 60, left % 60);
    } else {
        std::snprintf(text, sizeof text, "Bank %X %s %ld/%ld B  %.1f kB/s", bank, bar.c_str(), sent,
                      size, rate / 1000);
    }
    return text;
}

void Progress::start(int bank, long size) {
    bank_ = bank;
    size_ = size;
    sent_ = 0;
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
            err("\r" + barText(bank_, sent_, size_, secs) + "\x1b[K");
            lineOpen_ = true;
            break;
        case Style::Lines:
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
                          {"percent", percent}});
            }
            break;
        case Style::None: break;
    }
}

void Progress::end() {
    if (!open_) return;
    breakLine();
    open_ = false;
}

void Progress::breakLine() {
    if (!lineOpen_) return;
    err("\n");
    lineOpen_ = false;
}

}  // namespace cli
