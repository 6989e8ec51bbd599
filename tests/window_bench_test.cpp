// The window at the bench: failures that explain themselves, a port that
// dies, MAC addresses, ports chosen by what they are, a simulated board per
// port number, Save log, Cancel and Verify. The real Qt panel (offscreen),
// on the virtual clock unless a test needs a real device.
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QDropEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/main_panel.h"
#include "app/window_records.h"
#include "app/window_settings.h"
#include "image/image.h"
#include "platform/digest/sha256.h"
#include "platform/serial/line.h"
#include "platform/ui/ui_qt.h"
#include "records/store.h"
#include "sim/rfc2217_server.h"
#include "tests/qt_support.h"
#include "tests/records_support.h"

namespace {

using test::qtUi;

class BenchWindow : public test::QtPanelFixture {
protected:
    std::string status() {
        char text[2048] = {0};
        GetCtrlVal(nMainPanel, PANEL_STATUS, text);
        return text;
    }
    void chooseFile(const std::string& path) {
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
    }
    void open(int port = 1) {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port);
        click(PANEL_PORT_BUTTON);
        ASSERT_EQ(cCOMOPEN, 1) << (popups_.empty() ? "" : popups_.back().second);
    }
    // Runs the event loop for a while (the receive notifications).
    void idle(int ms) {
        for (int i = 0; i < ms / 10; ++i) QTest::qWait(10);
    }
};

// A failed job: the specified log text, the step and what to check in
// words in the status line, the bytes of the failing exchange in the log
// only when the details are asked for.
struct Fault {
    const char* name;
    const char* port;
    const char* logTail;
    const char* status;
};
VESK_PRINT_BY_NAME(Fault)

class StatusLine : public BenchWindow, public ::testing::WithParamInterface<Fault> {};

TEST_P(StatusLine, SaysTheStepAndWhatToCheckInWords) {
    const Fault& c = GetParam();
    setenv("VESK_COM1", c.port, 1);
    chooseFile(test::writeTempFile("status.bin", test::patternImage(1000, 51)));
    for (bool details : {false, true}) {
        if (cCOMOPEN) click(PANEL_PORT_BUTTON);
        board_ = sim::resetBoard();  // a fresh board, its faults counted from the start
        open();
        SetCtrlVal(nMainPanel, PANEL_DETAILS, details ? 1 : 0);
        click(PANEL_DOWNLOAD);
        EXPECT_EQ(DownloadSuccess, 0);
        EXPECT_NE(status().find(c.status), std::string::npos) << status();
        // Words in the status line; the bytes are the log's details.
        EXPECT_EQ(status().find("\\x"), std::string::npos) << status();
        EXPECT_EQ(status().find("sent \""), std::string::npos) << status();
        const std::string l = log();
        if (!details) {
            ASSERT_GE(l.size(), std::strlen(c.logTail));
            EXPECT_EQ(l.substr(l.size() - std::strlen(c.logTail)), c.logTail);  // the specified text, as it was
        } else {
            EXPECT_NE(l.find(std::string(c.logTail) + "  sent:     "), std::string::npos) << l;
            EXPECT_NE(l.find("\r\n  expected: "), std::string::npos) << l;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StatusLine,
    ::testing::Values(
        Fault{"WrongCrc", "sim:wrongcrc", "CRC Check ...Fail\r\n",
              "CRC check of bank 40 failed: the board's CRC "},
        Fault{"Silent", "sim:silent=5", "Select Bank 40...Fail\r\n",
              "select of bank 40 failed: the board did not answer: is it powered"},
        Fault{"NoBanner", "sim:nobanner", "BIN File Used One Bank\r\nFail\r\n",
              "initial reset of bank 40 failed: the board did not answer"},
        Fault{"BadEcho", "sim:badecho", "Erase Bank 40...Fail\r\n",
              "erase of bank 40 failed: the board did not repeat the command as its loader does"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BenchWindow, AFailedOpenNamesTheDeviceAndTheReason) {
    setenv("VESK_COM3", "/dev/ttyVESKGONE", 1);
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 3);
    click(PANEL_PORT_BUTTON);
    unsetenv("VESK_COM3");
    platform::mapPort(3, "");
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Open COM Port Error!");
    EXPECT_EQ(popups_[0].second, "Please Check the COM 3 status\n/dev/ttyVESKGONE: No such file or directory");
}

// A port whose device goes away between jobs: the indicator goes off, the
// port closes, the status line says why, the log stays.
class DeadPort : public BenchWindow {
protected:
    bool virtualClock() const override { return false; }
};

// A board that stops answering: while the job waits out its time-outs the
// window keeps answering (its timers run), and a click meanwhile starts no
// other job.
TEST_F(DeadPort, TheWindowAnswersWhileASilentBoardIsWaitedFor) {
    KeepAnsweringDuringWaits();
    setenv("VESK_COM2", "sim:silent=3", 1);
    open(2);
    bool fileAsked = false;
    platform::setFileSelectHook([&](std::string*) {
        fileAsked = true;
        return 0;
    });
    int ticks = 0;
    bool clicked = false;
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!cJobRunning) return;
        ++ticks;
        if (!clicked) {
            clicked = true;
            QTest::mouseClick(qtUi().controlWidget(nMainPanel, PANEL_DOWNLOAD), Qt::LeftButton);
        }
    });
    tick.start();
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x40};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    click(PANEL_SET_MAC);
    tick.stop();
    KeepAnsweringDuringWaits(false);
    unsetenv("VESK_COM2");
    platform::mapPort(2, "");
    EXPECT_GT(ticks, 5);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(fileAsked);
    EXPECT_NE(status().find("failed"), std::string::npos) << status();
}

