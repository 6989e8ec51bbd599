// The window end to end: the real Qt panel (offscreen) against the simulated
// target, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QMessageBox>
#include <QScreen>
#include <QSpinBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "app/main_panel.h"
#include "app/window_settings.h"
#include "jobs/jobs.h"
#include "jobs/mac_address.h"
#include "platform/os/system.h"
#include "platform/ui/ui_qt.h"
#include "tests/command_typing_cases.h"
#include "tests/mac_typing_cases.h"
#include "tests/x11_close.h"
#include "tests/support.h"
#include "tests/qt_support.h"

namespace {

using test::qtUi;

using WindowTest = test::QtPanelFixture;

TEST_F(WindowTest, DownloadShowsTheModalProgressAndProgramsTheTarget) {
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1);

    auto image = test::patternImage(70000, 11);
    std::string path = test::writeTempFile("window.bin", image);
    platform::setFileSelectHook([path](std::string* p) {
        *p = path;
        return 1;
    });

    // Looks at the screen whenever the job lets events run.
    std::vector<int> seen;
    bool modal = false, mainBlocked = false, poked = false, typedMeanwhile = false;
    std::string title;
    QTimer watcher;
    watcher.setInterval(0);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* m = QApplication::activeModalWidget();
        if (!m) return;
        modal = true;
        title = m->windowTitle().toStdString();
        if (auto* bar = m->findChild<QProgressBar*>()) {
            if (seen.empty() || seen.back() != bar->value()) seen.push_back(bar->value());
        }
        mainBlocked = QApplication::activeModalWidget() != qtUi().panelWidget(nMainPanel);
        // A key typed at the main window meanwhile is not taken.
        auto* command = qobject_cast<QLineEdit*>(qtUi().controlWidget(nMainPanel, PANEL_COMMAND));
        if (command && !poked) {
            poked = true;
            const QString before = command->text();
            QTest::keyClicks(command, "Z");
            typedMeanwhile = command->text() != before;
        }
    });
    watcher.start();
    click(PANEL_DOWNLOAD);
    watcher.stop();

    EXPECT_TRUE(modal);
    EXPECT_TRUE(mainBlocked);
    EXPECT_TRUE(poked);
    EXPECT_FALSE(typedMeanwhile);
    EXPECT_EQ(title, "Download to Bank 40");
    ASSERT_GT(seen.size(), 50u);  // it moved
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);  // closed afterwards

    std::string l = log();
    EXPECT_NE(l.find("BIN File Used Two Banks\r\n"), std::string::npos);
    EXPECT_NE(l.find("Bank 41 Download Finished\r\nRestart the program\r\n"), std::string::npos);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 65536, board_->bank(0x40).begin()));
    EXPECT_TRUE(std::equal(image.begin() + 65536, image.end(), board_->bank(0x41).begin()));

    // The restart: CR, a second later "E", then CR; the program's words
    // reach the log once the job has returned to the event loop.
    Delay(0.1);
    for (int i = 0; i < 5; ++i) {
        QTest::qWait(20);
        ProcessSystemEvents();
    }
    const std::string& t = board_->transcript();
    EXPECT_EQ(t.substr(t.size() - 3), "\rE\r");
    EXPECT_NE(log().find("Application started"), std::string::npos);
}

TEST_F(WindowTest, SetMacWritesBank45) {
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    const int mac[6] = {0x02, 0x00, 0x5E, 0x10, 0x20, 0x30};
    for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, mac[i]);
    click(PANEL_SET_MAC);
    const auto& bank = board_->bank(0x45);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bank[static_cast<size_t>(i)], mac[i]);
    std::string l = log();
    // The specified lines, then the address that was written.
    const std::string end =
        "OK\r\nBank 45 Download Finished\r\nMAC address 02:00:5E:10:20:30 written to bank 45 and verified\r\n";
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
}

