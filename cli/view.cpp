/*
 * Receives the job's events and sends each to the outputs that the options ask for. Most callbacks
 * hand the event to text_, whose wording comes back through logText to the log file and the
 * screen, and then build a JSON event, which event() drops without --json. With --verbose a watch
 * on the serial port also gathers the bytes of the step under way, and exchange prints and clears
 * them when the step ends. Log text that comes before its file has a name can be held, and takeLog
 * writes it out.
 */
#include "cli/view.h"

#include <cerrno>
#include <cstring>

#include "jobs/failure_text.h"
#include "cli/output.h"
#include "cli/trace_file.h"
#include "image/types.h"
#include "platform/clock/wall_time.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/rs232.h"

namespace cli {
namespace {

// --json wins over --quiet, so a run with both still reports progress as JSON. The bar needs a
// terminal that takes escapes on standard error (descriptor 2); otherwise progress is printed as
// lines.
Progress::Style progressStyle(const Options& o) {
    if (o.json) return Progress::Style::Json;
    if (o.quiet) return Progress::Style::None;
    return platform::terminalEscapes(2) ? Progress::Style::Bar : Progress::Style::Lines;
}

}  // namespace

// Limits only what is printed: sent_ and received_ keep the whole step.
constexpr size_t kShownBytes = 48;  // --verbose shows at most this much of each direction

View::View(const Options& o)
    : opt_(o), text_([this](const char* t) { logText(t); }), progress_(progressStyle(o)) {
    if (!o.verbose || o.json) return;
    // During a transfer, writes are only counted until something enters sent_. A DTR or RTS change
    // does that: 256 bytes, DTR on, then a CR leave streamed_ at 256 and sent_ as "<DTR+>" and the
    // CR.
    platform::setComWatch([this](int, char dir, const char* data, size_t n) {
        // The stream is what the transfer sends before its reset; the CR
        // after the reset is shown as sent.
        if (dir == 'W' && step_ == jobs::Step::Transfer && sent_.empty()) streamed_ += static_cast<long>(n);
        else if (dir == 'W') sent_.append(data, n);
        else if (dir == 'R') received_.append(data, n);
        else if (dir == 'D' || dir == 'S') sent_ += std::string("<") + (dir == 'D' ? "DTR" : "RTS") + (*data == '1' ? "+>" : "->");
    });
}

View::~View() {
    // The same condition as in the constructor: the watch points at this object and must not
    // outlive it.
    if (opt_.verbose && !opt_.json) platform::setComWatch(nullptr);
    closeLog();
}

// A log that cannot be written (a full disk) is said once, when it happens;
// the run's result says so too.
void View::logWriteFailed(int error) {
    // Only the first failure is kept and told; later ones return here, so a full disk does not
    // repeat the message with every text.
    if (!logFailure_.empty()) return;
    logFailure_ = "the log file " + logPath_ + " could not be written (" + std::strerror(error) + "): it is incomplete";
    progress_.breakLine();
    say("vesk-cli: " + logFailure_ + "\n");
    event({{"event", "log"}, {"ok", false}, {"reason", logFailure_}});
}

bool View::closeLog() {
    // Without an open file the answer still tells of an earlier failure, so closing twice does not
    // hide it.
    if (!log_) return logFailure_.empty();
    // Cleared first, so that a stale error is not reported: a failure that sets no errno is told
    // as EIO.
    errno = 0;
    if (std::fclose(log_) != 0) logWriteFailed(errno ? errno : EIO);
    log_ = nullptr;
    return logFailure_.empty();
}

void View::exchange(unsigned char bank, jobs::Step step, const char* how) {
    // The buffers are emptied on this path too, so that no step inherits the bytes of the one
    // before.
    if (!opt_.verbose || opt_.json) {
        sent_.clear(), received_.clear(), streamed_ = 0;
        return;
    }
    progress_.breakLine();
    std::string line = "  " + (bank ? "bank " + jobs::BankName(bank) + " " : std::string()) + jobs::StepName(step) +
                       " " + how + ": sent ";
    if (streamed_ > 0) line += image::Bytes(streamed_) + " of data, then ";
    line += "\"" + jobs::escapeBytes(sent_, kShownBytes) + "\"";
    line += ", received \"" + jobs::escapeBytes(received_, kShownBytes) + "\"\n";
    err(line);
    sent_.clear(), received_.clear(), streamed_ = 0;
}

bool View::openLog(const std::string& path, std::string* why) {
    // A log is never lost without a word: replaced (said), or added to with
    // --log-append, as the terminal's is.
    const platform::FileStatus there = platform::fileStatus(path);
    // The file's status is taken before this call, because "wb" empties the file and its old size
    // would be gone.
    FILE* f = std::fopen(path.c_str(), opt_.logAppend ? "ab" : "wb");
    if (!f) {
        *why = "cannot write the log file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (there.exists && there.size > 0 && !opt_.logAppend && !opt_.quiet)
        err("vesk-cli: the log file " + path + " is replaced (--log-append adds to it)\n");
    return takeLog(f, path);
}

// Works a character at a time and keeps its state between calls, since a line may arrive in
// pieces. "a\nb\r\n" becomes "a\r\nb\r\n", and a CR that ends one text with the LF that begins the
// next stays one line end. The time goes before a line's first character other than CR or LF, so
// empty lines get none.
std::string View::logForm(const std::string& text) {
    std::string s;
    s.reserve(text.size() + 16);
    for (char c : text) {
        const bool cr = logAfterCr_;
        logAfterCr_ = c == '\r';
        if (logAtLineStart_ && opt_.termTimestamp && c != '\r' && c != '\n')
            s += "[" + platform::localTimeOfDay() + "] ";
        if (c == '\n' && !cr) s += '\r';
        s += c;
        if (c == '\n') logAtLineStart_ = true;
        else if (c != '\r') logAtLineStart_ = false;
    }
    return s;
}

bool View::takeLog(FILE* file, const std::string& path) {
    // Closed before logPath_ changes, so that a failure here names the old file.
    closeLog();
    log_ = file;
    logPath_ = path;
    // Ended before anything is written: logFile adds to held_ while holding, and the heading would
    // then appear a second time with the held text.
    holding_ = false;
    logAtLineStart_ = true, logAfterCr_ = false;
    if (!heading_.empty()) logFile(heading_);
    logFile(held_);
    held_.clear();
    return true;
}

void View::logFile(const std::string& text) {
    // Held even when a log is open; the text goes to both.
    if (holding_) held_ += text;
    if (!log_) return;
    errno = 0;
    const std::string kept = logForm(text);
    if (std::fwrite(kept.data(), 1, kept.size(), log_) != kept.size() || std::fflush(log_) != 0)
        logWriteFailed(errno ? errno : EIO);
}

void View::screen(const std::string& text) {
    if (opt_.json || opt_.quiet || text.empty()) return;
    progress_.breakLine();
    out(text);
    // The column counts the bytes after the last CR or LF: "ab\r\ncd" gives 2, and a text without
    // a line end adds its length to the column so far.
    const size_t end = text.find_last_of("\r\n");
    column_ = end == std::string::npos ? column_ + static_cast<int>(text.size())
                                       : static_cast<int>(text.size() - end - 1);
}

void View::logText(const std::string& text) {
    logFile(text);
    screen(text);
}

void View::message(const std::string& text) {
    logText(text);
    event({{"event", "text"}, {"text", text}});
}

void View::targetText(const std::string& bytes) {
    // Without a zero byte find gives npos and the whole text is logged. The screen and JSON get
    // all the bytes either way.
    logFile(bytes.substr(0, bytes.find('\0')));
    screen(jobs::escapeForScreen(bytes));
    event({{"event", "text"}, {"text", bytes}});
}

void View::note(const std::string& line) { screen(line); }

void View::logClosing(const std::string& text) { logFile(text); }

void View::event(const Json& e) {
    if (!opt_.json) return;
    // A bank is named as every text names it too, after its other members.
    if (e.contains("bank") && e["bank"].is_number()) {
        Json named = e;
        named["bank_name"] = jobs::BankName(e["bank"].get<unsigned>());
        jsonLine(named);
        return;
    }
    jsonLine(e);
}

void View::imageSplit(const std::vector<jobs::BankSlice>& banks) { message(jobs::LogText::SplitText(banks.size())); }

void View::stepStarted(unsigned char bank, jobs::Step step) {
    bank_ = bank;
    step_ = step;
    // Cleared before the step's traffic, so that exchange shows this step alone.
    sent_.clear(), received_.clear(), streamed_ = 0;
    text_.stepStarted(bank, step);
    if (step == jobs::Step::Restart) event({{"event", "restart"}});
}

void View::stepSucceeded(unsigned char bank, jobs::Step step) {
    text_.stepSucceeded(bank, step);
    exchange(bank, step, "ok");
    // These two steps give no "step" event; a restart was already announced when it started.
    if (step == jobs::Step::Restart || step == jobs::Step::Banner) return;
    event({{"event", "step"}, {"bank", bank}, {"step", jobs::StepName(step)}, {"step_key", jobs::StepKey(step)}, {"outcome", "ok"}});
}

void View::stepFailed(unsigned char bank, jobs::Step step, const jobs::StepFailure& f) {
    // The bar ends first, then come the bytes, then the failure text, so that they do not run into
    // each other on a terminal.
    progress_.end();
    exchange(bank, step, "FAILED");
    text_.stepFailed(bank, step, f);
    Json e = {{"event", "step_failed"}, {"bank", bank}, {"step", jobs::StepName(step)}, {"step_key", jobs::StepKey(step)}};
    // A cancelled step carries no sent, received or expected values, nor does a failure without a
    // record; a device error is added in either case.
    if (f.cancelled) {
        e["cancelled"] = true;
    } else if (f.record.kind != loader::Failure::None) {
        const jobs::FailureReport& r = f.report;
        e["sent"] = f.record.sent;
        e["received"] = f.record.received;
        e["expected"] = r.expected;
        e["hint"] = r.hint;
    }
    if (!f.deviceError.empty()) e["device_error"] = f.deviceError;
    event(e);
}

void View::resetting(unsigned char, jobs::Step) {
    // Only a manual reset needs the user; with any other wiring nothing is said.
    if (opt_.wiring.mode != loader::ResetWiring::Mode::Manual) return;
    progress_.breakLine();
    const long seconds = static_cast<long>(opt_.wiring.manualWaitSeconds);
    if (!opt_.quiet) err("press the board's reset button (waiting up to " + std::to_string(seconds) + " s)\n");
    event({{"event", "press_reset"}, {"seconds", seconds}});
}

void View::streamStarted(unsigned char bank, long size) {
    if (bank == BANK_MAC) return;  // six bytes: no bar
    // On one terminal with the log, the bar keeps clear of the log's open line.
    const bool sameTerminal = !opt_.json && !opt_.quiet && platform::isTerminal(1) && platform::isTerminal(2);
    // The column is passed only when both outputs share a terminal and a line is open there; -1
    // means there is nothing to keep clear of.
    progress_.start(bank, size, sameTerminal && column_ > 0 ? column_ : -1, !opt_.json && !opt_.quiet && column_ > 0);
}

void View::bytesSent(unsigned char, long sent, long) { progress_.update(sent); }

void View::streamEnded(unsigned char bank, long sent, long size) {
    if (bank == BANK_MAC) return;
    // A stream cut short ends its bar without being marked complete.
    if (sent == size) progress_.complete();
    progress_.end();
}

void View::bankUnchanged(const jobs::BankCheck& c) {
    text_.bankUnchanged(c);
    event({{"event", "bank"}, {"bank", c.bank}, {"outcome", "unchanged"}, {"crc", jobs::CrcText(c.imageCrc)}});
}

void View::bankDone(unsigned char bank) {
    text_.bankDone(bank);
    event({{"event", "bank"}, {"bank", bank}, {"outcome", "ok"}});
}

void View::retrying(unsigned char bank, int tried, int of) {
    // tried counts the attempts already made, so after the first of three this says "Try 2 of 3".
    logText("\r\nTry " + std::to_string(tried + 1) + " of " + std::to_string(of) + " for bank " + jobs::BankName(bank) +
            "\r\n");
    event({{"event", "retry"}, {"bank", bank}, {"try", tried + 1}, {"of", of}});
    if (trace_) trace_->note("try " + std::to_string(tried + 1) + " of " + std::to_string(of) + " for bank " + jobs::BankName(bank));
}

void View::bankChecked(const jobs::BankCheck& c) {
    text_.bankChecked(c);
    event({{"event", "verify"}, {"bank", c.bank}, {"match", c.match}, {"target", jobs::CrcText(c.targetCrc)},
           {"image", jobs::CrcText(c.imageCrc)}});
}

// Sends the same "verify" event as bankChecked with one more member, so that a reader of those
// events handles both kinds alike.
void View::bankBeyondImage(const jobs::BankCheck& c) {
    text_.bankBeyondImage(c);
    event({{"event", "verify"}, {"bank", c.bank}, {"match", c.match}, {"target", jobs::CrcText(c.targetCrc)},
           {"image", jobs::CrcText(c.imageCrc)}, {"beyond_image", true}});
}

}  // namespace cli
