// The station view in Qt: a tile a port, the shift's figures, the scan
// field that always has the focus, Start/Stop and the operator lock. What
// it shows comes from app::StationFeed; the station itself is the command
// line's (app::StationRun).
#pragma once

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/station_text.h"
#include "app/station_view.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace app {

class TileGrid;

class StationWindow : public QWidget {
public:
    explicit StationWindow(StationSetup setup, QWidget* parent = nullptr);
    ~StationWindow() override;

    // Starts the station (as the Start button does); false and why when it
    // cannot.
    bool start(std::string* why);
    // Asks the station to stop once its boards are done (the Stop button).
    void stop();
    bool running() const { return run_ && run_->running(); }
    bool locked() const { return locked_; }
    // Locks the view (the Lock button); unlocking asks for the password.
    void lock();
    // The password typed: true once it unlocked; false when it is not the
    // password, and while the wait after a wrong one runs (not tried).
    bool unlock(const std::string& typed);
    // The wait after wrong passwords ("" when none runs).
    std::string waitText() const { return wait_.text(); }
    // The job's line in the header, as shown.
    QString jobText() const;

    const StationFeed& feed() const { return *feed_; }
    QLineEdit* scanField() const { return scan_; }
    QPushButton* startButton() const { return startButton_; }
    QPushButton* stopButton() const { return stopButton_; }
    QPushButton* lockButton() const { return lockButton_; }
    // Reads what the station said and redraws (its timer's turn).
    void poll();
    // How many times the alert sounded (a refused code).
    int alerts() const { return alerts_; }
    // The figures' line as shown.
    QString shiftText() const;
    QString nextText() const;
    QString noticeText() const;
    // The refused and lost scans' panel as shown.
    QString refusalsText() const;
    // Each tile's child, which carries its accessible name and description.
    std::vector<QWidget*> tileWidgets() const;
    // Tile `i`'s texts as laid out in it now.
    TileLayout tileLayout(size_t i) const;
    // What a recorded station said, read into the view as if it were
    // running (the documentation's pictures).
    void replay(const std::vector<std::string>& lines);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scanned();
    void refresh();
    void askToUnlock();
    // Asks for the password (the Unlock window titled `title`): true once
    // it unlocked; the wait said, and no window, while it runs.
    bool askPassword(const char* title);
    // A password window took what was typed into it and it was not the
    // password: perhaps a scan, said on screen as refused.
    void refusedWhileAsking(const char* window);
    void noticeChanged();
    static void setText(QLabel* label, const std::string& text);

    StationSetup setup_;
    std::unique_ptr<StationFeed> feed_;
    std::unique_ptr<StationRun> run_;
    TileGrid* grid_ = nullptr;
    QLabel *shift_ = nullptr, *next_ = nullptr, *notice_ = nullptr, *lockState_ = nullptr, *refusals_ = nullptr;
    QLineEdit* scan_ = nullptr;
    QPushButton *startButton_ = nullptr, *stopButton_ = nullptr, *lockButton_ = nullptr;
    QTimer* timer_ = nullptr;
    UnlockWait wait_;
    QLabel* job_ = nullptr;
    bool locked_ = false, closeWhenDone_ = false;
    long lastNotice_ = 0;
    long seenVersion_ = -1, seenSecond_ = -1, seenState_ = -1;
    int alerts_ = 0;
    std::string image_;  // chosen in the view when neither the arguments nor the settings name one
};

// `vesk station ...`: the station view alone, as the window's main window.
int RunStationWindow(const std::vector<std::string>& args);
// The panel's way in: the station view beside the panel.
void OpenStationWindowFromPanel();

}  // namespace app