TEST_F(DeadPort, APseudoTerminalWhoseOtherEndCloses) {
    std::string slave;
    int master = test::openPty(&slave);
    setenv("VESK_COM5", slave.c_str(), 1);
    open(5);
    AppendLog("kept\r\n");
    close(master);
    for (int i = 0; i < 100 && cCOMOPEN; ++i) idle(20);
    unsetenv("VESK_COM5");
    platform::mapPort(5, "");
    EXPECT_EQ(cCOMOPEN, 0);
    EXPECT_EQ(intValue(PANEL_PORT_LED), 0);
    EXPECT_EQ(label(PANEL_PORT_BUTTON), "Open port");
    EXPECT_NE(status().find("Port 5 (" + slave + ") was lost: device disconnected"), std::string::npos) << status();
    EXPECT_EQ(log(), "kept\r\n");
}

TEST_F(DeadPort, ANetworkPortWhoseServerStops) {
    sim::ServerOptions so;
    auto server = std::make_unique<sim::Rfc2217Server>(so);
    std::string why;
    ASSERT_TRUE(server->listen(&why)) << why;
    std::thread serving([&] { server->run(); });
    setenv("VESK_COM6", ("rfc2217://127.0.0.1:" + std::to_string(server->boundPort())).c_str(), 1);
    open(6);
    server->stop();
    serving.join();
    server.reset();
    for (int i = 0; i < 100 && cCOMOPEN; ++i) idle(20);
    unsetenv("VESK_COM6");
    platform::mapPort(6, "");
    EXPECT_EQ(cCOMOPEN, 0);
    EXPECT_EQ(intValue(PANEL_PORT_LED), 0);
    EXPECT_NE(status().find("was lost"), std::string::npos) << status();
}