// The MAC fields as a person fills them: an address typed through the first
// field (separators and full fields move on), a whole address pasted into
// any field, a third digit refused, and a field left empty, which stays
// empty and is not written.
TEST_F(WindowTest, TheMacFieldsTakeWhatIsTypedOrPastedAndNothingElse) {
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    auto field = [](int i) { return qtUi().controlWidget(nMainPanel, PANEL_MAC_0 - i); };
    // Each key to the widget that has the focus when it is pressed.
    auto type = [](const std::string& keys) {
        for (char c : keys) QTest::keyClick(QApplication::focusWidget(), c);
    };
    auto bank45 = [&] { return std::vector<unsigned char>(board_->bank(0x45).begin(), board_->bank(0x45).begin() + 6); };
    // Keys go where the focus is, as a person's do.
    QWidget* panel = qtUi().panelWidget(nMainPanel);
    panel->show();
    QApplication::setActiveWindow(panel);
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
    for (const char* typed : {"02:00:5E:10:00:01", "02005e100002", "02-00-5E-10-00-03"}) {
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, 0);
        field(0)->setFocus();
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        type(typed);
        click(PANEL_SET_MAC);
        const unsigned char last = static_cast<unsigned char>(typed[std::string(typed).size() - 1] - '0');
        EXPECT_EQ(bank45(), (std::vector<unsigned char>{0x02, 0x00, 0x5E, 0x10, 0x00, last})) << typed;
    }
    // Pasted into the fourth field: all six take their bytes.
    QApplication::clipboard()->setText("02-00-5e-10-00-2a");
    field(3)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    QTest::qWait(10);
    click(PANEL_SET_MAC);
    EXPECT_EQ(bank45(), (std::vector<unsigned char>{0x02, 0x00, 0x5E, 0x10, 0x00, 0x2A}));
    // A third digit is not taken; a field emptied is refused by its number.
    field(5)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    type("1FF");
    EXPECT_EQ(qobject_cast<QSpinBox*>(field(5))->cleanText(), "1F");
    // A field emptied stays empty once left (never showing the byte it held
    // before), and Set MAC names it and writes nothing.
    const auto written = bank45();
    field(2)->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Delete);
    popups_.clear();
    click(PANEL_SET_MAC);
    EXPECT_EQ(qobject_cast<QSpinBox*>(field(2))->cleanText(), "");
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_NE(popups_[0].second.find("MAC byte 3 is empty"), std::string::npos) << popups_[0].second;
    EXPECT_EQ(bank45(), written);
}

// A person's keys: Shift pressed and released around a colon and a capital,
// each key to the widget that has the focus at that moment.
void typeAsAPerson(const std::string& keys) {
    for (char c : keys) {
        const bool shifted = c == ':' || std::isupper(static_cast<unsigned char>(c));
        if (shifted) QTest::keyPress(QApplication::focusWidget(), Qt::Key_Shift);
        QTest::keyClick(QApplication::focusWidget(), c, shifted ? Qt::ShiftModifier : Qt::NoModifier);
        if (shifted) QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Shift, Qt::ShiftModifier);
    }
}

// A click into a field as a person makes it: on its text, after the digits.
void clickInto(QWidget* field) {
    QLineEdit* edit = field->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    QTest::mouseClick(edit, Qt::LeftButton, Qt::NoModifier, QPoint(edit->width() - 4, edit->height() / 2));
    QTest::qWait(5);
}

