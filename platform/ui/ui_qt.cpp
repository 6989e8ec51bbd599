/*
 * Shows the program's panels as Qt windows and turns what the user does in them into calls of the
 * program's callbacks. loadPanel reads a panel file into both a description and live widgets,
 * joined by control number; the setters and getters then find a widget by panel handle and control
 * and act by its Qt class. A signal from a control goes to commit, while a close request or a
 * dropped file goes through an event filter to close or dropped, and these look the callback up by
 * name. Widgets need a QApplication, so init comes before any panel or dialog, and run then blocks
 * until quit. The hexadecimal spin boxes act together as one address entry and share a single
 * record of the keys typed. Progress dialogs live in a handle map of their own and, when modal,
 * filter the input of the whole application.
 */
#include "platform/ui/ui_qt.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QToolTip>
#include <QFocusEvent>
#include <QUiLoader>
#include <QVBoxLayout>
#include <QWindow>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QUrl>
#include <QDropEvent>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "platform/ui/byte_fields.h"
#include "platform/ui/line_history.h"
#include "platform/ui/panel_model.h"
#include "platform/serial/rs232.h"

namespace platform {

namespace {
// Errors are negative, so a caller of loadPanel can tell them from a handle, and a caller of a
// setter or getter from 0, which means done.
constexpr int kErrPanel = -10;
constexpr int kErrControl = -11;
constexpr int kErrKind = -12;
constexpr int kComPollMs = 10;  // how often the event loop looks for received bytes

// Turns window close requests into the panel callback's close event.
QString firstLocalFile(const QMimeData* m) {
    // Gives the first entry that is a file on this machine; further files of the same drag are
    // passed over. Web links, plain text or no data at all give an empty string, which the callers
    // take as nothing to accept.
    if (!m || !m->hasUrls()) return {};
    for (const QUrl& u : m->urls())
        if (u.isLocalFile()) return u.toLocalFile();
    return {};
}

// Sits on a panel's root widget and passes close requests and dropped files on to the QtUi that
// loaded it. It keeps the handle, not the panel, so that QtUi looks the panel up anew at each
// event.
class CloseFilter : public QObject {
public:
    CloseFilter(QtUi* ui, int panel) : QObject(nullptr), ui_(ui), panel_(panel) {}

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (ev->type() == QEvent::Close) {
            // Ignored and swallowed: the window stays open until the program's own callback
            // discards the panel or quits. Without this Qt would hide the window before the
            // callback had its say.
            ev->ignore();
            ui_->close(panel_);
            return true;
        }
        // A file dragged from the desktop or a file manager.
        if (ev->type() == QEvent::DragEnter || ev->type() == QEvent::DragMove) {
            // The enter and move events of a drag derive from QDropEvent, so one cast serves them
            // both. Both must be accepted, or Qt would offer no drop here.
            auto* d = static_cast<QDropEvent*>(ev);
            if (firstLocalFile(d->mimeData()).isEmpty()) return false;
            d->acceptProposedAction();
            return true;
        }
        if (ev->type() == QEvent::Drop) {
            auto* d = static_cast<QDropEvent*>(ev);
            const QString file = firstLocalFile(d->mimeData());
            if (file.isEmpty()) return false;
            d->acceptProposedAction();
            // The path goes on as UTF-8, in a temporary string that lives until dropped returns.
            ui_->dropped(panel_, file.toStdString());
            return true;
        }
        return QObject::eventFilter(obj, ev);
    }

private:
    QtUi* ui_;
    int panel_;
};

class ProgressDialog;
bool isProgressDialog(QWidget* w);
// Drops what is typed or clicked on any window but a progress dialog.
class InputOnlyForProgress : public QObject {
protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        switch (ev->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::Shortcut:
            case QEvent::ShortcutOverride:
            case QEvent::Wheel:
            case QEvent::Drop: {
                auto* w = qobject_cast<QWidget*>(obj);
                return !(w && isProgressDialog(w->window()));
            }
            // Paint, timer and close events are among those let through, so windows still redraw,
            // the serial poll goes on and a close request still arrives.
            default: return false;
        }
    }
};

// A modal progress window that the user cannot dismiss, but for its cancel
// button when it has one. Closing it (its title bar, Alt+F4) is closing the
// window it belongs to: ON_CLOSE. Modal, it takes all the input there is,
// but it blocks no window in Qt's sense (modal to no window of its own), so
// that the window system's close requests still reach the main window.
class ProgressDialog : public QDialog {
public:
    ProgressDialog(const QString& title, const QString& label, bool modal, const QString& cancelLabel,
                   std::function<void()> onClose)
        : onClose_(std::move(onClose)) {
        setWindowTitle(title);
        setWindowModality(modal ? Qt::WindowModal : Qt::NonModal);
        // Installed on the application, not on the dialog, because it has to see input meant for
        // the other windows. The destructor takes it off again, so input is held back for as long
        // as the dialog exists, not just while it is shown.
        if (modal) qApp->installEventFilter(&onlyHere_);
        // Customised hints with the title alone: the window gets a title bar without the usual
        // system menu and close button.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
        auto* layout = new QVBoxLayout(this);
        auto* text = new QLabel(label, this);
        bar_ = new QProgressBar(this);
        bar_->setRange(0, 100);
        bar_->setValue(0);
        bar_->setMinimumWidth(320);
        layout->addWidget(text);
        layout->addWidget(bar_);
        if (!cancelLabel.isEmpty()) {
            // cancel_ stays null when no label was given, and reject relies on that to know
            // whether there is a button.
            cancel_ = new QPushButton(cancelLabel, this);
            cancel_->setObjectName("cancelButton");
            auto* row = new QHBoxLayout();
            row->addStretch();
            row->addWidget(cancel_);
            layout->addLayout(row);
            QObject::connect(cancel_, &QPushButton::clicked, this, [this] {
                cancelled_ = true;
                // The button is not enabled again, so a dialog reports one press at most.
                cancel_->setEnabled(false);  // pressed: the job stops at its next safe point
            });
        }
    }
    // Removing a filter that was never installed is ignored by Qt, so a dialog that is not modal
    // needs no check here.
    ~ProgressDialog() override { qApp->removeEventFilter(&onlyHere_); }
    void setValue(int v) { bar_->setValue(v); }
    int value() const { return bar_->value(); }
    // Reads the press and clears it in one go: the first call after a press answers true, the next
    // one false. A caller must therefore act on the answer it gets, for it cannot ask again.
    bool takeCancel() {
        const bool c = cancelled_;
        cancelled_ = false;
        return c;
    }

protected:
    // Escape is the cancel button where there is one, else nothing.
    void reject() override {
        // QDialog's own reject is not called, since it would hide the dialog while the job goes
        // on. Once the button is disabled, further Escapes do nothing.
        if (cancel_ && cancel_->isEnabled()) cancel_->click();
    }
    void closeEvent(QCloseEvent* e) override {
        // The dialog stays where it is; discardProgress is what removes it. The callback given at
        // creation sends the request on to the owning panel, whose program decides.
        e->ignore();
        if (onClose_) onClose_();
    }

private:
    std::function<void()> onClose_;
    InputOnlyForProgress onlyHere_;
    QProgressBar* bar_;
    QPushButton* cancel_ = nullptr;
    bool cancelled_ = false;
};