// Broadcast, multicast and all-zero addresses only when the user says so;
// the address written is named.
TEST_F(BenchWindow, MacAddressesAsTheCommandLineTreatsThem) {
    open();
    struct Case {
        std::array<int, 6> mac;
        int answer;  // to the question, -1: none asked
        bool written;
        const char* status;
    } cases[] = {
        {{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}, -1, true, "MAC address 02:00:5E:10:00:01 written to bank 45"},
        {{0x01, 0x00, 0x5E, 0x10, 0x00, 0x01}, 0, false, "01:00:5E:10:00:01 not written: 01:00:5E:10:00:01 is a multicast"},
        {{0, 0, 0, 0, 0, 0}, 0, false, "not written: 00:00:00:00:00:00 is all zero"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, false, "is the broadcast address"},
        {{0x01, 0x00, 0x5E, 0x10, 0x00, 0x02}, 1, true, "MAC address 01:00:5E:10:00:02 written to bank 45"},
    };
    for (const auto& c : cases) {
        confirms_.clear();
        platform::setConfirmHook([&](const std::string& t, const std::string& m) {
            confirms_.emplace_back(t, m);
            return c.answer;
        });
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, c.mac[static_cast<size_t>(i)]);
        board_->clearTranscript();
        click(PANEL_SET_MAC);
        EXPECT_EQ(confirms_.size(), c.answer < 0 ? 0u : 1u);
        EXPECT_EQ(board_->transcript().find("Z45") != std::string::npos, c.written) << c.status;
        EXPECT_NE(status().find(c.status), std::string::npos) << status();
    }
}

// The port list maps the port number in use to the device chosen; each
// simulated port number is a board of its own.
TEST_F(BenchWindow, PortsChosenFromTheListEachSimulatedOneItsOwnBoard) {
    FillPortList();  // as the window does at start
    auto* ring = qobject_cast<QComboBox*>(qtUi().controlWidget(nMainPanel, PANEL_PORT_LIST));
    ASSERT_NE(ring, nullptr);
    EXPECT_GE(ring->findText("sim  the simulated target"), 0);
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 2);
    ring->setEditText("sim:wrongcrc");
    click(PANEL_PORT_LIST);  // as Enter would
    commit(PANEL_PORT_LIST);
    EXPECT_EQ(platform::portDevice(2), "sim:wrongcrc");
    EXPECT_EQ(std::getenv("VESK_COM2"), nullptr);  // the window's own table, not the environment
    const std::string image = test::writeTempFile("two-ports.bin", test::patternImage(1000, 52));
    chooseFile(image);
    open(2);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 0);
    click(PANEL_PORT_BUTTON);
    // Port 1, plain sim: its own board, untouched by port 2's fault.
    open(1);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1) << log();
    // Its flash survives a close and an open: download, then verify.
    click(PANEL_PORT_BUTTON);
    open(1);
    click(PANEL_VERIFY);
    EXPECT_NE(status().find("Bank 40 matches the image"), std::string::npos) << status();
    EXPECT_NE(log().find("bank 40 matches: target "), std::string::npos);
    unsetenv("VESK_COM2");
    platform::mapPort(2, "");
}

TEST_F(BenchWindow, VerifyAgainstAnImageTheBoardDoesNotHold) {
    open();
    chooseFile(test::writeTempFile("not-held.bin", test::patternImage(70000, 53)));
    click(PANEL_VERIFY);
    EXPECT_NE(status().find("The board does not hold this image: bank 40 differs"), std::string::npos) << status();
    EXPECT_EQ(board_->transcript().find("Z4"), std::string::npos);  // nothing erased
}

TEST_F(BenchWindow, SaveLogWritesAHeadingThenTheLogWithTheSystemsLineEnds) {
    open();
    chooseFile(test::writeTempFile("logged.bin", test::patternImage(1000, 59)));
    click(PANEL_DOWNLOAD);
    ASSERT_EQ(DownloadSuccess, 1);
    AppendLog("first line\r\nsecond \x01 line\rthird\n");
    const std::string path = test::writeTempFile("saved-log.txt", {});
    chooseFile(path);
    QWidget* save = qtUi().controlWidget(nMainPanel, PANEL_SAVE_LOG);
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(qobject_cast<QPushButton*>(save)->shortcut(), QKeySequence("Ctrl+S"));
    const std::string shownStatus = status();
    click(PANEL_SAVE_LOG);
    const std::string saved = test::readFile(path);
    const size_t body = saved.find("----\n");
    ASSERT_NE(body, std::string::npos) << saved;
    const std::string heading = saved.substr(0, body);
    EXPECT_EQ(heading.rfind("Vesk V 1.0I log, saved 20", 0), 0u) << heading;
    EXPECT_NE(heading.find("\nPort: 1 (sim)\n"), std::string::npos) << heading;
    EXPECT_NE(heading.find("\nImage: logged.bin (SHA-256 " +
                           platform::Sha256(test::patternImage(1000, 59).data(), 1000) + ")\n"),
              std::string::npos)
        << heading;
    EXPECT_NE(heading.find("\nLast: " + shownStatus + "\n"), std::string::npos) << heading;
    // The log's own text, each line end the system's once, nothing before it.
    std::string expected;
    std::string l = log();
    l.erase(0, l.find_first_not_of("\r\n"));
    for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] == '\r' && i + 1 < l.size() && l[i + 1] == '\n') continue;
        expected += l[i] == '\r' ? '\n' : l[i];
    }
    EXPECT_EQ(saved.substr(body + 5), expected);
    EXPECT_EQ(saved.find('\r'), std::string::npos);
    EXPECT_NE(status().find("Log saved to " + path), std::string::npos);
}