// The fields show the last board's address; the next is typed over them by
// a click into the first field and the address with its colons, key by
// key, or a click into one field and its two digits. Set MAC writes what
// was typed. A key that is not a hex digit is refused aloud, the field
// keeping its byte.
TEST_F(WindowTest, AnAddressTypedKeyByKeyAfterAClickIsTheAddressWritten) {
    QWidget* panel = nullptr;
    ASSERT_NO_FATAL_FAILURE(openAndShow(&panel));
    auto field = [](int i) { return qobject_cast<QSpinBox*>(qtUi().controlWidget(nMainPanel, PANEL_MAC_0 - i)); };
    auto bank45 = [&] { return std::vector<unsigned char>(board_->bank(0x45).begin(), board_->bank(0x45).begin() + 6); };
    const struct {
        const char* typed;
        std::vector<unsigned char> written;
    } cases[] = {
        {"02:00:5E:10:00:07", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07}},
        {"02-00-5e-10-00-08", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x08}},
        {"02 00 5E 10 00 09", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x09}},
        {"02005E10000A", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0A}},
        {"2:0:5E:10:0:B", {0x02, 0x00, 0x5E, 0x10, 0x00, 0x0B}},  // single digits, each field ended by its separator
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, 0xAA);
        clickInto(field(0));
        typeAsAPerson(c.typed);
        QTest::qWait(5);
        click(PANEL_SET_MAC);
        EXPECT_EQ(bank45(), c.written) << c.typed;
    }
    // One field clicked and typed over: the last byte only.
    clickInto(field(5));
    typeAsAPerson("2A");
    QTest::qWait(5);
    click(PANEL_SET_MAC);
    EXPECT_EQ(bank45(), (std::vector<unsigned char>{0x02, 0x00, 0x5E, 0x10, 0x00, 0x2A}));
    // Not a hex digit: refused where the person looks, the byte kept.
    clickInto(field(3));
    field(3)->setProperty("refusal", QVariant());
    typeAsAPerson("G");
    EXPECT_EQ(field(3)->cleanText(), "10");
    EXPECT_NE(field(3)->property("refusal").toString().indexOf("MAC byte 4 takes hex digits only"), -1)
        << field(3)->property("refusal").toString().toStdString();
}

// Every way of typing an address in the table both windows share, played as
// real key events to the widget that has the focus at that moment: the
// address is what the board receives and the log says was written.
TEST_F(WindowTest, EveryWayOfTypingAnAddressWritesTheAddressMeant) {
    QWidget* panel = nullptr;
    ASSERT_NO_FATAL_FAILURE(openAndShow(&panel));
    auto field = [](int n) { return qtUi().controlWidget(nMainPanel, PANEL_MAC_0 - (n - 1)); };
    auto bank45 = [&] {
        jobs::Mac m{};
        std::copy(board_->bank(0x45).begin(), board_->bank(0x45).begin() + 6, m.begin());
        return jobs::formatMac(m);
    };
    const jobs::Mac last = *jobs::parseMac(test::kLastBoard);
    for (const test::MacTyping& c : test::macTypingCases()) {
        for (int i = 0; i < 6; ++i) SetCtrlVal(nMainPanel, PANEL_MAC_0 - i, last[static_cast<size_t>(i)]);
        qtUi().controlWidget(nMainPanel, PANEL_COMMAND)->setFocus();
        for (const test::MacKey& k : test::macKeys(c.keys)) {
            QWidget* at = QApplication::focusWidget();
            ASSERT_NE(at, nullptr) << c.what;
            switch (k.kind) {
                case test::MacKey::Char: typeAsAPerson(std::string(1, k.ch)); break;
                case test::MacKey::Tab: QTest::keyClick(at, Qt::Key_Tab); break;
                case test::MacKey::BackTab: QTest::keyClick(at, Qt::Key_Backtab, Qt::ShiftModifier); break;
                case test::MacKey::Backspace: QTest::keyClick(at, Qt::Key_Backspace); break;
                case test::MacKey::SelectAll: QTest::keyClick(at, Qt::Key_A, Qt::ControlModifier); break;
                case test::MacKey::Paste:
                    QApplication::clipboard()->setText(QString::fromStdString(k.text));
                    QTest::keyClick(at, Qt::Key_V, Qt::ControlModifier);
                    break;
                case test::MacKey::Click: clickInto(field(k.field)); break;
            }
        }
        QTest::qWait(5);
        const std::string before = log();
        popups_.clear();
        click(PANEL_SET_MAC);
        const std::string added = log().substr(before.size());
        if (*c.written) {
            EXPECT_EQ(bank45(), c.written) << c.what;
            EXPECT_NE(added.find(std::string("MAC address ") + c.written + " written to bank 45 and verified\r\n"),
                      std::string::npos)
                << c.what << "\n" << added;
        } else {
            EXPECT_EQ(added, "") << c.what;
            ASSERT_EQ(popups_.size(), 1u) << c.what;
            EXPECT_NE(popups_[0].second.find("is empty: give two hex digits"), std::string::npos) << popups_[0].second;
        }
    }
}

