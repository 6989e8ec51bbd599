/*
 * Shows a programming station in Qt widgets: one painted tile for each port, the shift figures,
 * the refused scans, the latest notice and a field for the scanner. A timer calls poll(), which
 * lets the run write into the feed, and refresh() then copies what is new from the feed into the
 * labels and asks the grid to repaint the changed tiles. Scans go the other way, from the field
 * through scanned() to the feed and the run. The window owns the feed and the grid only borrows
 * it, so whoever replaces the feed has to hand the new one to the grid before events are handled
 * again. The lock is shared by the buttons, the password dialog and closing. The two functions at
 * the end open the window, either as the whole program or beside the panel.
 */
#include "app/station_qt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "app/station_text.h"
#include "app/window_settings.h"

namespace app {

// Every tile in one widget, painted in one pass: 32 tiles cost one paint
// and no layout, and nothing is drawn while nothing changes. Each tile has
// a child of its own that paints nothing and carries what the tile says
// (its accessible name and description, its tooltip) for a screen reader,
// a test, a pointer that rests on it.
class TileGrid : public QWidget {
public:
    explicit TileGrid(const StationFeed* feed, QWidget* parent) : QWidget(parent), feed_(feed) {
        setObjectName("tiles");
        setMinimumSize(320, 160);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        // Qt no longer clears the background before painting, so paintEvent has to fill the whole
        // area itself or old pixels stay.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

    // The toolkit's width of a tile's text.
    double measure(const std::string& s, int px, bool bold) const {
        // Measures with the font that paintTile draws with, its lower size limit included, so a
        // line that fits here also fits on the screen.
        return QFontMetricsF(tileFont(px, bold)).horizontalAdvance(QString::fromStdString(s));
    }

    // Worked out anew from the feed on each call, in the grid's own coordinates. The index must be
    // below the number of tiles the feed has now.
    TileLayout layoutOf(size_t i) const {
        const Tile& t = feed_->tiles()[i];
        return LayOutTile(TextOf(t), static_cast<int>(i) == feed_->nextPort(), t.progress(), box(i),
                          [this](const std::string& s, int px, bool bold) { return measure(s, px, bold); });
    }

    Box box(size_t i) const {
        return TileBox(static_cast<int>(feed_->tiles().size()), static_cast<int>(i), width(), height());
    }

    // The widgets are children of the grid, and their number follows the feed's tiles at the next
    // changed(). A pointer taken from here dies when the feed comes to have fewer tiles.
    const std::vector<QWidget*>& spots() const { return spots_; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x20, 0x22, 0x26));
        const auto& tiles = feed_->tiles();
        if (tiles.empty()) {
            p.setPen(Qt::white);
            QFont f = font();
            f.setPointSizeF(f.pointSizeF() * 1.6);
            p.setFont(f);
            p.drawText(rect(), Qt::AlignCenter, feed_->finished() ? "The station has stopped" : "Press Start");
            return;
        }
        // Only the tiles that changed are asked for again.
        for (size_t i = 0; i < tiles.size(); ++i) {
            // toAlignedRect rounds outwards, so a tile that covers only part of a pixel at the
            // edge of the asked area is painted too.
            const QRectF r = tileRect(i);
            if (event->rect().intersects(r.toAlignedRect()))
                paintTile(p, i, r, static_cast<int>(i) == feed_->nextPort());
        }
    }

    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // The children are not in a Qt layout, so each new size has to be passed on here, or
        // tooltips would answer at the old places.
        for (size_t i = 0; i < spots_.size(); ++i) spots_[i]->setGeometry(tileRect(i).toAlignedRect());
    }