// Cancel on the progress dialog: the job stops at its next safe point.
TEST_F(BenchWindow, CancelMidStream) {
    open();
    chooseFile(test::writeTempFile("cancel.bin", test::patternImage(70000, 54)));
    QTimer presser;
    presser.setInterval(0);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        if (auto* b = d->findChild<QPushButton*>("cancelButton"); b && b->isEnabled() &&
                                                                   board_->lastLoadLength() > 10000)
            b->click();
    });
    presser.start();
    click(PANEL_DOWNLOAD);
    presser.stop();
    EXPECT_EQ(DownloadSuccess, 0);
    const std::string l = log();
    // The specified "Fail", then a line that tells a cancel from a fault.
    EXPECT_EQ(l.substr(l.size() - 50), "OK\r\nTransmit Data ...Fail\r\nCancelled by the user\r\n");
    EXPECT_NE(status().find("Cancelled during data transfer and reset of bank 40: bank 40 is erased and partly "
                            "written"),
              std::string::npos)
        << status();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_LT(board_->lastLoadLength(), 65536);
}

// Closing the window during a download: the job stops at its next safe
// point (never mid-bank without saying so), the log and status say why, and
// the window quits once the job has ended.
TEST_F(BenchWindow, ClosingDuringADownloadStopsAtASafePointThenQuits) {
    open();
    chooseFile(test::writeTempFile("closing.bin", test::patternImage(100000, 57)));
    QWidget* window = qtUi().controlWidget(nMainPanel, PANEL_STATUS)->window();
    bool asked = false;
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (asked || board_->lastLoadLength() < 10000) return;
        asked = true;
        QCloseEvent close;
        QApplication::sendEvent(window, &close);
        EXPECT_NE(status().find("Closing: the job stops at its next safe point"), std::string::npos) << status();
    });
    closer.start();
    click(PANEL_DOWNLOAD);
    closer.stop();
    ASSERT_TRUE(asked);
    EXPECT_EQ(DownloadSuccess, 0);
    const std::string l = log();
    const std::string end = "Transmit Data ...Fail\r\nCancelled: the window is closing\r\n";
    ASSERT_GE(l.size(), end.size());
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    EXPECT_NE(status().find("Cancelled during data transfer and reset of bank 40"), std::string::npos) << status();
    EXPECT_LT(board_->lastLoadLength(), 65536);
    // The window quits: its loop ends at once (not by the guard's 7).
    QTimer::singleShot(3000, [] { QuitUserInterface(7); });
    EXPECT_EQ(RunUserInterface(), 0);
}

