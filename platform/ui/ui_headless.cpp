/*
 * Runs panels without a window: controls are plain records in memory, popups print to stderr or
 * act as cancelled, and progress dialogs become events. loadPanel hands out a handle, and later
 * operations use it, with a control ID where needed, to find the record they read or change.
 * commit and close stand in for the user by looking up the callback name stored in the panel and
 * calling it. run turns the event loop until quit is called, giving the event hook, the serial
 * callbacks and the idle function their turns on the calling thread.
 */
#include "platform/ui/ui_headless.h"

#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/rs232.h"

namespace platform {

namespace {
// Results for a panel that is unknown or fails to load, a control that can't be found, and a
// control whose kind doesn't support the operation.
constexpr int kErrPanel = -10;
constexpr int kErrControl = -11;
constexpr int kErrKind = -12;
// Sleep between turns of run(), so that a waiting loop doesn't keep a processor core busy.
constexpr auto kIdleTurn = std::chrono::milliseconds(2);

// Writes by length, so zero bytes in the text survive, and flushes at once so that output appears
// promptly even when stdout is a pipe.
void writeOut(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}
}  // namespace

HeadlessUi::HeadlessUi() : logSink_(writeOut) {}

PanelDesc* HeadlessUi::panel(int handle) {
    auto it = panels_.find(handle);
    return it == panels_.end() ? nullptr : &it->second;
}

// Null for an unknown panel as well as an unknown ID, so control operations answer kErrControl in
// both cases.
Control* HeadlessUi::control(int panelHandle, int id) {
    PanelDesc* p = panel(panelHandle);
    return p ? p->find(id) : nullptr;
}

int HeadlessUi::init(char**) {
    quit_ = false;
    return 1;
}

int HeadlessUi::loadPanel(const std::string& file, int panelId) {
    PanelDesc desc;
    // Only the file name is compared with the built-in one, so the built-in panel can stand in
    // whatever directory the path names.
    const std::string base = platform::fileName(file);
    // A file on disk wins, even a broken one: its error is what to report.
    const bool builtIn = !builtInXml_.empty() && base == builtInName_ && !fileStatus(file).exists;
    if (builtIn ? !parsePanelText(builtInXml_, panelId, &desc, &loadError_)
                : !parsePanelFile(file, panelId, &desc, &loadError_))
        return kErrPanel;
    // A handle is used up only after a successful parse; a failed load leaves the panel table
    // unchanged.
    int h = nextPanel_++;
    panels_[h] = std::move(desc);
    return h;
}

int HeadlessUi::displayPanel(int p) { return panel(p) ? 0 : kErrPanel; }

int HeadlessUi::run() {
    // A quit asked for before the loop starts ends it at once.
    while (!quit_) {
        processSystemEvents();
        // A quit from the hook or a serial callback ends the loop before the idle function gets
        // another turn.
        if (quit_) break;
        if (idle_) idle_();
        if (!quit_) clock().sleepFor(kIdleTurn);
    }
    // Cleared so that the next run() doesn't end at once; the code stays in quitCode_ for the
    // return.
    quit_ = false;
    return quitCode_;
}

void HeadlessUi::quit(int code) {
    quit_ = true;
    quitCode_ = code;
}

int HeadlessUi::discardPanel(int p) { return panels_.erase(p) ? 0 : kErrPanel; }

namespace {
bool holdsInt(CtrlKind k) { return k == CtrlKind::Numeric || k == CtrlKind::Led || k == CtrlKind::Toggle; }
}  // namespace

int HeadlessUi::setInt(int p, int id, int value) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    // Values outside the range are pinned, not refused: with a range of 0 to 255, 300 is stored as
    // 255 and the call still returns 0.
    if (c->kind == CtrlKind::Numeric && c->hasRange) {
        if (value < c->minimum) value = c->minimum;
        if (value > c->maximum) value = c->maximum;
    }
    if (c->kind == CtrlKind::Led || c->kind == CtrlKind::Toggle) value = value ? 1 : 0;
    if (!holdsInt(c->kind)) return kErrKind;
    c->intValue = value;
    return 0;
}

int HeadlessUi::setText(int p, int id, const std::string& text) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    switch (c->kind) {
        case CtrlKind::TextBox:
            // A text box appends, and the sink gets just the new piece, not the whole content.
            c->text += text;
            if (logSink_) logSink_(text);
            return 0;
        case CtrlKind::String: {
            // The field holds maxLength characters of UTF-8 text, as a window's does.
            size_t end = 0;
            // Counts characters but moves end in bytes, taking continuation bytes (10xxxxxx) along
            // so that no character is cut in half. With maxLength 3, "aéüb" stops at end = 5: one
            // byte for a, two each for é and ü. A maxLength of 0 or less means no limit.
            for (int chars = 0; end < text.size() && (c->maxLength <= 0 || chars < c->maxLength); ++chars) {
                ++end;
                while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            }
            c->text = text.substr(0, end);
            return 0;
        }
        case CtrlKind::TextMsg:
        case CtrlKind::Ring: c->text = text; return 0;
        default: return kErrKind;
    }
}

int HeadlessUi::getInt(int p, int id, int* value) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    if (!holdsInt(c->kind)) return kErrKind;
    *value = c->intValue;
    return 0;
}

int HeadlessUi::getText(int p, int id, std::string* text) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    // A command button's text is its label, which setLabel changes; setText refuses this kind.
    if (c->kind == CtrlKind::Command) {
        *text = c->label;
        return 0;
    }
    if (holdsInt(c->kind)) return kErrKind;
    *text = c->text;
    return 0;
}