private:
    static QColor colour(TileColour c) {
        const Rgb rgb = ColourOf(c);
        return QColor(rgb.r, rgb.g, rgb.b);
    }

    QFont tileFont(int px, bool bold) const {
        QFont f = font();
        // Qt takes only sizes above zero, and a very small tile could work out to none; 6 pixels
        // is the least.
        f.setPixelSize(std::max(6, px));
        f.setBold(bold);
        return f;
    }

    void paintTile(QPainter& p, size_t i, const QRectF& r, bool next) {
        const TileText text = TextOf(feed_->tiles()[i]);
        p.setPen(Qt::NoPen);
        p.setBrush(colour(text.background));
        p.drawRoundedRect(r, 6, 6);
        // The tile the next code is for: a thick white frame and "NEXT".
        if (next) {
            p.setBrush(Qt::NoBrush);
            // The frame grows with the tile: one 220 pixels high gets a pen of 10, and anything up
            // to 88 pixels high gets the least, 4.
            p.setPen(QPen(Qt::white, std::max(4.0, r.height() / 22)));
            p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 6, 6);
        }
        const QColor ink = colour(text.ink);
        const TileLayout layout = layoutOf(i);
        p.setPen(ink);
        for (const TextLine& l : layout.lines) {
            p.setFont(tileFont(l.px, l.bold));
            p.drawText(QRectF(l.box.x, l.box.y, l.box.w, l.box.h),
                       static_cast<int>((l.right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine),
                       QString::fromStdString(l.text));
        }
        if (layout.bar) {
            const QRectF bar(layout.bar->x, layout.bar->y, layout.bar->w, layout.bar->h);
            p.setPen(QPen(ink, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRect(bar);
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            // The filled part is the outline's width times the progress: a bar 200 pixels wide at
            // 0.25 is filled for 50. A tile with a bar but no progress value shows an empty
            // outline.
            p.drawRect(QRectF(bar.left(), bar.top(), bar.width() * feed_->tiles()[i].progress().value_or(0), bar.height()));
        }
    }

    // What tile `i` says, on its child.
    void describe(size_t i) {
        const bool next = static_cast<int>(i) == feed_->nextPort();
        const TileText text = TextOf(feed_->tiles()[i]);
        const QString name = QString::fromStdString(TileName(text, next));
        const QString description = QString::fromStdString(TileDescription(text));
        QWidget* spot = spots_[i];
        // Each text is set only when it differs, so a tile whose colour or bar alone changed
        // leaves its name, description and tooltip as they were.
        if (spot->accessibleName() != name) spot->setAccessibleName(name);
        if (spot->accessibleDescription() != description) spot->setAccessibleDescription(description);
        const QString tip = description.isEmpty() ? name : name + "\n" + description;
        if (spot->toolTip() != tip) spot->setToolTip(tip);
    }

    const StationFeed* feed_;
    std::vector<long> drawn_;  // each tile's version as last drawn
    std::vector<QWidget*> spots_;
    // The feed's next port at the last changed(). It is kept because the tile that loses the frame
    // must be repainted as well, though its own version may not have moved.
    int drawnNext_ = -1;

public:
    // Forgetting the drawn versions makes the next changed() find a different count as soon as the
    // feed has tiles, so all of them are described and drawn again. Without it, a tile of the new
    // feed whose version equals the old one's would keep its old text.
    void setFeed(const StationFeed* feed) {
        feed_ = feed;
        drawn_.clear();
        update();
    }

    QRectF tileRect(size_t i) const {
        const Box b = box(i);
        return QRectF(b.x, b.y, b.w, b.h);
    }

    // Asks for the tiles that changed since they were drawn.
    void changed() {
        const auto& tiles = feed_->tiles();
        if (drawn_.size() != tiles.size()) {
            // The value -1 marks a tile as not drawn yet, so that the loop below describes each
            // one.
            drawn_.assign(tiles.size(), -1);
            while (spots_.size() > tiles.size()) delete spots_.back(), spots_.pop_back();
            while (spots_.size() < tiles.size()) {
                auto* spot = new QWidget(this);
                spot->setObjectName(QString("tile%1").arg(spots_.size() + 1));
                spot->setFocusPolicy(Qt::NoFocus);
                // Until the push below, spots_.size() is still the new tile's index: index 0 is
                // named tile1 and gets the place of tile 0. Pushing earlier would shift the
                // geometry by one tile.
                spot->setGeometry(tileRect(spots_.size()).toAlignedRect());
                spot->show();
                spots_.push_back(spot);
            }
            update();
        }
        for (size_t i = 0; i < tiles.size(); ++i) {
            const bool next = static_cast<int>(i) == feed_->nextPort() || static_cast<int>(i) == drawnNext_;
            // A tile is skipped when its version is unchanged, unless it gains or loses the frame.
            // When the next port moves from 2 to 5, tiles 2 and 5 are redrawn even with unchanged
            // versions, and the others are left alone.
            if (tiles[i].version == drawn_[i] && !(next && drawnNext_ != feed_->nextPort())) continue;
            drawn_[i] = tiles[i].version;
            describe(i);
            update(tileRect(i).toAlignedRect().adjusted(-2, -2, 2, 2));
        }
        // Stored only after the loop, which still compares against the old value.
        drawnNext_ = feed_->nextPort();
        // With no tiles the loop asks for nothing, yet the text in the middle depends on whether
        // the feed has finished.
        if (tiles.empty()) update();
    }
};

// Builds the rows from top to bottom, connects them and starts the timer. The lock is read before
// the closing refresh(), so a window that opens locked shows it from its first display.
StationWindow::StationWindow(StationSetup setup, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), feed_(std::make_unique<StationFeed>()) {
    setWindowTitle("Vesk station");
    setObjectName("stationWindow");
    // Large type, to be read from two metres; the sizes follow the
    // system's own (and so its scaling).
    const int base = std::max(16, QFontInfo(font()).pixelSize());
    // The markers are filled in the order of the arg calls, with whole-number division. A base of
    // 16 gives 25 for %1, 32 for %2, 41 for %3, 16 for %4 and 20 for %5.
    setStyleSheet(QString("QPushButton { font-size: %1px; font-weight: bold; padding: 6px 20px; }"
                          "QLabel#shiftFigures { font-size: %1px; font-weight: bold; }"
                          "QLabel#lockState { font-size: %2px; font-weight: bold; }"
                          "QLabel#lockState { color: #b00000; }"
                          "QLabel#notice { font-size: %1px; }"
                          "QLabel#jobLine { font-size: %5px; font-weight: bold; }"
                          "QLabel#refusalsTitle { font-size: %4px; font-weight: bold; }"
                          "QLabel#refusals { font-size: %4px; }"
                          "QLabel#nextCode, QLabel#scanLabel, QLineEdit#scanField { font-size: %3px; font-weight: bold; }")
                      .arg(base * 8 / 5)
                      .arg(base * 2)
                      .arg(base * 13 / 5)
                      .arg(base)
                      .arg(base * 5 / 4));
    auto* top = new QHBoxLayout;
    auto button = [&](const char* text, const char* name, const char* tip) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setToolTip(tip);
        // A click never takes the focus from the scan field.
        b->setFocusPolicy(Qt::NoFocus);
        top->addWidget(b);
        return b;
    };
    startButton_ = button("Start", "startButton", "Start the station on its ports");
    stopButton_ = button("Stop", "stopButton", "Stop once the boards being programmed are done");
    shift_ = new QLabel(this);
    shift_->setObjectName("shiftFigures");
    // Rich text for one reason: only the pool's figure turns red when it runs low.
    shift_->setTextFormat(Qt::RichText);
    // The figures take a second line before the window outgrows the screen.
    shift_->setWordWrap(true);
    // Ignored means the text's own width does not widen the window; the label takes whatever the
    // buttons leave in the row.
    shift_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    top->addWidget(shift_, 1);
    lockState_ = new QLabel(this);
    lockState_->setObjectName("lockState");
    top->addWidget(lockState_);
    lockButton_ = button("Lock", "lockButton", "Lock the station view: only Start, Stop and the scan field work");

    // Under the buttons: the job and image the station runs, so that the
    // line can see it runs the right one.
    job_ = new QLabel(this);
    job_->setObjectName("jobLine");
    job_->setTextFormat(Qt::PlainText);
    job_->setWordWrap(true);
    job_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid_ = new TileGrid(feed_.get(), this);
    // Beside the tiles: every refused or lost scan, newest first.
    auto* refusalsTitle = new QLabel("Refused and lost scans", this);
    refusalsTitle->setObjectName("refusalsTitle");
    refusals_ = new QLabel(this);
    refusals_->setObjectName("refusals");
    refusals_->setTextFormat(Qt::PlainText);
    refusals_->setWordWrap(true);
    refusals_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Ignored in both directions, so a long list cannot push the window larger. What does not fit
    // is cut off at the bottom, where the oldest entries are.
    refusals_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    refusals_->setAccessibleName("Refused and lost scans");
    auto* refusalsColumn = new QVBoxLayout;
    refusalsColumn->addWidget(refusalsTitle);
    refusalsColumn->addWidget(refusals_, 1);
    auto* middle = new QHBoxLayout;
    middle->addWidget(grid_, 4);
    middle->addLayout(refusalsColumn, 1);
    next_ = new QLabel(this);
    next_->setObjectName("nextCode");
    notice_ = new QLabel(this);
    notice_->setObjectName("notice");
    notice_->setTextFormat(Qt::PlainText);
    notice_->setWordWrap(true);
    scan_ = new QLineEdit(this);
    scan_->setObjectName("scanField");
    scan_->setPlaceholderText("scan a board's code (or @N for port N)");
    auto* scanRow = new QHBoxLayout;
    auto* scanLabel = new QLabel("Scan", this);
    scanLabel->setObjectName("scanLabel");
    scanRow->addWidget(scanLabel);
    scanRow->addWidget(scan_, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(job_);
    layout->addLayout(middle, 1);
    layout->addWidget(next_);
    layout->addWidget(notice_);
    layout->addLayout(scanRow);

    connect(scan_, &QLineEdit::returnPressed, this, [this] { scanned(); });
    // A start that fails without giving a reason opens no message box.
    connect(startButton_, &QPushButton::clicked, this, [this] {
        std::string why;
        if (!start(&why) && !why.empty()) QMessageBox::warning(this, "Station", QString::fromStdString(why));
    });
    connect(stopButton_, &QPushButton::clicked, this, [this] { stop(); });
    connect(lockButton_, &QPushButton::clicked, this, [this] { locked_ ? askToUnlock() : lock(); });
    // The focus always comes back to the scan field.
    qApp->installEventFilter(this);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { poll(); });
    // Twenty polls a second. The timer also runs without a station, because the countdown after a
    // wrong password needs it.
    timer_->start(50);
    resize(1280, 800);
    // The settings may have it open locked: closing and opening it again
    // does not take the lock off.
    if (const std::string why = LockAtStart(setup_, &locked_); !why.empty()) feed_->said(why);
    refresh();
}