// The port list always shows what the port number maps to; the status line
// says what the port and the job do now, never what was true before.
TEST_F(BenchWindow, ThePortListAndTheStatusLineFollowWhatHappens) {
    setenv("VESK_COM2", "sim:wrongcrc", 1);
    auto listed = [] {
        char text[256] = {0};
        GetCtrlVal(nMainPanel, PANEL_PORT_LIST, text);
        return std::string(text);
    };
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 2);
    EXPECT_EQ(listed(), "sim:wrongcrc");
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    EXPECT_EQ(listed(), "sim");

    open(2);
    EXPECT_EQ(status(), "Port 2 open: sim:wrongcrc at 115200 baud; the board is held in reset until Reset");
    click(PANEL_RESET);
    EXPECT_EQ(status(), "Reset: the board's loader answers in the log");
    QWidget* command = qtUi().controlWidget(nMainPanel, PANEL_COMMAND);
    command->setFocus();
    QTest::keyClicks(command, "Z40");
    QTest::keyClick(command, Qt::Key_Return);
    EXPECT_EQ(status(), "Sent \"Z40\": the board's answer shows in the log");
    chooseFile(test::writeTempFile("follow.bin", test::patternImage(3000, 58)));
    click(PANEL_DOWNLOAD);
    ASSERT_EQ(DownloadSuccess, 0);
    EXPECT_NE(status().find("CRC check of bank 40 failed"), std::string::npos) << status();
    int alert = 0;
    GetCtrlAttribute(nMainPanel, PANEL_STATUS, ATTR_ALERT, &alert);
    EXPECT_EQ(alert, 1);  // a failure stands out
    QLabel* icon = qtUi().controlWidget(nMainPanel, PANEL_STATUS)->parentWidget()->findChild<QLabel*>("statusLineAlertIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisibleTo(icon->parentWidget()));
    // The next job's status line from its start.
    std::string during;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (during.empty()) during = status();
    });
    watcher.start();
    click(PANEL_DOWNLOAD);
    watcher.stop();
    EXPECT_EQ(during, "Downloading follow.bin (3000 bytes)");
    click(PANEL_PORT_BUTTON);
    EXPECT_EQ(cCOMOPEN, 0);
    EXPECT_EQ(status(), "Port 2 (sim:wrongcrc) closed");
    GetCtrlAttribute(nMainPanel, PANEL_STATUS, ATTR_ALERT, &alert);
    EXPECT_EQ(alert, 0);
    EXPECT_FALSE(icon->isVisibleTo(icon->parentWidget()));
    unsetenv("VESK_COM2");
    platform::mapPort(2, "");
}