// A dynamic_cast, because ProgressDialog has no Q_OBJECT and qobject_cast could not tell it from a
// plain QDialog.
bool isProgressDialog(QWidget* w) { return dynamic_cast<ProgressDialog*>(w) != nullptr; }

// Spin boxes that show hexadecimal values as two upper-case digits (the MAC
// bytes read 0A, not a). The six hexadecimal ones are one address entry
// (platform/ui/byte_fields.h says how they take keys); a field entered by a
// click is selected as one entered by Tab; a field left empty stays empty,
// never showing its earlier byte again; a key a field cannot take is refused
// aloud (a beep and a tip at the field).
class SpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    // Two digits, filled with a zero on the left: 10 is shown as 0A and 255 as FF. Spin boxes in
    // another base keep Qt's own text.
    QString textFromValue(int v) const override {
        if (!hex()) return QSpinBox::textFromValue(v);
        return QString("%1").arg(v, 2, 16, QChar('0')).toUpper();
    }

    QValidator::State validate(QString& input, int& pos) const override {
        if (!hex()) return QSpinBox::validate(input, pos);
        // A paste through the context menu: a whole address spreads out.
        if (input.size() > 2 && fillAll(input, true)) return QValidator::Invalid;
        // Empty is an unfinished state, not an error, so that the user can clear a field before
        // typing a new byte.
        if (input.isEmpty()) return QValidator::Intermediate;
        if (input.size() > 2) return QValidator::Invalid;
        for (QChar c : input)
            if (!isxdigit(c.toLatin1())) return QValidator::Invalid;
        return QValidator::Acceptable;
    }

    // Starts a new run of keys at this field, unless the flag says that typing on brought the
    // focus here. The flag is taken back at once, so it covers a single change of focus.
    void focusInEvent(QFocusEvent* e) override {
        QSpinBox::focusInEvent(e);
        if (!hex()) return;
        // Entered otherwise than by typing on from the field before: a new run.
        if (!runGoesOn()) run() = FieldRun{index(), ""};
        runGoesOn() = false;
        // The mouse press that gave the focus places the cursor after this:
        // the whole byte is selected once it has.
        if (e->reason() == Qt::MouseFocusReason) QTimer::singleShot(0, this, [this] { selectAll(); });
    }

    void focusOutEvent(QFocusEvent* e) override {
        movedInto_ = false;
        // The base class would write the last value back into an empty field. Its step of telling
        // the line edit about the lost focus is done by hand here, then QWidget's part, and the
        // step that restores the text is left out.
        if (hex() && lineEdit()->text().isEmpty()) {
            // Emptied: it stays so (the spin box would show its last value).
            QCoreApplication::sendEvent(lineEdit(), e);
            QWidget::focusOutEvent(e);
            return;
        }
        QSpinBox::focusOutEvent(e);
    }

    // Tab is caught here and not in keyPressEvent, because QWidget::event uses it up for moving
    // the focus before keyPressEvent would see it.
    bool event(QEvent* e) override {
        // Tab straight after the automatic move is that move.
        if (hex() && e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            const bool plain = !(k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier));
            // When the field before filled up and moved the focus here, a user who presses Tab out
            // of habit would skip a byte. byteFieldKey answers Ignore for that Tab, and it is
            // swallowed.
            if (k->key() == Qt::Key_Tab && plain && byteFieldKey(view(), FieldKey::Tab, 0).what == FieldDo::Ignore) {
                movedInto_ = false;
                k->accept();
                return true;
            }
            // Tab on to the next field ends a byte, as a separator does.
            if (k->key() == Qt::Key_Tab && plain && !view().last && run().start >= 0) {
                run().keys += ':';
                runGoesOn() = true;
            }
            if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) movedInto_ = false;
        }
        return QSpinBox::event(e);
    }

    // Handles a key in a hexadecimal field in a fixed order: select all, paste, Backspace, other
    // keys that give no character, then characters. The order matters, because byteFieldKey must
    // judge the field as it was before the key changed it, and movedInto_ is part of that view, so
    // it is cleared only after the question is asked.
    void keyPressEvent(QKeyEvent* e) override {
        if (!hex()) return QSpinBox::keyPressEvent(e);
        // With everything selected the next digit replaces the byte, so what was typed before no
        // longer counts and the run starts afresh at this field.
        if (e->matches(QKeySequence::SelectAll)) run() = FieldRun{index(), ""};
        if (e->matches(QKeySequence::Paste)) {
            movedInto_ = false;
            // A start of -1 means that no run is being recorded. Pasted text was not typed, so the
            // recorded keys would no longer match what the fields show.
            run().start = -1;
            const QString text = QApplication::clipboard()->text();
            // A whole address goes into the six fields and ends the matter. Otherwise one or two
            // hexadecimal digits are taken for this field alone, spaces around them dropped: " a "
            // becomes A, while "12G" or an empty clipboard is refused.
            if (fillAll(text, false)) return;
            const QString t = text.trimmed();
            bool digits = !t.isEmpty() && t.size() <= 2;
            for (QChar c : t) digits = digits && isxdigit(c.toLatin1());
            if (!digits) return refuse("takes two hex digits or a whole address, not what was pasted");
            lineEdit()->setText(t.toUpper());
            return;
        }
        const QString text = e->text();
        // Ctrl+A and the like are shortcuts, whatever text they carry.
        const bool shortcut = e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        // One printable ASCII character, so the conversion to a char below loses nothing.
        const bool printable = !shortcut && text.size() == 1 && text[0].isPrint() && text[0].unicode() < 0x80;
        if (e->key() == Qt::Key_Backspace && !shortcut) {
            run().start = -1;
            // Back means that the Backspace belongs to the field before: the focus moves there and
            // a digit goes. Any other answer leaves the key to the spin box, which deletes within
            // this field.
            if (byteFieldKey(view(), FieldKey::Backspace, 0).what == FieldDo::Back) return back();
            movedInto_ = false;
            return QSpinBox::keyPressEvent(e);
        }
        if (!printable) {
            // Shift (for a colon or an upper-case digit) and the other
            // modifiers are part of the next character, not a key of their own.
            if (!isModifier(e->key()) && !e->matches(QKeySequence::SelectAll)) movedInto_ = false, run().start = -1;
            return QSpinBox::keyPressEvent(e);
        }
        const char ch = text[0].toLatin1();
        const FieldStep step = byteFieldKey(view(), FieldKey::Char, ch);
        movedInto_ = false;
        // A refused character may still make sense if the address was begun in a later field.
        // layOutAgain tries that first, and the refusal is shown only when it fails.
        if (step.what == FieldDo::Refuse && layOutAgain(ch)) return;
        // Separators are recorded as well as digits. A refused character is not, since it never
        // reached a field.
        if (step.what != FieldDo::Refuse && run().start >= 0) run().keys += ch;
        switch (step.what) {
            case FieldDo::Ignore: return;
            case FieldDo::Next: return moveOn();
            case FieldDo::Refuse: return refuse(QString::fromStdString(step.why));
            default: break;
        }
        // The digit in upper case, as the field shows it once left.
        QKeyEvent upper(e->type(), e->key(), e->modifiers(), text.toUpper(), e->isAutoRepeat(), e->count());
        QSpinBox::keyPressEvent(&upper);
        // Two digits typed: on to the next field, so that an address types through.
        if (byteFieldFull(view())) moveOn();
    }