StationWindow::~StationWindow() {
    qApp->removeEventFilter(this);
    // A window that goes while locked takes its note of the lock back, since nobody could unlock
    // it afterwards.
    if (locked_) NoteStationLocked(false);
}

bool StationWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusIn && watched != scan_ && isActiveWindow()) {
        // Dialogs are windows of their own and so keep their focus, which the password entry
        // needs. The move waits for the next turn of the event loop, because changing the focus
        // while FocusIn is still being delivered would nest one change in another. The event
        // itself is passed on.
        auto* w = qobject_cast<QWidget*>(watched);
        if (w && w->window() == this) QTimer::singleShot(0, scan_, [this] { scan_->setFocus(); });
    }
    return QWidget::eventFilter(watched, event);
}

// Calling it while a station runs changes nothing and returns true. StartStation gets the
// addresses of the image, the feed and the run, so it can replace them; references into the old
// feed must not be used after it.
bool StationWindow::start(std::string* why) {
    if (running()) return true;
    const bool started = StartStation(setup_, locked_, &image_, &feed_, &run_, why);
    grid_->setFeed(feed_.get());  // a new feed, also when the run did not start
    if (!started) return false;
    // The new feed's version may equal the last one seen, and refresh() would then take the window
    // as up to date.
    seenVersion_ = -1;
    refresh();
    return true;
}