// A device typed into the port list, key by key, is what opens: confirmed
// with Enter, with Tab, or by the click on Open port itself; a port already
// on "sim" takes the options typed after it. One that cannot open names
// itself.
TEST_F(BenchWindow, ADeviceTypedIntoThePortListIsWhatOpens) {
    FillPortList();
    auto* ring = qobject_cast<QComboBox*>(qtUi().controlWidget(nMainPanel, PANEL_PORT_LIST));
    ASSERT_NE(ring, nullptr);
    QWidget* panel = qtUi().panelWidget(nMainPanel);
    panel->show();
    QApplication::setActiveWindow(panel);
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    chooseFile(test::writeTempFile("typed.bin", test::patternImage(1000, 61)));
    const struct {
        int port;
        const char* mapped;  // the port's device before ("" for the system's)
        Qt::Key confirm;     // Key_unknown: none, Open port clicked at once
    } cases[] = {{2, "", Qt::Key_Return}, {3, "", Qt::Key_Tab}, {1, "sim", Qt::Key_Return}, {4, "sim", Qt::Key_unknown}};
    for (const auto& c : cases) {
        const std::string variable = "VESK_COM" + std::to_string(c.port);
        if (*c.mapped) setenv(variable.c_str(), c.mapped, 1);
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, c.port);
        QLineEdit* edit = ring->lineEdit();
        QTest::mouseClick(edit, Qt::LeftButton);
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, "sim:wrongcrc");
        if (c.confirm != Qt::Key_unknown) QTest::keyClick(edit, c.confirm);
        popups_.clear();
        click(PANEL_PORT_BUTTON);
        ASSERT_EQ(cCOMOPEN, 1) << c.port << ": " << (popups_.empty() ? "" : popups_.back().second);
        EXPECT_EQ(platform::portDevice(c.port), "sim:wrongcrc") << c.port;
        click(PANEL_DOWNLOAD);
        EXPECT_EQ(DownloadSuccess, 0) << c.port << " opened a board without the fault typed";
        EXPECT_NE(status().find("CRC check of bank 40 failed"), std::string::npos) << status();
        click(PANEL_PORT_BUTTON);
        unsetenv(variable.c_str());
        platform::mapPort(c.port, "");
    }
    // A typed device that cannot open is named in the refusal.
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 5);
    QTest::mouseClick(ring->lineEdit(), Qt::LeftButton);
    QTest::keyClick(ring->lineEdit(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(ring->lineEdit(), "rfc2217://127.0.0.1:1");
    QTest::keyClick(ring->lineEdit(), Qt::Key_Return);
    popups_.clear();
    click(PANEL_PORT_BUTTON);
    EXPECT_EQ(cCOMOPEN, 0);
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Open COM Port Error!");
    EXPECT_NE(popups_[0].second.find("Please Check the COM 5 status\nrfc2217://127.0.0.1:1"), std::string::npos)
        << popups_[0].second;
    unsetenv("VESK_COM5");
    platform::mapPort(5, "");
}

// Close port empties the log as it always has, but a log nobody saved only
// when the user says so; a saved one without asking.
TEST_F(BenchWindow, ClosePortNeverEmptiesAnUnsavedLogUnasked) {
    for (int answer : {0, 1}) {
        open(1);
        click(PANEL_RESET);
        idle(100);  // the banner into the log
        ASSERT_FALSE(log().empty());
        const std::string before = log();
        confirms_.clear();
        platform::setConfirmHook([&](const std::string& t, const std::string& m) {
            confirms_.emplace_back(t, m);
            return answer;
        });
        click(PANEL_PORT_BUTTON);
        EXPECT_EQ(cCOMOPEN, 0);
        ASSERT_EQ(confirms_.size(), 1u);
        EXPECT_EQ(confirms_[0].first, "Close port");
        EXPECT_EQ(log(), answer ? "" : before);
        if (!answer) {
            EXPECT_NE(status().find("the log is kept"), std::string::npos) << status();
        }
    }
    // Saved: closing empties it without a question.
    open(1);
    click(PANEL_RESET);
    idle(100);
    chooseFile(test::writeTempFile("kept-log.txt", {}));
    click(PANEL_SAVE_LOG);
    confirms_.clear();
    click(PANEL_PORT_BUTTON);
    EXPECT_TRUE(confirms_.empty());
    EXPECT_EQ(log(), "");
}

// The window starts with the port and baud rate it opened last, unless the
// settings name them.
TEST_F(BenchWindow, TheWindowStartsWithThePortItOpenedLast) {
    setenv("VESK_COM3", "sim", 1);
    SetCtrlVal(nMainPanel, PANEL_BAUD, 9600);
    open(3);
    click(PANEL_PORT_BUTTON);
    unsetenv("VESK_COM3");
    platform::mapPort(3, "");
    const WindowMemory m = LoadWindowMemory();
    EXPECT_EQ(m.port, 3);
    EXPECT_EQ(m.baud, 9600);
    EXPECT_EQ(m.device, "sim");

    DiscardPanel(nMainPanel);
    ASSERT_GT(StartPanel(), 0);
    EXPECT_EQ(intValue(PANEL_PORT_NUMBER), 3);
    EXPECT_EQ(intValue(PANEL_BAUD), 9600);
    char text[256] = {0};
    GetCtrlVal(nMainPanel, PANEL_PORT_LIST, text);
    EXPECT_STREQ(text, "sim");  // the device port 3 was given, back with it
    char version[32] = {0};
    GetCtrlVal(nMainPanel, PANEL_VERSION, version);
    EXPECT_STREQ(version, "V 1.0I");
    unsetenv("VESK_COM3");
    platform::mapPort(3, "");
    std::remove((std::string(std::getenv("XDG_CONFIG_HOME")) + "/vesk/window-memory.txt").c_str());
}

// The image dialog opens on the newest image used that is still there (so
// that Enter takes it again), else in the folder of one, else where the
// system likes; a few images are remembered, the newest first.
TEST(RecentImages, TheDialogOpensOnTheNewestImageStillThere) {
    const std::string dir = ::testing::TempDir() + "/vesk-recent-" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/sub");
    const std::string older = dir + "/older.bin", newer = dir + "/sub/newer.hex";
    std::ofstream(older) << "x";
    std::ofstream(newer) << "y";
    for (int i = 0; i < 8; ++i) RememberImage(dir + "/gone" + std::to_string(i) + ".bin");
    RememberImage(older);
    RememberImage(newer);
    const WindowMemory m = LoadWindowMemory();
    ASSERT_EQ(m.recentImages.size(), 6u);
    EXPECT_EQ(m.recentImages[0], newer);
    EXPECT_EQ(m.recentImages[1], older);

    EXPECT_EQ(ImageDialogStart(), newer);
    std::filesystem::remove(newer);
    EXPECT_EQ(ImageDialogStart(), older);
    std::filesystem::remove(older);
    EXPECT_EQ(ImageDialogStart(), dir + "/sub");
    std::filesystem::remove_all(dir);
    EXPECT_EQ(ImageDialogStart(), "");
    std::remove((std::string(std::getenv("XDG_CONFIG_HOME")) + "/vesk/window-memory.txt").c_str());
}

// An image file dropped onto the window (from a file manager) is
// downloaded as if chosen in Download...'s dialog, with the same checks; with
// the port closed it is refused in the status line and nothing is sent.
TEST_F(BenchWindow, AnImageDroppedOntoTheWindowIsDownloaded) {
    QWidget* root = qtUi().panelWidget(nMainPanel);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->acceptDrops());
    // A drop as the back end hands it on (Qt delivers a drop only within a
    // drag it runs itself, which a test cannot start).
    auto drop = [](const std::string& path) { return qtUi().dropped(nMainPanel, path) >= 0; };
    const auto bytes = test::patternImage(2000, 61);
    const std::string image = test::writeTempFile("dropped.bin", bytes);
    EXPECT_TRUE(drop(image));
    EXPECT_EQ(status(), "Not downloaded: dropped.bin (open the port first)");
    EXPECT_EQ(board_->transcript(), "");

    open();
    DownloadSuccess = 0;
    EXPECT_TRUE(drop(image));
    EXPECT_EQ(DownloadSuccess, 1) << status();
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), board_->bank(0x40).begin()));
    EXPECT_NE(log().find("Loading Binary file to Slave Flash"), std::string::npos);

    // A file that is no image: refused before anything is sent.
    board_->clearTranscript();
    const std::string text = test::writeTempFile("notes.hex", std::vector<uint8_t>{'h', 'i', '\n'});
    drop(text);
    ASSERT_FALSE(popups_.empty());
    EXPECT_NE(popups_.back().second.find("notes.hex"), std::string::npos) << popups_.back().second;
    EXPECT_EQ(board_->transcript(), "");
}