private:
    // Part of what byteFieldKey judges by. Set by moveOn and layOutAgain, and cleared by the next
    // key that counts or when the focus leaves.
    bool movedInto_ = false;  // entered because the field before filled itself, no key since

    // The run of keys through the six fields (one row of them a program).
    static FieldRun& run() {
        static FieldRun r;
        return r;
    }
    // The next field entered is entered by typing on, the run going on.
    static bool& runGoesOn() {
        static bool on = false;
        return on;
    }
    // A whole address typed into a later field: laid out from the first.
    bool layOutAgain(char ch) {
        std::vector<std::string> texts;
        int at = 0;
        bool moved = false;
        const auto fields = macFields();
        if (!overflowRun(run(), static_cast<int>(fields.size()), ch, &texts, &at, &moved)) return false;
        // The address now begins in the first field, so the run is moved to start at 0. It keeps
        // its keys and gains the new one, which the caller does not add again.
        run() = FieldRun{0, run().keys + ch};
        for (size_t i = 0; i < fields.size(); ++i) fields[i]->lineEdit()->setText(QString::fromStdString(texts[i]).toUpper());
        auto* to = fields[static_cast<size_t>(at)];
        runGoesOn() = true;
        to->setFocus(Qt::TabFocusReason);
        // Cleared by hand: if the target field already has the focus, no focus event comes to take
        // the flag back, and a later click would wrongly continue the run.
        runGoesOn() = false;
        // Entering by Tab selects the whole byte; this drops the selection and puts the cursor
        // after the last digit, so that the next digit adds to the byte and does not replace it.
        to->lineEdit()->end(false);
        to->movedInto_ = moved;
        return true;
    }

    bool hex() const { return displayIntegerBase() == 16; }
    static bool isModifier(int key) {
        return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
               key == Qt::Key_AltGr || key == Qt::Key_CapsLock;
    }
    // The place of this field among those found, from 0, or -1 for a hexadecimal spin box that is
    // not one of the address fields.
    int index() const {
        const auto fields = macFields();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i] == this) return static_cast<int>(i);
        return -1;
    }
    // Takes a snapshot of the field for the rules in byte_fields.h, which know nothing of Qt.
    // Without a selection both ends are the cursor position; with one they enclose it, so a
    // selected 0A gives 0 and 2.
    ByteField view() const {
        ByteField f;
        QLineEdit* edit = lineEdit();
        f.text = edit->text().toStdString();
        f.selFrom = f.selTo = edit->cursorPosition();
        if (edit->hasSelectedText()) {
            f.selFrom = edit->selectionStart();
            f.selTo = f.selFrom + edit->selectedText().size();
        }
        const int i = index(), n = static_cast<int>(macFields().size());
        // A field outside the address row has index -1 and counts as both first and last, so there
        // is nowhere to move from it.
        f.first = i <= 0;
        f.last = i < 0 || i == n - 1;
        f.movedInto = movedInto_;
        return f;
    }
    void moveOn() {
        const auto fields = macFields();
        const int i = index();
        // On the last field, or outside the row, the focus stays where it is.
        if (i < 0 || i + 1 >= static_cast<int>(fields.size())) return;
        auto* next = fields[static_cast<size_t>(i) + 1];
        // Set before setFocus, because the next field's focusInEvent runs inside that call.
        runGoesOn() = true;
        next->setFocus(Qt::TabFocusReason);
        next->selectAll();
        next->movedInto_ = true;
    }
    // Back to the field before, its last digit taken away.
    void back() {
        movedInto_ = false;
        const auto fields = macFields();
        const int i = index();
        if (i <= 0) return;
        auto* prev = fields[static_cast<size_t>(i) - 1];
        prev->setFocus(Qt::BacktabFocusReason);
        // Coming in by Backtab selects the whole byte. Unless the selection is dropped first,
        // backspace would empty the field; this way 0A becomes 0.
        prev->lineEdit()->end(false);
        prev->lineEdit()->backspace();
    }
    void refuse(const QString& why) {
        QApplication::beep();
        // Users count from 1: macByte0 is "MAC byte 1". An index of -1 gives 0 here, and the tip
        // then speaks of "This field".
        const int n = index() + 1;
        const QString tip = (n ? QString("MAC byte %1 ").arg(n) : QString("This field ")) + why;
        // The message is also kept as a property of the widget, where it can be read after the tip
        // has gone.
        setProperty("refusal", tip);
        QToolTip::showText(mapToGlobal(QPoint(0, height())), tip, this, rect(), 4000);
    }

    // The six MAC fields beside this one (macByte0..5), in order.
    std::vector<SpinBox*> macFields() const {
        std::vector<SpinBox*> out;
        QWidget* top = window();
        // The search is for QSpinBox, since findChild needs a class with Q_OBJECT and SpinBox has
        // none; the cast then picks out our own kind. A field that is not in the window is left
        // out, so the list can be shorter than six, and callers check its size or their index.
        for (int i = 0; i < 6; ++i)
            if (auto* f = dynamic_cast<SpinBox*>(top->findChild<QSpinBox*>(QString("macByte%1").arg(i))))
                out.push_back(f);
        return out;
    }
    // A whole address in `text`: every field gets its byte (LATER: once the
    // validation that found it is over). False when the text is no address.
    bool fillAll(const QString& text, bool later) const {
        std::vector<uint8_t> bytes;
        const auto fields = macFields();
        if (fields.size() != 6 || !parseAddress(text.toStdString(), &bytes) || bytes.size() != 6) return false;
        // Captured by value, because the deferred call runs when these locals are gone.
        auto fill = [fields, bytes] {
            for (size_t i = 0; i < 6; ++i) {
                // Number and text are set from the same byte: 0x0A gives the value 10 and the text
                // 0A.
                fields[i]->setValue(bytes[i]);
                fields[i]->lineEdit()->setText(fields[i]->textFromValue(bytes[i]));
            }
        };
        if (later) {
            // validate runs in the middle of the line edit's own change, and setting texts there
            // would interfere with it. The fill waits for the next turn of the event loop.
            QTimer::singleShot(0, fill);
        } else {
            fill();
        }
        return true;
    }
};