// An image file of the test's own, removed when the test is done.
class TempImage {
public:
    TempImage(const std::string& name, const std::vector<uint8_t>& data)
        : path_(::testing::TempDir() + "vesk-" + std::to_string(getpid()) + "-" + name) {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    ~TempImage() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A close request as the window system makes it (the title bar's close
// button, Alt+F4): on X11 the WM_DELETE_WINDOW message to the window, which
// Qt turns into its close event; on another platform the platform window's
// own close.
void requestClose(QWidget* w) {
#ifdef VESK_TEST_X11
    if (QGuiApplication::platformName() == "xcb") {
        ASSERT_TRUE(test::askX11WindowToClose(static_cast<unsigned long>(w->winId())));
        return;
    }
#endif
    ASSERT_NE(w->windowHandle(), nullptr);
    w->windowHandle()->close();
}

// The window closed during a download, at the main window or at its
// progress dialog: the job stops at its next safe point (never mid-bank
// without saying so), the log and the status line say why, and the window's
// loop ends once the job has.
class ClosingDuringADownload : public test::QtPanelFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosingDuringADownload, StopsAtASafePointThenQuits) {
    const bool atTheDialog = GetParam();
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    const TempImage file("closing.bin", test::patternImage(100000, 57));
    const std::string image = file.path();
    platform::setFileSelectHook([image](std::string* p) {
        *p = image;
        return 1;
    });
    QWidget* panel = qtUi().panelWidget(nMainPanel);
    panel->show();
    bool asked = false;
    QTimer closer;
    closer.setInterval(0);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (asked || board_->lastLoadLength() < 10000) return;
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        asked = true;
        requestClose(atTheDialog ? dialog : panel);
    });
    closer.start();
    click(PANEL_DOWNLOAD);
    closer.stop();
    platform::setFileSelectHook(nullptr);
    ASSERT_TRUE(asked);
    EXPECT_EQ(DownloadSuccess, 0);
    const std::string l = log();
    const std::string end = "Transmit Data ...Fail\r\nCancelled: the window is closing\r\n";
    ASSERT_GE(l.size(), end.size()) << l;
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    EXPECT_LT(board_->lastLoadLength(), 65536);
    // The window's loop ends at once (not by the guard's 7).
    QTimer::singleShot(3000, [] { QuitUserInterface(7); });
    EXPECT_EQ(RunUserInterface(), 0);
}

INSTANTIATE_TEST_SUITE_P(WindowTest, ClosingDuringADownload, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "AtTheDialog" : "AtTheWindow"); });

// A second close during the job means now: the program ends at once, the
// job not waited for.
TEST_F(WindowTest, ASecondCloseDuringADownloadQuitsAtOnce) {
    // A process of its own (the window's threads rule out a plain fork).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TempImage file("closing-twice.bin", test::patternImage(100000, 58));
    const std::string image = file.path();
    auto closeTwice = [this, image] {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
        click(PANEL_PORT_BUTTON);
        platform::setFileSelectHook([image](std::string* p) {
            *p = image;
            return 1;
        });
        QWidget* panel = qtUi().panelWidget(nMainPanel);
        panel->show();
        QTimer closer;
        closer.setInterval(0);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (board_->lastLoadLength() < 10000 || !QApplication::activeModalWidget()) return;
            // The process ends at once: what it keeps in the temporary
            // folder goes first (the image is read already).
            std::remove(image.c_str());
            const char* home = std::getenv("HOME");
            std::error_code ec;
            if (home && std::string(home).rfind("/tmp/vesk-test-home.", 0) == 0) std::filesystem::remove_all(home, ec);
            requestClose(panel);
            requestClose(QApplication::activeModalWidget());
        });
        closer.start();
        click(PANEL_DOWNLOAD);
        std::exit(DownloadSuccess ? 3 : 4);  // the job ran to its end: not at once
    };
    EXPECT_EXIT(closeTwice(), ::testing::ExitedWithCode(1), "");
}