// Only asks: the run goes on, and poll() keeps reading it, until the run itself reports that it
// has ended.
void StationWindow::stop() {
    if (run_ && run_->running()) {
        run_->stop();
        feed_->stopping();
    }
    refresh();
}

// Puts lines straight into the feed without a run, so they go through the same display path as a
// live station's.
void StationWindow::replay(const std::vector<std::string>& lines) {
    for (const auto& l : lines) feed_->line(l);
    seenVersion_ = -1;
    refresh();
}

void StationWindow::lock() {
    if (const std::string why = LockStation(setup_, &locked_); !why.empty())
        QMessageBox::warning(this, "Lock", QString::fromStdString(why));
    refresh();
}

bool StationWindow::unlock(const std::string& typed) {
    const bool ok = UnlockStation(setup_, typed, &locked_, &wait_) == Unlocked::Yes;
    // No real state is negative, so this forces the redraw and the lock label and wait text are
    // right at once, whether or not the password was taken.
    seenState_ = -1;
    refresh();
    return ok;
}

// True when the window is not locked or has just been unlocked. A running wait, a cancelled dialog
// and a wrong password all give false, and only the wrong password is recorded as a refusal.
bool StationWindow::askPassword(const char* title) {
    if (!locked_) return true;
    // While the wait runs no password is taken: the window does not open.
    if (wait_.secondsLeft() > 0) {
        QApplication::beep();
        ++alerts_;
        seenState_ = -1;
        refresh();
        return false;
    }
    bool ok = false;
    // The dialog runs its own event loop, so the timer keeps polling the station while it is open.
    // The flag tells Cancel from an empty password that was confirmed.
    const QString typed = QInputDialog::getText(this, title, "The engineer's password:", QLineEdit::Password, "", &ok);
    if (!ok) return false;
    if (unlock(typed.toStdString())) return true;
    refusedWhileAsking(title);
    return false;
}