// Makes every QSpinBox named in a panel file one of ours. Those not in base 16 behave as Qt's do.
class Loader : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        if (className == "QSpinBox") {
            auto* w = new SpinBox(parent);
            // The name must be set here, as the loader's own creation is bypassed: macFields finds
            // the address fields by it.
            w->setObjectName(name);
            return w;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

// Any widget can serve as a lamp. The state is kept in a property, because getInt could not read
// it back from a colour.
void setLed(QWidget* w, int on) {
    w->setProperty("ledValue", on);
    w->setStyleSheet(on ? "background-color:#2ecc40; border:1px solid #1b7a26; border-radius:8px;"
                        : "background-color:#5a5a5a; border:1px solid #333; border-radius:8px;");
}

}  // namespace

// Makes the version of a text that a text box shows: control characters go, except line feed and
// tab. "OK\r\n" becomes "OK\n". Zero bytes go too, so the callers can pass the result on as a C
// string without losing its tail.
std::string displayText(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (char ch : raw) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n' || c == '\t' || c >= 0x20) out.push_back(ch);
    }
    return out;
}

// One loaded panel: the widget tree, the description parsed from the same file, and the helpers
// tied to them. The root is a bare pointer that discardPanel and ~QtUi delete; the helpers are
// owned and go with the Panel.
struct QtUi::Panel {
    QWidget* root = nullptr;
    PanelDesc desc;
    std::map<int, QWidget*> widgets;
    // Kept beside the widget, because the widget holds the filtered text of displayText. getText
    // answers from here.
    std::map<int, std::string> text;  // exact contents of text boxes
    std::unique_ptr<CloseFilter> filter;
    // Command fields (a text field with a callback): their sent lines, and
    // the filter that recalls them with Up and Down.
    std::map<int, LineHistory> history;
    std::vector<std::unique_ptr<QObject>> recallers;
};

