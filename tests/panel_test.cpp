// The main panel and the port connection, through the headless back end and
// the real Qt panel (offscreen), against the simulated target and a
// scripted peer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "app/main_panel.h"
#include "platform/ui/ui_qt.h"
#include "tests/qt_support.h"

namespace {

using test::qtUi;

// Every TEST_P here runs once per parameter string, so the same expectations hold for the headless
// back end and for the real Qt widgets. Tests act through press() and runEvents(), which hide the
// difference; a test that reached for a widget directly would have nothing to find in the headless
// run.
class PanelTest : public test::PanelFixture, public ::testing::WithParamInterface<const char*> {
protected:
    bool qt() const { return std::string(GetParam()) == "Qt"; }
    platform::UiBackend& backend() override {
        if (qt()) return qtUi();
        return ui_;
    }
    // A real click (or Enter in a text field) on the Qt panel.
    void press(int control) {
        // The headless back end has no widgets to click, so the control's commit is raised
        // directly.
        if (!qt()) {
            commit(control);
            return;
        }
        QWidget* w = qtUi().controlWidget(nMainPanel, control);
        // A fatal assertion in a helper returns from the helper only; the calling test goes on
        // with its next line.
        ASSERT_NE(w, nullptr);
        // A text field commits on Return, while a click would merely focus it. So
        // press(PANEL_COMMAND) is an Enter and press(PANEL_SEND) a mouse click.
        if (auto* le = qobject_cast<QLineEdit*>(w)) {
            QTest::keyClick(le, Qt::Key_Return);
        } else {
            QTest::mouseClick(w, Qt::LeftButton);
        }
    }
    // The port number and baud rate are dimmed exactly when the five board controls are not: the
    // settings can change only while the port is closed, and the board can be addressed only while
    // it is open. expectOpenState() checks the mirror image.
    void expectClosedState() {
        EXPECT_EQ(label(PANEL_PORT_BUTTON), "Open port");
        EXPECT_EQ(intValue(PANEL_PORT_LED), 0);
        EXPECT_EQ(cCOMOPEN, 0);
        EXPECT_FALSE(dimmed(PANEL_PORT_NUMBER));
        EXPECT_FALSE(dimmed(PANEL_BAUD));
        for (int c : {PANEL_RESET, PANEL_DOWNLOAD, PANEL_SET_MAC, PANEL_COMMAND, PANEL_SEND})
            EXPECT_TRUE(dimmed(c)) << c;
    }
    void expectOpenState() {
        EXPECT_EQ(label(PANEL_PORT_BUTTON), "Close port");
        EXPECT_EQ(intValue(PANEL_PORT_LED), 1);
        EXPECT_EQ(cCOMOPEN, 1);
        EXPECT_TRUE(dimmed(PANEL_PORT_NUMBER));
        EXPECT_TRUE(dimmed(PANEL_BAUD));
        for (int c : {PANEL_RESET, PANEL_DOWNLOAD, PANEL_SET_MAC, PANEL_COMMAND, PANEL_SEND})
            EXPECT_FALSE(dimmed(c)) << c;
    }
    void openPortPressed(int port) {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port);
        press(PANEL_PORT_BUTTON);
    }
    // Call this after the peer has sent something and before reading the log. The headless run
    // needs just the delay and one round of events; the Qt run also needs its event loop to turn
    // for real time so that the timer can fire, then a second round for what that brought in.
    void runEvents() {
        Delay(0.05);
        ProcessSystemEvents();
        if (qt()) {
            QTest::qWait(30);  // the receive poll runs on a timer
            ProcessSystemEvents();
        }
    }
};

TEST_P(PanelTest, StartsClosedAndTogglesAnyNumberOfTimes) {
    expectClosedState();
    // Several rounds show that a close leaves nothing behind that would stop the next open.
    for (int i = 0; i < 3; ++i) {
        openPortPressed(1);
        expectOpenState();
        EXPECT_TRUE(platform::comIsOpen(1));
        press(PANEL_PORT_BUTTON);
        expectClosedState();
        EXPECT_FALSE(platform::comIsOpen(1));
    }
    EXPECT_TRUE(popups_.empty());
}

TEST_P(PanelTest, OpenSetsDtr) {
    openPortPressed(1);
    EXPECT_EQ(board_->transcript(), "<DTR+>");
}

TEST_P(PanelTest, FailedOpenShowsMessageAndKeepsClosedStateAndLog) {
    // The variable points COM 3 at a path that does not exist, so the open fails the same way on
    // any machine. It must be set before the press, and is removed straight after so that later
    // tests do not inherit it.
    setenv("VESK_COM3", "/nonexistent/ttyVESK", 1);
    AppendLog("kept");
    openPortPressed(3);
    unsetenv("VESK_COM3");
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Open COM Port Error!");
    // The specified text, and a second line with the device and the system's reason.
    EXPECT_EQ(popups_[0].second, "Please Check the COM 3 status\n/nonexistent/ttyVESK: No such file or directory");
    expectClosedState();
    EXPECT_EQ(log(), "kept");
}