// With a record database named, each job of the window is on record as
// the command line's are; a database that cannot be written stops the job
// before anything is sent.
TEST_F(BenchWindow, JobsOnRecordWhenADatabaseIsNamed) {
    const std::string db = ::testing::TempDir() + "/window-records-" + std::to_string(getpid()) + ".db";
    std::remove(db.c_str());
    SetWindowDatabase(db, "bench-7");
    open();
    // A scanner's code, with the line end it types after it.
    SetCtrlVal(nMainPanel, PANEL_SERIAL, " SN-0042\r\n");
    const std::string image = test::writeTempFile("recorded.bin", test::patternImage(3000, 60));
    chooseFile(image);
    click(PANEL_DOWNLOAD);
    ASSERT_EQ(DownloadSuccess, 1);
    board_->faults().wrongCrc = true;
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x31};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    click(PANEL_SET_MAC);
    board_->faults() = {};

    std::string why;
    auto store = test::OpenStore(db, &why);
    ASSERT_TRUE(store) << why;
    std::vector<records::Board> boards;
    ASSERT_TRUE(test::Ok(store->history({}, &boards)));
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].command, "download");
    EXPECT_EQ(boards[0].result, "ok");
    EXPECT_EQ(boards[0].station, "bench-7");
    EXPECT_EQ(boards[0].serial, "SN-0042");
    EXPECT_EQ(boards[1].serial, "SN-0042");
    EXPECT_EQ(boards[0].port, "sim");  // as vesk-cli -p sim names it
    EXPECT_EQ(boards[0].device, "sim");
    EXPECT_EQ(boards[0].imageName, image);
    EXPECT_EQ(boards[0].imageSha256, platform::Sha256(board_->bank(0x40).data(), 3000));
    EXPECT_EQ(boards[0].bankCrcs.substr(0, 3), "40:");
    EXPECT_EQ(boards[1].command, "mac");
    EXPECT_EQ(boards[1].mac, "02:00:5E:10:20:31");
    EXPECT_EQ(boards[1].result, "failed");
    EXPECT_EQ(boards[1].failedStep, "CRC check of bank 45");
    EXPECT_NE(boards[1].received.find("CRC= "), std::string::npos) << boards[1].received;

    // A database that cannot be opened (a folder): refused, nothing sent.
    SetWindowDatabase(::testing::TempDir(), "");
    board_->clearTranscript();
    click(PANEL_SET_MAC);
    SetWindowDatabase("", "");
    ASSERT_FALSE(popups_.empty());
    EXPECT_NE(popups_.back().second.find("Nothing was sent."), std::string::npos) << popups_.back().second;
    EXPECT_EQ(board_->transcript(), "");
}