namespace {

// Up and Down in a command field recall the lines sent from it.
class Recall : public QObject {
public:
    // Both pointers are borrowed from the Panel that owns this filter.
    Recall(QLineEdit* field, LineHistory* history) : field_(field), history_(history) {}

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override {
        if (obj != field_ || ev->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(ev)->key();
        if (key != Qt::Key_Up && key != Qt::Key_Down) return false;
        std::string line;
        // Up hands over the line now in the field as well, Down does not. The text changes only if
        // the history has a line to give, but the key is swallowed either way.
        if (key == Qt::Key_Up ? history_->up(field_->text().toStdString(), &line) : history_->down(&line))
            field_->setText(QString::fromStdString(line));
        return true;
    }

private:
    QLineEdit* field_;
    LineHistory* history_;
};

}  // namespace

QtUi::QtUi() = default;

// The widgets and the timer are deleted here in the body, ahead of the members. An application
// object made by init is such a member, and widgets must not outlive it.
QtUi::~QtUi() {
    for (auto& [h, d] : dialogs_) delete d;
    for (auto& [h, p] : panels_) delete p->root;
    delete comTimer_;
}

// Null for an unknown handle. The pointer is good until the panel is discarded, so it must be
// fetched again after a callback has run.
QtUi::Panel* QtUi::panel(int handle) {
    auto it = panels_.find(handle);
    return it == panels_.end() ? nullptr : it->second.get();
}

QWidget* QtUi::panelWidget(int handle) {
    Panel* p = panel(handle);
    return p ? p->root : nullptr;
}

// Null for an unknown panel as well as for an unknown control. The setters and getters built on it
// therefore answer kErrControl in both cases.
QWidget* QtUi::controlWidget(int handle, int control) {
    Panel* p = panel(handle);
    if (!p) return nullptr;
    auto it = p->widgets.find(control);
    return it == p->widgets.end() ? nullptr : it->second;
}

QDialog* QtUi::progressDialog(int handle) {
    auto it = dialogs_.find(handle);
    return it == dialogs_.end() ? nullptr : it->second;
}

// Returns 1 when a QApplication is ready, 0 when not. An application that exists already is used
// and not owned; one without widget support fails the cast below. A second call is harmless, as
// both the application and the timer are made once.
int QtUi::init(char** argv) {
    if (!QApplication::instance()) {
        // QApplication keeps a reference to argc and the argument array for its whole life, so
        // neither may be a local of this call.
        static int argc = 0;
        static char* noArgs[] = {const_cast<char*>("vesk"), nullptr};
        char** args = argv ? argv : noArgs;
        argc = 0;
        while (args[argc]) ++argc;
        ownApp_ = std::make_unique<QApplication>(argc, args);
        if (!ownApp_) return 0;
    }
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return 0;
    if (!comTimer_) {
        comTimer_ = new QTimer();
        comTimer_->setInterval(kComPollMs);
        // Received serial data reaches its callbacks from this timer, and so only while events are
        // being processed. Code that blocks without doing so holds the data up.
        QObject::connect(comTimer_, &QTimer::timeout, [] { dispatchComCallbacks(); });
        comTimer_->start();
    }
    return 1;
}

// Builds a panel in steps: parse the description, let Qt create the widgets from the same file,
// match them by number, connect the callbacks. On failure it returns kErrPanel with the reason in
// loadError_ and uses up no handle.
int QtUi::loadPanel(const std::string& file, int panelId) {
    auto p = std::make_unique<Panel>();
    if (!parsePanelFile(file, panelId, &p->desc, &loadError_)) return kErrPanel;
    QFile f(QString::fromStdString(file));
    if (!f.open(QIODevice::ReadOnly)) {
        loadError_ = "cannot read " + file;
        return kErrPanel;
    }
    Loader loader;
    p->root = loader.load(&f);
    if (!p->root) {
        loadError_ = loader.errorString().toStdString();
        return kErrPanel;
    }
    const int handle = nextPanel_++;
    // The file gives a widget its control number in the dynamic property ctrlId. Widgets without
    // one, such as frames, are not reachable by number.
    for (QWidget* w : p->root->findChildren<QWidget*>()) {
        QVariant id = w->property("ctrlId");
        if (!id.isValid()) continue;
        p->widgets[id.toInt()] = w;
    }
    for (const Control& c : p->desc.controls) {
        QWidget* w = p->widgets[c.id];
        if (!w) continue;
        if (c.kind == CtrlKind::TextBox) {
            if (auto* te = qobject_cast<QPlainTextEdit*>(w)) {
                te->setReadOnly(true);
                te->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
                // The exact text starts from what the file put in the box, so later additions by
                // setText follow on from it.
                p->text[c.id] = te->toPlainText().toStdString();
            }
        }
        if (c.kind == CtrlKind::Led) {
            w->setFixedSize(16, 16);
            setLed(w, 0);
        }
        // Signals are connected after the loader has set the values from the file, so loading runs
        // no callback. A control without a callback is never connected.
        if (c.callback.empty()) continue;
        const int id = c.id;
        const std::string name = c.callback;
        // Captures numbers, not pointers, so commit finds the panel and control afresh each time.
        auto fire = [this, handle, id] { commit(handle, id); };
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            QObject::connect(b, &QAbstractButton::clicked, b, fire);
        } else if (auto* le = qobject_cast<QLineEdit*>(w)) {
            QObject::connect(le, &QLineEdit::returnPressed, le, fire);
            p->recallers.push_back(std::make_unique<Recall>(le, &p->history[id]));
            le->installEventFilter(p->recallers.back().get());
        } else if (auto* cb = qobject_cast<QComboBox*>(w)) {
            // A ring: an entry chosen, or a typed one committed with Enter.
            QObject::connect(cb, QOverload<int>::of(&QComboBox::activated), cb, fire);
            // A typed entry is committed when it is confirmed: Enter, Tab or
            // a click elsewhere (the Open port button among them).
            if (QLineEdit* typed = cb->lineEdit()) {
                QObject::connect(typed, &QLineEdit::editingFinished, cb, [this, handle, id, typed] {
                    if (typed->isModified()) {
                        // Cleared before the commit, because a callback that opens a message box
                        // takes the focus away, which would report the end of editing again and
                        // commit the same text twice. Text set by the program or picked from the
                        // list does not count as modified.
                        typed->setModified(false);
                        commit(handle, id);
                    }
                });
            }
        } else if (auto* sb = qobject_cast<QSpinBox*>(w)) {
            // A number field: each new value (typed, stepped or set).
            QObject::connect(sb, QOverload<int>::of(&QSpinBox::valueChanged), sb, fire);
        }
    }
    p->filter = std::make_unique<CloseFilter>(this, handle);
    p->root->installEventFilter(p->filter.get());
    p->root->setAcceptDrops(true);
    if (!p->desc.title.empty()) p->root->setWindowTitle(QString::fromStdString(p->desc.title));
    // Stored last, when nothing can fail any more. Until then commit would not know the handle.
    panels_[handle] = std::move(p);
    return handle;
}

int QtUi::displayPanel(int handle) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    p->root->show();
    return 0;
}

int QtUi::run() {
    // quit may have been called before the loop began, for instance while the program was
    // starting. The request is then honoured at once with its code, and cleared so that a later
    // run is not cut short.
    if (quitRequested_) {
        quitRequested_ = false;
        return quitCode_;
    }
    QEventLoop loop;
    // Points at a local and is reset right after the loop ends; quit uses it to tell whether there
    // is a loop to leave.
    loop_ = &loop;
    int code = loop.exec();
    loop_ = nullptr;
    quitRequested_ = false;
    return code;
}

void QtUi::quit(int code) {
    quitCode_ = code;
    if (loop_) {
        loop_->exit(code);
    } else {
        quitRequested_ = true;
    }
}

int QtUi::discardPanel(int handle) {
    auto it = panels_.find(handle);
    if (it == panels_.end()) return kErrPanel;
    // Taken off first, so that nothing that happens during the deletion reaches the callback.
    // Erasing the entry then frees the filter, the histories and the recallers, after the widgets
    // that used them.
    it->second->root->removeEventFilter(it->second->filter.get());
    delete it->second->root;
    panels_.erase(it);
    return 0;
}

