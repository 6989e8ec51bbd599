/*
 * Turns the state of the runner's ports into text and returns it; nothing here prints or changes a
 * port. portLine() gives the line redrawn while a port works, changeLine() the text for a single
 * change, and the two summaries the tables at the end. The first two tell a station from a plain
 * job by the port's station flag, while for the tables the caller picks the function. An ended
 * port is described from its exit status, read together with the hung and cutOff flags.
 */
#include "cli/port_lines.h"

#include <algorithm>
#include <cstdio>

#include "cli/options.h"
#include "cli/progress.h"
#include "jobs/failure_text.h"
#include "jobs/job.h"

namespace cli {
namespace {

// Text already wider than the column is kept whole, so a long value pushes the rest of its row to
// the right instead of losing characters.
std::string pad(std::string s, size_t width) {
    if (s.size() < width) s.resize(width, ' ');
    return s;
}

std::string seconds(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f s", s);
    return b;
}

// With nothing to count the result is "-", which avoids a division by zero; 3 of 4 gives "75.0 %".
std::string percent(long part, long whole) {
    if (whole <= 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return b;
}

// What a station's port is doing, with its progress bar while it streams.
std::string doingWithBar(const run::PortModel& p) {
    std::string s = p.doing();
    // The size must be known, since progressBar() draws a total of 0 as a full bar.
    if (p.state.kind == run::StationState::Kind::Programming && p.size > 0 &&
        p.activity == run::PortModel::Activity::Transfer && p.recordPending.empty())
        s += " " + progressBar(p.bytes, p.size, 20);
    return s;
}

// Cuts a line to `width` columns (the terminal wraps the last one).
std::string fit(std::string s, int width) {
    // At width 80 this keeps 79 bytes. Widths of 0 and 1 leave the text uncut. It counts bytes, so
    // colour codes must be added after the cut.
    if (width > 1 && static_cast<int>(s.size()) >= width) s.resize(static_cast<size_t>(width - 1));
    return s;
}

}  // namespace

// The order of the tests matters: exit status 0 wins over both flags, and a hung or cut off worker
// is named as such whatever other status it ended with.
std::string endWord(const run::PortModel& p) {
    if (p.exit == 0) return "ok";
    if (p.hung) return "HUNG";
    if (p.cutOff) return "cut off";
    if (p.exit == kExitInterrupted) return "interrupted";
    return "FAILED";
}

std::string portLine(const run::PortModel& p, size_t labelWidth, double secs, int width, bool colour) {
    std::string s = pad(p.label, labelWidth) + "  ";
    if (!p.station) {
        if (p.ended) {
            s += p.exit == 0 ? "done" : p.exit == kExitInterrupted ? "interrupted" : "FAILED: " + p.failure();
        } else {
            // Both columns are padded even when empty, so the bar and the time keep their place
            // when no bank is set.
            s += pad(p.bank ? "bank " + jobs::BankName(p.bank) : "", 8) + pad(p.activityText(), 24);
            if (p.size > 0 && p.activity == run::PortModel::Activity::Transfer) s += progressBar(p.bytes, p.size, 20) + " ";
        }
        return fit(s + "  " + seconds(secs), width);
    }
    s += "passed " + pad(std::to_string(p.passed()), 4) + "failed " + pad(std::to_string(p.failed()), 4);
    if (p.ended) {
        // For a station, kExitJobFailed is an ordinary stop, because failed boards are already in
        // its counts. A status such as kExitSetup shows the reason instead, unless the port was
        // cut off.
        s += p.exit == 0 || p.exit == kExitJobFailed ? "stopped"
             : p.exit == kExitInterrupted || p.cutOff ? "stopped (Ctrl-C)"
                                                      : "STOPPED: " + p.failure();
        return fit(s, width);
    }
    // How the last board went comes before what the port does now: a narrow
    // terminal cuts the latter.
    std::string last;
    if (!p.lastBoard.empty()) last = p.lastBoard + "  ";
    if (!p.warning().empty()) last += "(" + p.warning() + ")  ";
    if (!p.poolLow.empty()) last += "(" + p.poolLow + ")  ";
    std::string line = fit(s + last + doingWithBar(p), width);
    // Colour goes in after the cut, so its escape codes take up no columns and cannot be cut in
    // half. The search starts behind the label and counts, so a port whose label contains "FAIL"
    // is not marked there. If the cut removed part of the word, the line stays plain.
    if (colour && p.lastFailed) {
        const size_t at = line.find("FAIL", s.size());
        if (at != std::string::npos) line = line.substr(0, at) + "\x1b[1;31mFAIL\x1b[0m" + line.substr(at + 4);
    }
    return line;
}

std::string changeLine(const run::PortModel& p, const run::Applied& a) {
    const std::string tag = "[" + p.label + "] ";
    switch (a.change) {
        case run::Change::Step:
            // A station prints no line for single steps; its boards are reported as they start and
            // end.
            if (p.station) return "";
            return tag + "bank " + jobs::BankName(p.bank) + ": " + jobs::StepName(p.step) + (a.ok ? " ok" : " FAILED");
        case run::Change::Verify:
            return tag + "bank " + jobs::BankName(p.bank) + (a.ok ? " matches" : " differs") + ": target " + a.target + ", image " +
                   a.image;
        case run::Change::StationState:
            if (p.state.kind == run::StationState::Kind::Stopped) return "";
            if (p.state.kind == run::StationState::Kind::Programming)
                return tag + "board " + std::to_string(p.state.board) + ": programming";
            return tag + p.doing();
        case run::Change::BoardEnded: {
            if (a.notProgrammed) return "";
            std::string line = tag + "board " + std::to_string(p.state.board) + ": " + p.lastBoard;
            // A warning becomes a second line with the same tag, so the returned text can hold two
            // lines.
            if (!p.warning().empty()) line += "\n" + tag + p.warning();
            return line;
        }
        case run::Change::Record:
            return tag + (p.recordPending.empty() ? "the board's record is complete"
                                                  : "the board's record waits for the database: " + p.recordPending);
        case run::Change::PoolLow: return tag + p.poolLow;
        case run::Change::CodeRefused:
        case run::Change::Result:
        case run::Change::None: break;
    }
    return "";
}

std::string jobSummary(const std::vector<run::PortModel>& ports, const std::vector<double>& secs, size_t labelWidth,
                       bool leadingBlank) {
    // The column grows to the longest failure among the ports that did not end with 0, so the MAC
    // and time columns stay aligned.
    size_t stepWidth = 12;  // "failing step"
    for (const auto& p : ports)
        if (p.exit != 0) stepWidth = std::max(stepWidth, p.failure().size());
    std::string table = std::string(leadingBlank ? "\n" : "") + pad("port", labelWidth) + "  " + pad("result", 12) +
                        pad("failing step", stepWidth + 2) + pad("MAC", 19) + "time\n";
    // `secs` is read by the same index as `ports`, so it needs at least as many entries, in the
    // same order.
    for (size_t i = 0; i < ports.size(); ++i) {
        const auto& p = ports[i];
        table += pad(p.label, labelWidth) + "  " + pad(endWord(p), 12) + pad(p.exit == 0 ? "" : p.failure(), stepWidth + 2) +
                 pad(p.mac, 19) + seconds(secs[i]) + "\n";
    }
    return table;
}

std::string stationSummary(const std::vector<run::PortModel>& ports, size_t labelWidth, bool leadingBlank,
                           const std::string& howEnded) {
    std::string table = std::string(leadingBlank ? "\n" : "") + pad("port", labelWidth) + "  passed  failed  yield    " +
                        "stopped\n";
    for (const auto& p : ports) {
        // Any status other than passed, job failed or interrupted counts as refused, unless the
        // port was cut off. It is tested first below, so its reason takes the place of "HUNG".
        const bool refused = p.exit != 0 && p.exit != kExitJobFailed && p.exit != kExitInterrupted && !p.cutOff;
        std::string end = refused ? p.failure()
                          : p.hung ? "HUNG"
                          : p.cutOff || p.exit == kExitInterrupted ? "by Ctrl-C"
                                                                   : howEnded;
        // The yield is passed boards out of those passed or failed: 47 and 3 give "94.0 %". A port
        // that finished no board shows "-".
        table += pad(p.label, labelWidth) + "  " + pad(std::to_string(p.passed()), 8) + pad(std::to_string(p.failed()), 8) +
                 pad(percent(p.passed(), p.passed() + p.failed()), 9) + end + "\n";
    }
    const run::Shift shift = run::ShiftOf(ports);
    // With a single port the totals would only repeat its row.
    if (ports.size() > 1)
        table += pad("all", labelWidth) + "  " + pad(std::to_string(shift.passed), 8) +
                 pad(std::to_string(shift.failed), 8) + percent(shift.passed, shift.boards()) + "\n";
    if (!shift.failures.empty()) {
        table += "failures by step:";
        // Each share is taken of the failed boards, not of all boards: 3 of 4 failures at one step
        // read "3 (75.0 %)".
        for (const auto& [step, n] : shift.failures)
            table += "  " + step + " " + std::to_string(n) + " (" + percent(n, shift.failed) + ")";
        table += "\n";
    }
    // Boards stopped half way are neither passed nor failed: each named, to
    // be programmed again.
    std::string stopped;
    size_t count = 0;
    // The count goes up per board, not per port, as one port can have several interrupted boards.
    for (const auto& p : ports)
        for (const auto& board : p.interrupted) stopped += "  " + jobs::escapeForScreen(board, true) + " on " + jobs::escapeForScreen(p.label, true) + "\n", ++count;
    if (count > 0)
        table += std::to_string(count) + (count == 1 ? " board was" : " boards were") +
                 " stopped half way (program it again):\n" + stopped;
    return table;
}

}  // namespace cli