// Closing the window (a close request as the window system makes it) while
// the log holds text nobody saved asks first, and each answer, given by a
// key at the question, does what it says: Save writes the log and closes
// (the window stays when the file dialog is cancelled), Don't save closes,
// Cancel keeps the window.
TEST_F(WindowTest, ClosingWithAnUnsavedLogAsksFirst) {
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool fileChosen;  // the save dialog's answer
        bool closes;
        bool saved;
    };
    const Case cases[] = {
        {"Enter: Save, a file chosen", Qt::Key_Return, Qt::NoModifier, true, true, true},
        {"Alt+S: Save, a file chosen", Qt::Key_S, Qt::AltModifier, true, true, true},
        {"Enter: Save, the file dialog cancelled", Qt::Key_Return, Qt::NoModifier, false, false, false},
        {"Alt+N: Don't save", Qt::Key_N, Qt::AltModifier, true, true, false},
        {"Escape: Cancel", Qt::Key_Escape, Qt::NoModifier, true, false, false},
    };
    const std::string folder = ::testing::TempDir() + "vesk-close-log-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    QWidget* panel = qtUi().panelWidget(nMainPanel);
    panel->show();
    for (const Case& c : cases) {
        const std::string file = folder + "/log.txt";
        std::remove(file.c_str());
        bool fileAsked = false;
        platform::setFileSelectHook([&](std::string* p) {
            fileAsked = true;
            *p = file;
            return c.fileChosen ? 1 : 0;
        });
        ResetTextBox(nMainPanel, PANEL_MSG_LOG, "");
        AppendLog("BOOT 2.1 ready\r\n");
        std::string question;
        bool answered = false, stuck = false;
        int turns = 0;
        QTimer answer;
        answer.setInterval(1);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            if (answered) {
                // A key that did nothing: the question is put away, and said.
                if (++turns > 2000) stuck = true, box->reject();
                return;
            }
            question = box->windowTitle().toStdString() + ": " + box->text().toStdString();
            answered = true;
            // The question has the keyboard, as a window manager gives it.
            QApplication::setActiveWindow(box);
            QTest::keyClick(box, c.key, c.modifiers);
        });
        answer.start();
        requestClose(panel);
        EXPECT_TRUE(QTest::qWaitFor([&] { return answered && !QApplication::activeModalWidget(); })) << c.what;
        answer.stop();
        QApplication::processEvents();
        EXPECT_FALSE(stuck) << c.what << ": the key left the question open";
        platform::setFileSelectHook(nullptr);
        EXPECT_EQ(question.rfind("Close the window: The log has not been saved.", 0), 0u) << c.what << ": " << question;
        EXPECT_EQ(fileAsked, std::string(c.what).find("Save,") != std::string::npos) << c.what;
        const std::string text = std::filesystem::exists(file) ? test::readFile(file) : std::string();
        EXPECT_EQ(text.find("BOOT 2.1 ready") != std::string::npos, c.saved) << c.what << ": " << text;
        EXPECT_EQ(LogUnsaved(), !c.saved) << c.what;
        EXPECT_NE(log().find("BOOT 2.1 ready"), std::string::npos) << c.what;  // the log itself is untouched
        // Closed: the loop's end is already asked for; else only the guard ends it.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QuitUserInterface(7); });
        guard.start(0);
        EXPECT_EQ(RunUserInterface(), c.closes ? 0 : 7) << c.what;
    }
    // A log that was saved, or is empty, closes without a question.
    for (const bool empty : {false, true}) {
        ResetTextBox(nMainPanel, PANEL_MSG_LOG, "");
        if (!empty) AppendLog("BOOT 2.1 ready\r\n");
        if (!empty) LogSaved();
        bool asked = false;
        QTimer watch;
        watch.setInterval(0);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget()) {
                asked = true;
                QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Escape);
            }
        });
        watch.start();
        requestClose(panel);
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QuitUserInterface(7); });
        guard.start(2000);  // an X11 close request arrives through the event loop
        EXPECT_EQ(RunUserInterface(), 0) << empty;
        EXPECT_FALSE(asked) << empty;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The window's title carries the build's version (the version label keeps
// its own text), the image dialogs offer every ELF name, and the port
// list's longest entry is shown whole: its drop-down as wide as it, up to
// the screen, and the whole entry as its tooltip.
TEST_F(WindowTest, TitleImageNamesAndLongPortEntries) {
    std::string version;
    char arg0[] = "vesk", arg1[] = "--version";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_TRUE(CommandLineAnswer(2, argv, &version));
    version = version.substr(version.find(' ') + 1);
    version.erase(version.find_last_not_of("\n") + 1);
    ASSERT_FALSE(version.empty());
    nMainPanel = (DiscardPanel(nMainPanel), StartPanel());
    ASSERT_GT(nMainPanel, 0);
    QWidget* panel = qtUi().panelWidget(nMainPanel);
    EXPECT_EQ(panel->windowTitle().toStdString(), "Vesk " + version);
    char label[32] = {0};
    GetCtrlVal(nMainPanel, PANEL_VERSION, label);
    EXPECT_STREQ(label, "V 1.0I");

    std::string patterns = kImagePatterns;
    for (const char* name : {"*.elf", "*.axf", "*.out", "*.bin", "*.hex"})
        EXPECT_NE((";" + patterns + ";").find(std::string(";") + name + ";"), std::string::npos) << name;

    const std::string longest =
        "/dev/serial/by-id/usb-Adapter_Maker_USB_to_RS-232_Cable_A1B2C3D4-if00-port0  USB to RS-232 Cable  serial "
        "A1B2C3D4";
    ASSERT_EQ(InsertListItem(nMainPanel, PANEL_PORT_LIST, -1, longest.c_str()), 0);
    auto* list = qobject_cast<QComboBox*>(qtUi().controlWidget(nMainPanel, PANEL_PORT_LIST));
    ASSERT_NE(list, nullptr);
    const int at = list->findText(QString::fromStdString(longest));
    ASSERT_GE(at, 0);
    EXPECT_EQ(list->itemData(at, Qt::ToolTipRole).toString().toStdString(), longest);
    panel->show();
    list->showPopup();
    QWidget* popup = list->view()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
    const int screen = list->screen()->availableGeometry().width();
    const int text = list->fontMetrics().horizontalAdvance(QString::fromStdString(longest));
    EXPECT_GE(popup->width(), std::min(text, screen - 40)) << "screen " << screen;
    EXPECT_LE(popup->width(), screen);
    list->hidePopup();
}

// The command field as a terminal's line, over the table both windows
// share, typed with real keys: a line sent stays and is selected, so the next
// one typed replaces it; Up and Down recall the lines sent; the field takes
// its 19 characters where they are typed.
TEST_F(WindowTest, TheCommandFieldTakesLinesAsATerminalDoes) {
    QWidget* panel = nullptr;
    ASSERT_NO_FATAL_FAILURE(openAndShow(&panel));
    auto* field = qobject_cast<QLineEdit*>(qtUi().controlWidget(nMainPanel, PANEL_COMMAND));
    ASSERT_NE(field, nullptr);
    for (const test::CommandTyping& c : test::commandTypingCases()) {
        SetCtrlVal(nMainPanel, PANEL_COMMAND, "");
        QTest::mouseClick(field, Qt::LeftButton);
        board_->clearTranscript();
        for (const test::CommandKey& k : test::commandKeys(c.keys)) {
            QWidget* at = QApplication::focusWidget();
            ASSERT_NE(at, nullptr) << c.what;
            switch (k.kind) {
                case test::CommandKey::Char: typeAsAPerson(std::string(1, k.ch)); break;
                case test::CommandKey::Enter: QTest::keyClick(at, Qt::Key_Return); break;
                case test::CommandKey::Send: click(PANEL_SEND); break;
                case test::CommandKey::Up: QTest::keyClick(at, Qt::Key_Up); break;
                case test::CommandKey::Down: QTest::keyClick(at, Qt::Key_Down); break;
            }
        }
        Delay(0.01);
        GetInQLen(1);
        EXPECT_EQ(board_->transcript(), c.wire) << c.what;
        EXPECT_EQ(QApplication::focusWidget(), field) << c.what;
    }
}

TEST_F(WindowTest, FailedDownloadLeavesTheWindowUsable) {
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    std::string path = test::writeTempFile("window-fail.bin", test::patternImage(3000));
    platform::setFileSelectHook([path](std::string* p) {
        *p = path;
        return 1;
    });
    board_->faults().corruptLoadByte = 10;
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    std::string l = log();
    const std::string end = "OK\r\nCRC Check ...Fail\r\n";
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    board_->faults() = {};
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1);
    EXPECT_FALSE(dimmed(PANEL_DOWNLOAD));
}