void StationWindow::askToUnlock() { askPassword("Unlock"); }

// The argument is the dialog's title, so the refusal names the dialog that took the text, such as
// "typed into the Unlock window".
void StationWindow::refusedWhileAsking(const char* window) {
    // What was typed is never shown: it may be a wrong password. A message
    // box here would take the next scan too.
    feed_->refuse(std::string("not the engineer's password, or a code scanned while the ") + window +
                      " window was open: an engineer unlocks again; scan the code again",
                  "(not shown)", std::string("typed into the ") + window + " window");
    refresh();
}

// The notice's number, not its text, decides, so the same refusal twice beeps twice while repeated
// refreshes of one notice stay silent. Of several notices that arrive between two refreshes, only
// the last is looked at.
void StationWindow::noticeChanged() {
    if (feed_->notice().number == lastNotice_) return;
    if (feed_->notice().refusal) {
        QApplication::beep();
        ++alerts_;
    }
    lastNotice_ = feed_->notice().number;
}

void StationWindow::scanned() {
    const std::string code = scan_->text().toStdString();
    // Cleared before anything else is decided, so the next scan never lands behind a refused one.
    scan_->clear();
    if (!running()) {
        feed_->refuse("Not running: press Start first (the code " + code + " was not taken)", code,
                      "the station was not running");
        refresh();
        return;
    }
    // The feed is told first, so the code is on record before the run gets it.
    feed_->sent(code);
    run_->send(code);
    refresh();
}

void StationWindow::poll() {
    // The focus comes back to the scan field (after a message, a click).
    if (isActiveWindow() && !QApplication::activeModalWidget() && focusWidget() != scan_) scan_->setFocus();
    // Without a run there is still the wait to count down and the clock figures to keep current.
    if (!run_) return refresh();
    const bool was = run_->running();
    run_->poll(*feed_);
    refresh();
    // Only the tick on which the run ends closes the window. closeEvent then finds nothing running
    // and accepts, unless the window was locked again in the meantime, when it asks for the
    // password once more.
    if (was && !run_->running() && closeWhenDone_) close();
}

// Built from the feed, because the label itself holds HTML.
QString StationWindow::shiftText() const {
    return QString::fromStdString(ShiftLine(feed_->shift(setup_.target, setup_.poolLow)));
}

QString StationWindow::jobText() const { return job_->text(); }

QString StationWindow::nextText() const { return QString::fromStdString(NextLine(*feed_)); }

// Returns what the label shows, so it is as old as the last refresh() that drew.
QString StationWindow::noticeText() const { return notice_->text(); }

QString StationWindow::refusalsText() const { return refusals_->text(); }

std::vector<QWidget*> StationWindow::tileWidgets() const { return grid_->spots(); }

TileLayout StationWindow::tileLayout(size_t i) const { return grid_->layoutOf(i); }