// An address typed for a board that the records give to another board is
// asked about, naming that board; no writes nothing.
TEST_F(BenchWindow, AnAddressOnAnotherBoardsRecordIsAskedAbout) {
    const std::string db = ::testing::TempDir() + "/window-twice-" + std::to_string(getpid()) + ".db";
    std::remove(db.c_str());
    SetWindowDatabase(db, "bench-8");
    open();
    const int mac[6] = {0x02, 0x00, 0x5E, 0x40, 0x00, 0x09};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-W1");
    click(PANEL_SET_MAC);
    ASSERT_NE(status().find("written to bank 45 and verified"), std::string::npos) << status();
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-W2");
    confirms_.clear();
    platform::setConfirmHook([&](const std::string& t, const std::string& m) {
        confirms_.emplace_back(t, m);
        return 0;
    });
    board_->clearTranscript();
    click(PANEL_SET_MAC);
    ASSERT_EQ(confirms_.size(), 1u);
    EXPECT_NE(confirms_[0].second.find("02:00:5E:40:00:09 is on record for board SN-W1"), std::string::npos)
        << confirms_[0].second;
    EXPECT_EQ(board_->transcript(), "");
    SetWindowDatabase("", "");
}

// Without a database named, the window keeps its records where vesk-cli
// keeps them by default: the board's serial is never silently dropped. With
// "none" it keeps none, and says so from the start.
TEST_F(BenchWindow, RecordsByDefaultAsTheCommandLineKeepsThem) {
    SetWindowDatabase("", "");
    EXPECT_EQ(WindowRecordsNote(), "");
    open();
    SetCtrlVal(nMainPanel, PANEL_SERIAL, "SN-DEFAULT-1");
    chooseFile(test::writeTempFile("default-records.bin", test::patternImage(2000, 63)));
    click(PANEL_DOWNLOAD);
    ASSERT_EQ(DownloadSuccess, 1);
    std::string why;
    auto store = test::OpenStore(records::Locate(""), &why);
    ASSERT_TRUE(store) << why;
    records::Query q;
    q.serial = "SN-DEFAULT-1";
    std::vector<records::Board> found;
    ASSERT_TRUE(test::Ok(store->history(q, &found)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].port, "sim");
    EXPECT_EQ(found[0].result, "ok");
    click(PANEL_PORT_BUTTON);

    SetWindowDatabase("none", "");
    EXPECT_NE(WindowRecordsNote().find("No board records are kept"), std::string::npos);
    DiscardPanel(nMainPanel);
    ASSERT_GT(StartPanel(), 0);
    EXPECT_NE(status().find("No board records are kept"), std::string::npos) << status();
    SetWindowDatabase("", "");
}

}  // namespace