// The window against a separate simulated board served over RFC 2217, on
// the real clock: the reset travels as DTR commands over the network.
class NetworkWindowTest : public WindowTest {
protected:
    bool virtualClock() const override { return false; }
    void startServer(std::vector<std::string> args) {
        args.insert(args.begin(), {"sim", "--listen", "127.0.0.1:0"});
        server_ = std::make_unique<test::Child>(test::binDir() + "/vesk-cli", args);
        std::string line = server_->readLine();
        ASSERT_EQ(line.rfind("listening on", 0), 0u) << line;
        setenv("VESK_COM1", ("rfc2217://127.0.0.1:" + line.substr(line.rfind(':') + 1)).c_str(), 1);
    }
    void TearDown() override {
        WindowTest::TearDown();
        if (server_) server_->terminate();
    }
    void chooseImage(size_t size) {
        std::string path = test::writeTempFile("net.bin", test::patternImage(size, 5));
        platform::setFileSelectHook([path](std::string* p) {
            *p = path;
            return 1;
        });
    }
    std::unique_ptr<test::Child> server_;
};

TEST_F(NetworkWindowTest, DownloadIntoASeparateSimulatedBoard) {
    startServer({});
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    ASSERT_EQ(cCOMOPEN, 1);
    chooseImage(1000);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 1);
    std::string l = log();
    EXPECT_NE(l.find("Bank 40 Download Finished\r\nRestart the program\r\n"), std::string::npos) << l;
}