TEST_P(PanelTest, LargePortNumberIsFormattedInFull) {
    // 256 is the first number that does not fit in one byte; cut to eight bits it would show as 0.
    // Only the message's first line is compared, since the second carries the device and the
    // reason.
    SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 256);
    setenv("VESK_COM256", "/nonexistent/x", 1);
    press(PANEL_PORT_BUTTON);
    unsetenv("VESK_COM256");
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].second.substr(0, popups_[0].second.find('\n')), "Please Check the COM 256 status");
}

TEST_P(PanelTest, PortZeroDoesNothing) {
    AppendLog("x");
    openPortPressed(0);
    EXPECT_TRUE(popups_.empty());
    EXPECT_EQ(nCOMPORT, 0);
    expectClosedState();
    // Closing a port empties the log, so the surviving text also shows that the close path was not
    // taken.
    EXPECT_EQ(log(), "x");
}

TEST_P(PanelTest, ClosingEmptiesTheLog) {
    openPortPressed(1);
    AppendLog("something");
    press(PANEL_PORT_BUTTON);
    EXPECT_EQ(log(), "");
}

TEST_P(PanelTest, ReceivedTextIsAppendedUnchangedUpToAZeroByte) {
    openPortPressed(1);
    auto* line = static_cast<platform::MemLine*>(platform::comLine(1));
    line->sendNow(clock_.now(), "line one\r\nline two\n");
    runEvents();
    EXPECT_EQ(log(), "line one\r\nline two\n");
    // The length is given because a string built from the bare literal would end at the zero. Of
    // the five bytes only "ab" reaches the log; the zero and "cd" after it are dropped.
    line->sendNow(clock_.now(), std::string("ab\0cd", 5));
    runEvents();
    EXPECT_EQ(log(), "line one\r\nline two\nab");
}

TEST_P(PanelTest, ResetShowsTheBannerInTheLog) {
    openPortPressed(1);
    press(PANEL_RESET);
    runEvents();
    EXPECT_EQ(log(), sim::SimTarget::banner());
    // The first <DTR+> comes from opening the port; the reset itself adds <DTR+><DTR-> and the
    // carriage return.
    EXPECT_EQ(board_->transcript(), "<DTR+><DTR+><DTR->\r");
}

// Takes a string, not a char, because an accented letter is two bytes in UTF-8: twenty of them
// make 40 bytes in the field's text, yet 19 bytes on the wire.
std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

struct SendCase {
    std::string field;
    std::string wire;
};

TEST_P(PanelTest, CommandFieldSendsTextAndCr) {
    openPortPressed(1);
    board_->clearTranscript();
    const SendCase cases[] = {
        {"Z40", "Z40\r"},
        {"", "\r"},
        {"ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRS\r"},
        {"ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOPQRS\r"},  // the field holds 19
        // Typed text goes out as one byte a character (Latin-1), never cut mid-character.
        {"Z\u00e4\u00f6\u00fc", "Z\xE4\xF6\xFC\r"},
        {repeat("\u00e9", 20), std::string(19, '\xE9') + "\r"},
    };
    for (const auto& c : cases) {
        // The transcript accumulates, so it is emptied each round to compare one command alone;
        // the first clearing above also removes the DTR mark left by the open.
        board_->clearTranscript();
        SetCtrlVal(nMainPanel, PANEL_COMMAND, c.field.c_str());
        press(PANEL_COMMAND);
        Delay(0.01);
        GetInQLen(1);
        EXPECT_EQ(board_->transcript(), c.wire) << c.field;
    }
    // A character beyond Latin-1 is refused with a message; nothing is sent.
    board_->clearTranscript();
    // The euro sign is U+20AC, above Latin-1's last character U+00FF. The plain "Z40 " before it
    // must not go out either: the command is sent whole or not at all.
    SetCtrlVal(nMainPanel, PANEL_COMMAND, "Z40 \u20ac");
    press(PANEL_COMMAND);
    Delay(0.01);
    GetInQLen(1);
    EXPECT_EQ(board_->transcript(), "");
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Command Error!");
    popups_.clear();

    board_->clearTranscript();
    SetCtrlVal(nMainPanel, PANEL_COMMAND, "B40");
    press(PANEL_SEND);
    Delay(0.01);
    GetInQLen(1);
    EXPECT_EQ(board_->transcript(), "B40\r");
    EXPECT_EQ(log(), "");  // the echo comes through the receive callback only
}

TEST_P(PanelTest, WindowCloseClosesAnOpenPortAndQuits) {
    openPortPressed(1);
    backend().close(nMainPanel);
    // Checked before the event loop runs, so the close itself must have released the port.
    EXPECT_FALSE(platform::comIsOpen(1));
    EXPECT_EQ(RunUserInterface(), 0);  // the quit is already pending
}