// Lamps are recognised by the description and so come first; the rest go by widget class. A number
// field with a callback commits when its value really changes, since valueChanged also fires for
// values set by the program. Check boxes and lists do not, as their signals answer to the user
// alone.
int QtUi::setInt(int handle, int control, int value) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    Panel* p = panel(handle);
    const Control* c = p->desc.find(control);
    if (c && c->kind == CtrlKind::Led) {
        setLed(w, value ? 1 : 0);
        return 0;
    }
    if (auto* sb = qobject_cast<QSpinBox*>(w)) {
        sb->setValue(value);
        return 0;
    }
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
        check->setChecked(value != 0);
        return 0;
    }
    if (auto* cb = qobject_cast<QComboBox*>(w)) {
        // A number that is in the list is chosen there; one that is not is typed into the edit
        // field instead.
        int idx = cb->findText(QString::number(value));
        if (idx >= 0) {
            cb->setCurrentIndex(idx);
        } else {
            cb->setEditText(QString::number(value));
        }
        return 0;
    }
    return kErrKind;
}

// For a text box this appends and does not replace; resetTextBox is the way to start over. Fields,
// labels and editable lists are replaced.
int QtUi::setText(int handle, int control, const std::string& text) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    if (auto* te = qobject_cast<QPlainTextEdit*>(w)) {
        panel(handle)->text[control] += text;
        QTextCursor cur = te->textCursor();
        cur.movePosition(QTextCursor::End);
        // One byte becomes one character in a text box, whatever its value, whereas the other
        // controls take their text as UTF-8.
        cur.insertText(QString::fromLatin1(displayText(text).c_str()));
        te->setTextCursor(cur);
        // Keeps the newest line in view as a log grows.
        te->verticalScrollBar()->setValue(te->verticalScrollBar()->maximum());
        return 0;
    }
    if (auto* le = qobject_cast<QLineEdit*>(w)) {
        le->setText(QString::fromStdString(text));
        return 0;
    }
    if (auto* lb = qobject_cast<QLabel*>(w)) {
        lb->setText(QString::fromStdString(text));
        return 0;
    }
    if (auto* cb = qobject_cast<QComboBox*>(w); cb && cb->isEditable()) {
        cb->setEditText(QString::fromStdString(text));
        return 0;
    }
    return kErrKind;
}

int QtUi::getInt(int handle, int control, int* value) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    const Control* c = panel(handle)->desc.find(control);
    if (c && c->kind == CtrlKind::Led) {
        *value = w->property("ledValue").toInt();
        return 0;
    }
    if (auto* sb = qobject_cast<QSpinBox*>(w)) {
        *value = sb->value();
        return 0;
    }
    if (auto* check = qobject_cast<QCheckBox*>(w)) {
        *value = check->isChecked() ? 1 : 0;
        return 0;
    }
    if (auto* cb = qobject_cast<QComboBox*>(w)) {
        bool ok = false;
        // Reads a list's text as a number: " 115200 " gives 115200, and "auto" gives 0. The call
        // still reports success, so a caller that must tell the two apart needs getText.
        int v = cb->currentText().trimmed().toInt(&ok);
        *value = ok ? v : 0;
        return 0;
    }
    return kErrKind;
}

int QtUi::getText(int handle, int control, std::string* text) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    if (qobject_cast<QPlainTextEdit*>(w)) {
        *text = panel(handle)->text[control];
        return 0;
    }
    if (auto* le = qobject_cast<QLineEdit*>(w)) {
        *text = le->text().toStdString();
        return 0;
    }
    if (auto* lb = qobject_cast<QLabel*>(w)) {
        *text = lb->text().toStdString();
        return 0;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        *text = b->text().toStdString();
        return 0;
    }
    if (auto* cb = qobject_cast<QComboBox*>(w)) {
        *text = cb->currentText().toStdString();
        return 0;
    }
    if (auto* sb = qobject_cast<QSpinBox*>(w)) {
        *text = sb->cleanText().toStdString();
        return 0;
    }
    return kErrKind;
}

int QtUi::setDimmed(int handle, int control, bool dimmed) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    w->setEnabled(!dimmed);
    return 0;
}

// Marks a control as an error with red text and an icon before it, or takes the mark away. The
// state is kept in a property for getAlert.
int QtUi::setAlert(int handle, int control, bool alert) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    w->setProperty("veskAlert", alert);
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, alert ? QColor(0xB0, 0x00, 0x20) : QApplication::palette(w).color(QPalette::WindowText));
    w->setPalette(pal);
    // The error icon in its own label just before the text, in the same row.
    auto* icon = w->parentWidget() ? w->parentWidget()->findChild<QLabel*>(w->objectName() + "AlertIcon") : nullptr;
    if (!icon && alert && w->parentWidget()) {
        auto* row = w->parentWidget()->layout();
        QBoxLayout* box = nullptr;
        // The control may sit in a row nested inside the parent's main layout, so all layouts
        // below the parent are searched for the one that holds it. In a grid or form no box is
        // found, and the mark is the colour alone.
        for (QLayout* l : w->parentWidget()->findChildren<QLayout*>())
            if (l->indexOf(w) >= 0) box = qobject_cast<QBoxLayout*>(l);
        if (!box) box = qobject_cast<QBoxLayout*>(row);
        if (box && box->indexOf(w) >= 0) {
            icon = new QLabel(w->parentWidget());
            icon->setObjectName(w->objectName() + "AlertIcon");
            const int side = w->fontMetrics().height();
            icon->setPixmap(w->style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(side, side));
            // Inserted at the control's own index, which pushes the control one place on: at index
            // 2, the icon takes 2 and the control becomes 3.
            box->insertWidget(box->indexOf(w), icon, 0, Qt::AlignTop);
        }
    }
    if (icon) icon->setVisible(alert);
    return 0;
}

int QtUi::getAlert(int handle, int control, bool* alert) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    *alert = w->property("veskAlert").toBool();
    return 0;
}

int QtUi::getDimmed(int handle, int control, bool* dimmed) {
    QWidget* w = controlWidget(handle, control);
    // Also true when a parent widget is disabled, for Qt then counts its children as disabled.
    if (!w) return kErrControl;
    *dimmed = !w->isEnabled();
    return 0;
}