int HeadlessUi::setDimmed(int p, int id, bool dimmed) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    c->dimmed = dimmed;
    return 0;
}

int HeadlessUi::getDimmed(int p, int id, bool* dimmed) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    *dimmed = c->dimmed;
    return 0;
}

int HeadlessUi::setAlert(int p, int id, bool alert) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    alerts_[{p, id}] = alert;
    return 0;
}

int HeadlessUi::getAlert(int p, int id, bool* alert) {
    if (!control(p, id)) return kErrControl;
    // Looked up with find, so asking adds no entry; a control whose alert was never set reads as
    // false.
    const auto it = alerts_.find({p, id});
    *alert = it != alerts_.end() && it->second;
    return 0;
}

int HeadlessUi::setLabel(int p, int id, const std::string& label) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    c->label = label;
    return 0;
}

int HeadlessUi::getLabel(int p, int id, std::string* label) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    *label = c->label;
    return 0;
}

int HeadlessUi::resetTextBox(int p, int id, const std::string& text) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    if (c->kind != CtrlKind::TextBox) return kErrKind;
    // Replaces the content without passing it to the log sink, unlike setText.
    c->text = text;
    return 0;
}

void HeadlessUi::messagePopup(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

int HeadlessUi::confirmPopup(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s (no one to answer: no)\n", title.c_str(), message.c_str());
    return 0;
}

int HeadlessUi::setTitle(int p, const std::string& title) {
    PanelDesc* d = panel(p);
    if (!d) return kErrPanel;
    d->title = title;
    return 0;
}

int HeadlessUi::getTitle(int p, std::string* title) {
    PanelDesc* d = panel(p);
    if (!d) return kErrPanel;
    *title = d->title;
    return 0;
}

int HeadlessUi::fileSavePopup(const std::string&, const std::string&, const std::string&, std::string*) {
    return 0;
}

int HeadlessUi::clearList(int p, int id) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    if (c->kind != CtrlKind::Ring) return kErrKind;
    c->items.clear();
    return 0;
}

int HeadlessUi::insertListItem(int p, int id, int index, const std::string& label) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    if (c->kind != CtrlKind::Ring) return kErrKind;
    // A negative index or one past the end appends: in a list of 3 entries, both -1 and 7 insert
    // at 3.
    const size_t at = index < 0 || static_cast<size_t>(index) > c->items.size() ? c->items.size()
                                                                                 : static_cast<size_t>(index);
    c->items.insert(c->items.begin() + static_cast<long>(at), label);
    return 0;
}

int HeadlessUi::fileSelectPopup(const std::string&, const std::string&, const std::string&, const std::string&,
                                std::string*) {
    return 0;  // nobody to ask: the same as a cancelled dialog
}

void HeadlessUi::processDrawEvents() { ++drawEvents_; }

void HeadlessUi::processSystemEvents() {
    ++systemEvents_;
    // The hook runs before the serial callbacks, within the same turn.
    if (eventHook_) eventHook_();
    dispatchComCallbacks();
}

int HeadlessUi::createProgress(const std::string& title, const std::string&, bool, const std::string& cancelLabel) {
    int h = nextDialog_++;
    dialogs_[h] = title;
    cancelLabels_[h] = cancelLabel;
    // No shown percentage equals -1, so the first update counts as a change even at 0.
    lastShown_[h] = -1;
    ProgressEvent e{ProgressEvent::Created, h, 0, 0, title};
    if (record_) progress_.push_back(e);
    if (progressSink_) progressSink_(e);
    return h;
}

bool HeadlessUi::progressOpen(int handle) { return dialogs_.count(handle) != 0; }

// Erasing the press while reporting it makes each press answer true once.
bool HeadlessUi::progressCancelled(int handle) { return cancelPressed_.erase(handle) != 0; }

void HeadlessUi::updateProgress(int handle, int requested, int shown) {
    // Called every 200 bytes of a stream: build an event only when it is used.
    const bool changed = lastShown_[handle] != shown;
    // The record takes every call, the sink only changes of the shown value: for 41, 41, 42 the
    // record gets three events and the sink two.
    if (!record_ && !(changed && progressSink_)) return;
    ProgressEvent e{ProgressEvent::Updated, handle, requested, shown, dialogs_[handle]};
    if (record_) progress_.push_back(e);
    if (!changed) return;  // nothing new to draw
    lastShown_[handle] = shown;
    if (progressSink_) progressSink_(e);
}

void HeadlessUi::discardProgress(int handle) {
    // Built before the erasures below, because it needs the dialog's title.
    ProgressEvent e{ProgressEvent::Discarded, handle, 0, 0, dialogs_[handle]};
    dialogs_.erase(handle);
    lastShown_.erase(handle);
    cancelPressed_.erase(handle);
    if (record_) progress_.push_back(e);
    if (progressSink_) progressSink_(e);
}


int HeadlessUi::commit(int p, int id) {
    Control* c = control(p, id);
    if (!c) return kErrControl;
    if (c->dimmed) return 0;  // a dimmed control takes no input
    CtrlCallbackPtr cb = findCallback(c->callback);
    if (!cb) return 0;
    // The control isn't touched after this call, so the callback may discard its own panel.
    return cb(p, id, EVENT_COMMIT, nullptr, 0, 0);
}

int HeadlessUi::close(int p) {
    PanelDesc* d = panel(p);
    if (!d) return kErrPanel;
    PanelCallbackPtr cb = findPanelCallback(d->callback);
    if (!cb) return 0;
    return cb(p, EVENT_CLOSE, nullptr, 0, 0);
}

}  // namespace platform