void StationWindow::refresh() {
    // Nothing new and the figures' second not turned: nothing to draw (the
    // view costs next to nothing while its boards wait).
    const long second = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    // Packs what the feed's version does not cover into one number: running, locked, one stop
    // request and 3 seconds of wait give 1 + 2 + 4 + 3072 = 3079. The parts stay apart while there
    // are fewer than 256 stop requests.
    const long state = (running() ? 1 : 0) + (locked_ ? 2 : 0) + (run_ ? run_->stopRequests() * 4 : 0) +
                       wait_.secondsLeft() * 1024;
    // A change in any one of the three is enough, so an idle window still redraws once a second.
    // Setting a seen value to -1 is how other methods force a redraw.
    if (feed_->version() == seenVersion_ && second == seenSecond_ && state == seenState_) return;
    seenVersion_ = feed_->version();
    seenSecond_ = second;
    seenState_ = state;
    const bool on = running();
    startButton_->setEnabled(!on);
    // The button goes dim after the first request, so a second click cannot send another.
    stopButton_->setEnabled(on && run_->stopRequests() == 0);
    lockButton_->setText(locked_ ? "Unlock..." : "Lock");
    lockState_->setText(locked_ ? "LOCKED" : "");
    noticeChanged();
    const ShiftFigures f = feed_->shift(setup_.target, setup_.poolLow);
    QString figures;
    // Escaping comes before the replacements, otherwise the & of each &nbsp; would itself be
    // escaped and show as text. Character 0x2011 is the hyphen that does not break. The plain
    // spaces around the separator are where the line may wrap.
    for (const Figure& x : ShiftFiguresOf(f)) {
        // A figure is never broken over two lines (not even at "First-pass").
        const QString t =
            QString::fromStdString(x.text).toHtmlEscaped().replace(" ", "&nbsp;").replace("-", QChar(0x2011));
        figures += (figures.isEmpty() ? "" : " &nbsp; ") + (x.alert ? "<span style=\"color:#b00000\">" + t + "</span>" : t);
    }
    if (shift_->text() != figures) shift_->setText(figures);
    shift_->setAccessibleName(QString::fromStdString(ShiftLine(f)));
    setText(refusals_, RefusalsText(*feed_, 40));
    setText(job_, JobHeader(*feed_));
    job_->setAccessibleName(job_->text());
    setText(next_, NextLine(*feed_));
    // The title names the next code's port too (a taskbar, a script that waits for it).
    const std::string next = NextLine(*feed_);
    const QString title = QString::fromStdString(next.empty() ? "Vesk station" : "Vesk station - " + next);
    if (windowTitle() != title) setWindowTitle(title);
    const Notice& n = feed_->notice();
    {
        // The wait after a wrong password comes first, counted down.
        const std::string wait = wait_.text(), said = n.refusal ? "REFUSED: " + n.text : n.text;
        // When both are there, the wait takes the first line and the notice the second; otherwise
        // whichever exists stands alone.
        setText(notice_, wait.empty() ? said : said.empty() ? wait : wait + "\n" + said);
        notice_->setStyleSheet(n.refusal || !wait.empty() ? "color: #b00000; font-weight: bold" : "");
    }
    // Comes after the notice was set, so the reason for the end takes its place.
    if (feed_->finished() && !feed_->endText().empty()) setText(notice_, "The station stopped: " + feed_->endText());
    grid_->changed();
}

// Setting a label's text makes Qt lay out and paint again, so an unchanged text is left alone.
void StationWindow::setText(QLabel* label, const std::string& text) {
    const QString q = QString::fromStdString(text);
    if (label->text() != q) label->setText(q);
}

// Asks for the password first when locked, then about a running station. Agreeing to stop does not
// close at once: the event is ignored, and poll() closes the window when it sees the run end, so
// boards in progress are finished first.
void StationWindow::closeEvent(QCloseEvent* event) {
    if (locked_ && !askPassword("Unlock to close")) return event->ignore();
    if (!running()) return event->accept();
    const int busy = feed_->inProgress();
    // One busy board reads "1 board is being programmed. Stop the station once it is done, and
    // close?", and three read "3 boards are" and "they are".
    const QString question =
        busy > 0 ? QString("%1 %2 being programmed. Stop the station once %3 done, and close?")
                       .arg(busy)
                       .arg(busy == 1 ? "board is" : "boards are")
                       .arg(busy == 1 ? "it is" : "they are")
                 : QString("The station is running. Stop it and close?");
    if (QMessageBox::question(this, "Close the station", question) != QMessageBox::Yes) return event->ignore();
    closeWhenDone_ = true;
    stop();
    event->ignore();
}

// Needs the toolkit already started, because even a bad option is reported in a message box.
// Returns 2 for options that cannot be used, else the event loop's result.
int RunStationWindow(const std::vector<std::string>& args) {
    StationSetup setup;
    std::string why;
    if (!StationSetupFrom(args, &setup, &why)) {
        QMessageBox::critical(nullptr, "Station", QString::fromStdString(why));
        return 2;
    }
    StationWindow w(setup);
    // The whole screen (as maximized, also where no window manager maximizes).
    if (QScreen* screen = QGuiApplication::primaryScreen()) w.setGeometry(screen->availableGeometry());
    w.showMaximized();
    // A station that does not start leaves its window open, so that Start can be pressed again.
    if (!w.start(&why)) {
        if (!why.empty()) QMessageBox::critical(&w, "Station", QString::fromStdString(why));
    }
    return QApplication::exec();
}

// Works inside the panel's running event loop and so returns at once. The station is not started
// here; that is left to the Start button. Each call opens another window.
void OpenStationWindowFromPanel() {
    StationSetup setup;
    std::string why;
    if (!StationSetupFrom({}, &setup, &why)) {
        QMessageBox::critical(nullptr, "Station", QString::fromStdString(why));
        return;
    }
    // The window has no parent and keeps its own copy of the setup, so it outlives this function
    // and is deleted by Qt when it closes.
    auto* w = new StationWindow(setup);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
}

}  // namespace app