TEST_F(NetworkWindowTest, DroppedConnectionFailsAndTheWindowStaysUsable) {
    startServer({"--fault", "vanishload=500"});
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
    click(PANEL_PORT_BUTTON);
    chooseImage(1000);
    click(PANEL_DOWNLOAD);
    EXPECT_EQ(DownloadSuccess, 0);
    std::string l = log();
    const std::string end = "OK\r\nTransmit Data ...Fail\r\n";
    ASSERT_GE(l.size(), end.size());
    EXPECT_EQ(l.substr(l.size() - end.size()), end);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The lost connection closed the port; open again: the server takes the
    // new connection.
    EXPECT_EQ(cCOMOPEN, 0);
    click(PANEL_PORT_BUTTON);
    EXPECT_EQ(cCOMOPEN, 1);
    click(PANEL_RESET);
    for (int i = 0; i < 30 && log().find("\r\n\r\nDS") == std::string::npos; ++i) QTest::qWait(50);
    EXPECT_NE(log().find("\r\n\r\nDS"), std::string::npos);
}

}  // namespace

// A settings file that does not read is said in a popup over a window that
// starts with the defaults: the program never ends on it (it once aborted,
// the popup made before the toolkit was started).
TEST(WindowStart, ASettingsFileThatDoesNotReadIsSaidAndTheWindowGoesOn) {
    const std::string dir = platform::userConfigFolder();
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/vesk.toml";
    for (const char* text : {"log-dir = \"C:\\new folder\"\n", "baud = \"fast\"\n"}) {
        { std::ofstream(file) << text; }
        test::Child window(test::binDir() + "/vesk", {});
        // Still there when ended here: the popup waits for its OK.
        EXPECT_EQ(window.wait(3.0), 128 + SIGKILL) << text;
    }
    std::filesystem::remove(file);
}