int QtUi::setLabel(int handle, int control, const std::string& label) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(QString::fromStdString(label));
        return 0;
    }
    if (auto* lb = qobject_cast<QLabel*>(w)) {
        lb->setText(QString::fromStdString(label));
        return 0;
    }
    return kErrKind;
}

int QtUi::getLabel(int handle, int control, std::string* label) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        *label = b->text().toStdString();
        return 0;
    }
    if (auto* lb = qobject_cast<QLabel*>(w)) {
        *label = lb->text().toStdString();
        return 0;
    }
    return kErrKind;
}

int QtUi::resetTextBox(int handle, int control, const std::string& text) {
    QWidget* w = controlWidget(handle, control);
    if (!w) return kErrControl;
    auto* te = qobject_cast<QPlainTextEdit*>(w);
    if (!te) return kErrKind;
    // The exact copy and the shown text are replaced together, so that getText does not bring back
    // what was cleared.
    panel(handle)->text[control] = text;
    te->setPlainText(QString::fromLatin1(displayText(text).c_str()));
    return 0;
}

int QtUi::confirmPopup(const std::string& title, const std::string& message) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::Yes | QMessageBox::No);
    // No is the default, so an absent-minded Enter does not agree. Anything but Yes, closing the
    // box included, returns 0.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? 1 : 0;
}

// Returns the number of the chosen button, counted from 1 in the order given. That list needs at
// least one entry, as its first and last become the default and the escape button.
int QtUi::choicePopup(const std::string& title, const std::string& message, const std::vector<std::string>& buttons) {
    QMessageBox box(QMessageBox::Question, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::NoButton);
    std::vector<QAbstractButton*> made;
    for (size_t i = 0; i < buttons.size(); ++i) {
        const bool last = i + 1 == buttons.size() && buttons.size() > 1;
        // For three buttons the roles are accept, destructive and reject. Platforms arrange
        // buttons by role, so the order on screen can differ from that of the list; the result
        // follows the list. With three, the middle one returns 2 and Escape 3.
        const auto role = i == 0 ? QMessageBox::AcceptRole : last ? QMessageBox::RejectRole : QMessageBox::DestructiveRole;
        made.push_back(box.addButton(QString::fromStdString(buttons[i]), role));
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(made.front()));
    box.setEscapeButton(made.back());
    box.exec();
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return static_cast<int>(i) + 1;
    return static_cast<int>(made.size());
}

int QtUi::setTitle(int handle, const std::string& title) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    p->root->setWindowTitle(QString::fromStdString(title));
    return 0;
}

int QtUi::getTitle(int handle, std::string* title) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    *title = p->root->windowTitle().toStdString();
    return 0;
}

int QtUi::fileSavePopup(const std::string& directory, const std::string& name, const std::string& title,
                        std::string* path) {
    // Without a directory the dialog starts from the bare name; a leading slash would have pointed
    // it at the root.
    const QString start = QString::fromStdString(directory.empty() ? name : directory + "/" + name);
    const QString chosen = QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title), start,
                                                        "Text files (*.txt *.log);;All files (*)");
    // Cancelled: 0 is returned and the caller's path is left as it was.
    if (chosen.isEmpty()) return 0;
    *path = QFile::encodeName(chosen).toStdString();
    return 1;
}

namespace {
// A list's drop-down as wide as its longest entry, up to the screen's width
// (and never narrower than the field).
void fitPopupWidth(QComboBox* cb) {
    const QFontMetrics metrics(cb->view()->font());
    int widest = 0;
    for (int i = 0; i < cb->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(cb->itemText(i)));
    // Room for the frame on both sides, a scroll bar and two average characters. With a frame of
    // 1, a scroll bar of 16 and characters of 7 that is 2 + 16 + 14 = 32, so an entry 300 wide
    // asks for 332.
    const int frame = 2 * cb->view()->frameWidth() + cb->style()->pixelMetric(QStyle::PM_ScrollBarExtent) +
                      2 * metrics.averageCharWidth();
    QScreen* screen = cb->screen() ? cb->screen() : QGuiApplication::primaryScreen();
    const int most = screen ? screen->availableGeometry().width() : widest + frame;
    cb->view()->setMinimumWidth(std::min(widest + frame, most));
}
}  // namespace

int QtUi::clearList(int handle, int control) {
    auto* cb = qobject_cast<QComboBox*>(controlWidget(handle, control));
    if (!cb) return kErrControl;
    // Clearing the list of an editable box empties its edit field too, so the text is saved and
    // put back. A control that is no list gives kErrControl here, as an unknown one does.
    const QString typed = cb->currentText();
    cb->clear();
    cb->setEditText(typed);
    return 0;
}

int QtUi::insertListItem(int handle, int control, int index, const std::string& label) {
    auto* cb = qobject_cast<QComboBox*>(controlWidget(handle, control));
    if (!cb) return kErrControl;
    const QString typed = cb->currentText();
    // A negative index appends, and one past the end is cut back to it: 9 in a list of three
    // becomes 3.
    const int at = index < 0 ? cb->count() : std::min(index, cb->count());
    const QString text = QString::fromStdString(label);
    cb->insertItem(at, text);
    // The whole entry as its tooltip, for a screen too narrow for the list
    // (it drops down as wide as its longest entry, up to the screen's width).
    cb->setItemData(at, text, Qt::ToolTipRole);
    cb->setEditText(typed);  // the list grows; what is chosen stays
    fitPopupWidth(cb);
    return 0;
}

void QtUi::messagePopup(const std::string& title, const std::string& message) {
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                    QString::fromStdString(message), QMessageBox::Ok);
    box.exec();
}

void QtUi::errorPopup(const std::string& title, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::Ok);
    box.exec();
}