TEST_P(PanelTest, WindowCloseAfterPortClosedClosesNothing) {
    openPortPressed(1);
    press(PANEL_PORT_BUTTON);
    EXPECT_EQ(backend().close(nMainPanel), 0);
    EXPECT_EQ(RunUserInterface(), 0);
}

// Save chosen at the close's question, and the log cannot be written
// there: the error is said and the window stays, its log still unsaved.
TEST_P(PanelTest, WindowCloseWhoseSaveFailsKeepsTheWindow) {
    openPortPressed(1);
    AppendLog("BOOT 2.1 ready\r\n");
    std::vector<std::string> asked;
    // The hook captures a local by reference, so it has to be taken out before the test returns.
    // Comparing the recorded titles with a one-element list also proves that the question came
    // exactly once.
    platform::setChoiceHook([&](const std::string& t, const std::string&, const std::vector<std::string>& b) {
        asked.push_back(t);
        EXPECT_EQ(b, (std::vector<std::string>{"&Save log...", "Do&n't save", "Cancel"}));
        return 1;
    });
    platform::setFileSelectHook([](std::string* p) {
        *p = ::testing::TempDir() + "vesk-no-such-folder/deeper/log.txt";
        return 1;
    });
    // The result is 0 here as well as for a close that quits, so it cannot tell the two apart; the
    // popup, the kept log and the still open port do.
    EXPECT_EQ(backend().close(nMainPanel), 0);
    platform::setChoiceHook(nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{"Close the window"});
    ASSERT_EQ(popups_.size(), 1u);
    EXPECT_EQ(popups_[0].first, "Save log");
    EXPECT_TRUE(LogUnsaved());
    EXPECT_NE(log().find("BOOT 2.1 ready"), std::string::npos);
    EXPECT_TRUE(platform::comIsOpen(1));  // a close that goes lets the port go first
    LogSaved();
}

TEST_P(PanelTest, VersionLabelAndOtherEvents) {
    // The callbacks are called directly with events other than a commit or a close; they must
    // return 0 and leave port and log alone.
    EXPECT_EQ(M_PANEL(nMainPanel, 1, nullptr, 0, 0), 0);
    EXPECT_EQ(OPEN_PORT(nMainPanel, 3, 2, nullptr, 0, 0), 0);
    EXPECT_EQ(cCOMOPEN, 0);
    CallbackFunctionName(1, 2, nullptr);
    EXPECT_EQ(log(), "");
}

TEST_P(PanelTest, DimmedControlsTakeNoInput) {
    press(PANEL_RESET);
    press(PANEL_DOWNLOAD);
    EXPECT_EQ(board_->transcript(), "");
}

// The strings do double duty: qt() compares them with "Qt", and any other value runs headless,
// while the lambda makes them the test name's suffix, where googletest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PanelTest, ::testing::Values("Headless", "Qt"),
                         [](const auto& info) { return std::string(info.param); });

TEST(PanelStartup, MainShowsVersionAndEndsOnClose) {
    platform::HeadlessUi ui;
    platform::setUiBackend(&ui);
    platform::registerPanelCallback("M_PANEL", M_PANEL);
    // Closing from inside the loop: the idle turn asks for the close.
    ui.setIdleHandler([&ui] {
        std::string v;
        ui.getText(nMainPanel, PANEL_VERSION, &v);
        EXPECT_EQ(v, "V 1.0I");
        std::string version, title;
        char arg0[] = "vesk", arg1[] = "--version";
        char* args[] = {arg0, arg1, nullptr};
        ASSERT_TRUE(CommandLineAnswer(2, args, &version));
        ui.getTitle(nMainPanel, &title);
        // The command line's answer ends in a newline and differs from the title in its first
        // letter, hence the added "\n" and the replaced first character.
        EXPECT_EQ(title + "\n", "V" + version.substr(1)) << "the build's version in the title";
        ui.close(nMainPanel);
    });
    char arg0[] = "vesk";
    char* argv[] = {arg0, nullptr};
    EXPECT_EQ(VeskMain(1, argv), 0);
    EXPECT_EQ(ui.panel(nMainPanel), nullptr);  // discarded
    // The back end is a local object, so the global pointer is cleared before it goes out of
    // scope.
    platform::setUiBackend(nullptr);
}

TEST(PanelStartup, MissingResourceEndsWithMinusOne) {
    platform::HeadlessUi ui;
    platform::setUiBackend(&ui);
    setenv("VESK_UIR_DIR", "/nonexistent", 1);
    EXPECT_LT(LoadPanel(0, "Missing.uir", 1), 0);
    EXPECT_LT(LoadPanel(0, "Vesk.uir", 2), 0);  // no panel 2 in the file
    unsetenv("VESK_UIR_DIR");
    platform::setUiBackend(nullptr);
    EXPECT_EQ(VeskMain(0, nullptr), -1);  // no back end: the run-time is unavailable
}

}  // namespace