int QtUi::fileSelectPopup(const std::string& directory, const std::string& pattern, const std::string& typeList,
                          const std::string& title, std::string* path) {
    // "*.bin;*.hex" is one filter of two patterns.
    auto filter = [](const std::string& p) {
        // Qt separates the patterns of a filter by spaces, so "*.bin;*.hex" becomes "Images (*.bin
        // *.hex)".
        return QString("Images (%1)").arg(QString::fromStdString(p).split(';', Qt::SkipEmptyParts).join(' '));
    };
    QStringList filters = {filter(pattern.empty() ? "*" : pattern)};
    // Offered as a second choice only when it differs from the first, which the dialog starts
    // with.
    if (!typeList.empty() && typeList != pattern) filters << filter(typeList);
    filters << "All files (*)";
    QString chosen = QFileDialog::getOpenFileName(nullptr, QString::fromStdString(title),
                                                  QString::fromStdString(directory), filters.join(";;"));
    if (chosen.isEmpty()) return 0;
    *path = QFile::encodeName(chosen).toStdString();
    return 1;
}

void QtUi::processDrawEvents() {
    // Redraw only: no timers, no input, so no callback runs from here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Pending layout changes were settled above, so the windows are drawn with their new geometry.
    // repaint draws at once and does not wait for the event loop.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) w->repaint();
}

// Timers, clicks and keys are all handled here, so callbacks can run inside this call. A caller
// must expect that a panel may have been changed or discarded when it returns.
void QtUi::processSystemEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// Lets timers, redraws and close requests through during a wait, with the input filter on for just
// this one pass.
void QtUi::processWaitEvents() {
    InputOnlyForProgress filter;
    qApp->installEventFilter(&filter);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(&filter);
}

int QtUi::createProgress(const std::string& title, const std::string& label, bool modal,
                         const std::string& cancelLabel) {
    // Centred over the window it belongs to (or the screen).
    QWidget* over = QApplication::activeWindow();
    for (auto& [handle, panel] : panels_)
        if (!over && panel->root->isVisible()) over = panel->root;
    // The panel that hears of a close request on the dialog: the one underneath, or the one with
    // the lowest handle if the window underneath is no panel. The handle is captured, so a panel
    // discarded meanwhile just makes close return an error.
    int owner = panels_.empty() ? 0 : panels_.begin()->first;
    for (auto& [handle, panel] : panels_)
        if (panel->root == over) owner = handle;
    auto* d = new ProgressDialog(QString::fromStdString(title), QString::fromStdString(label), modal,
                                 QString::fromStdString(cancelLabel), [this, owner] { close(owner); });
    int h = nextDialog_++;
    dialogs_[h] = d;
    // The size must be settled before the move, which works from the dialog's centre. For an area
    // centred on (500, 400) and a dialog of 360 by 100, whose centre is (179, 49), the corner goes
    // to (321, 351).
    d->adjustSize();
    QRect area = over ? over->frameGeometry() : QApplication::primaryScreen()->availableGeometry();
    d->move(area.center() - d->rect().center());
    d->show();
    // Kept above its window by the window manager (set once shown, so that
    // Qt does not count the window as blocked by it).
    if (over && over->windowHandle() && d->windowHandle()) d->windowHandle()->setTransientParent(over->windowHandle());
    // Drawn at once, since the caller may start a long job before it next processes events.
    d->repaint();
    return h;
}

bool QtUi::progressOpen(int handle) { return dialogs_.count(handle) != 0; }

// Asking also clears the press, as takeCancel does. An unknown or closed handle counts as not
// cancelled.
bool QtUi::progressCancelled(int handle) {
    auto it = dialogs_.find(handle);
    return it != dialogs_.end() && static_cast<ProgressDialog*>(it->second)->takeCancel();
}

void QtUi::updateProgress(int handle, int, int shown) {
    auto* d = static_cast<ProgressDialog*>(dialogs_[handle]);
    // The handle must belong to an open dialog. The bar is set only when the shown value differs,
    // so frequent updates within the same percent cost nothing.
    if (d->value() != shown) d->setValue(shown);
}

// Takes the handle of an open dialog. Deleting it also removes its input filter, so the other
// windows take input again from here on.
void QtUi::discardProgress(int handle) {
    auto it = dialogs_.find(handle);
    it->second->hide();
    delete it->second;
    dialogs_.erase(it);
}

// Runs a control's callback, whether the user's action or the program's own call led here, and
// returns its result. A disabled control returns 0 without running it.
int QtUi::commit(int handle, int control) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    const Control* c = p->desc.find(control);
    QWidget* w = controlWidget(handle, control);
    if (!c || !w) return kErrControl;
    if (!w->isEnabled()) return 0;
    CtrlCallbackPtr cb = findCallback(c->callback);
    const int result = cb ? cb(handle, control, EVENT_COMMIT, nullptr, 0, 0) : 0;
    // A command field sent (by Enter, or by a button of the same callback):
    // its line is kept, remembered and selected, so that the next one typed
    // replaces it.
    p = panel(handle);
    // Looked up again because the callback may have discarded its own panel. The callback's result
    // is still returned then, and the fields, now gone, are left alone.
    if (!p) return result;
    for (auto& [id, history] : p->history) {
        const Control* field = p->desc.find(id);
        auto* le = qobject_cast<QLineEdit*>(controlWidget(handle, id));
        // Fields are matched by callback name, not by control number, so pressing a Send button
        // that shares a field's callback also records that field's line.
        if (!field || !le || field->callback != c->callback || !le->isEnabled()) continue;
        history.sent(le->text().toStdString());
        le->setFocus(Qt::OtherFocusReason);
        le->selectAll();
    }
    return result;
}

// Hands the path to the panel's callback as its event data. The pointer is good during the call,
// so a callback that needs the path later has to copy it.
int QtUi::dropped(int handle, const std::string& path) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    PanelCallbackPtr cb = findPanelCallback(p->desc.callback);
    return cb ? cb(handle, EVENT_FILE_DROPPED, const_cast<char*>(path.c_str()), 0, 0) : 0;
}

// Closes nothing itself: it tells the panel's callback, which decides whether to discard the panel
// or quit. Without a callback the request has no effect and 0 is returned.
int QtUi::close(int handle) {
    Panel* p = panel(handle);
    if (!p) return kErrPanel;
    PanelCallbackPtr cb = findPanelCallback(p->desc.callback);
    return cb ? cb(handle, EVENT_CLOSE, nullptr, 0, 0) : 0;
}

}  // namespace platform
