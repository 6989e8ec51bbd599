// User-interface and utility operations of the headless back end, and the
// panel resource reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "platform/ui/panel_model.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_headless.h"
#include "tests/support.h"

namespace {

class UiOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_.recordProgress(true);
        ui_.setProgressSink(nullptr);
        platform::setUiBackend(&ui_);
    }
    void TearDown() override { platform::setUiBackend(nullptr); }
    platform::HeadlessUi ui_;
};

TEST_F(UiOpsTest, ProgressIsPinnedAndStaleHandlesAreIgnored) {
    int h = CreateProgressDialog("Download to Bank 40", "PC -> Slave", 1, 1, "");
    ASSERT_GT(h, 0);
    UpdateProgressDialog(h, 130, 0);
    UpdateProgressDialog(h, -5, 0);
    UpdateProgressDialog(0, 50, 0);
    UpdateProgressDialog(-1, 50, 0);
    UpdateProgressDialog(h + 7, 50, 0);
    EXPECT_EQ(ui_.systemEvents(), 0);
    UpdateProgressDialog(h, 50, 1);
    EXPECT_EQ(ui_.systemEvents(), 1);
    DiscardProgressDialog(h);
    DiscardProgressDialog(h);
    DiscardProgressDialog(0);
    const auto& ev = ui_.progressEvents();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1].requested, 130);
    EXPECT_EQ(ev[1].shown, 100);
    EXPECT_EQ(ev[2].shown, 0);
    EXPECT_EQ(ev[3].shown, 50);
    EXPECT_EQ(ev[4].kind, platform::HeadlessUi::ProgressEvent::Discarded);
}

TEST(FileOps, InfoAndArray) {
    auto data = test::patternImage(1000);
    std::string path = test::writeTempFile("ops file é.bin", data);
    long size = -1;
    EXPECT_EQ(GetFileInfo(path.c_str(), &size), 1);
    EXPECT_EQ(size, 1000);
    std::vector<uint8_t> buf(1002, 0xAA);
    EXPECT_EQ(FileToArray(path.c_str(), buf.data(), 8, 1000, 1, 1, 1, 0), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
    EXPECT_EQ(buf[1000], 0xAA);
    EXPECT_LT(FileToArray(path.c_str(), buf.data(), 8, 1001, 1, 1, 1, 0), 0);  // short file
    EXPECT_LT(FileToArray(path.c_str(), buf.data(), 4, 10, 1, 1, 1, 0), 0);    // other type
    EXPECT_LT(FileToArray("/nonexistent", buf.data(), 8, 10, 1, 1, 1, 0), 0);
    EXPECT_EQ(GetFileInfo("/nonexistent", &size), 0);
    EXPECT_EQ(GetFileInfo(::testing::TempDir().c_str(), &size), 0);  // a directory
}

TEST(FileOps, ChosenPathLongerThanTheBufferIsRefused) {
    platform::setFileSelectHook([](std::string* p) {
        *p = std::string(300, 'a');
        return 1;
    });
    char path[260];
    EXPECT_LT(FileSelectPopup("", "*.bin", "*.bin", "Load BIN file", 3, 0, 0, 1, 0, path), 0);
    EXPECT_EQ(path[0], '\0');
    platform::setFileSelectHook(nullptr);
}

TEST_F(UiOpsTest, TextReadsAreBoundedByTheBuffer) {
    ASSERT_GT(LoadPanel(0, "Vesk.uir", 1), 0);
    SetCtrlVal(1, 2, "0123456789012345678901234");
    char small[20];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(GetCtrlVal(1, 2, small), 0);
    EXPECT_EQ(std::string(small), "0123456789012345678");
    EXPECT_LT(SetCtrlVal(1, 99, 1), 0);
    EXPECT_LT(GetCtrlVal(1, 99, small), 0);
}

struct BadPanel {
    const char* name;
    std::string xml;
    const char* reason;
};
VESK_PRINT_BY_NAME(BadPanel)

class PanelFileTest : public ::testing::TestWithParam<BadPanel> {};

TEST_P(PanelFileTest, BrokenResourcesAreRefusedWithAReason) {
    platform::PanelDesc d;
    std::string err;
    EXPECT_FALSE(platform::parsePanelText(GetParam().xml, 1, &d, &err));
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
}

const std::string kHead =
    "<ui><widget class=\"QWidget\" name=\"p\"><property name=\"panelId\"><number>1</number></property>";

INSTANTIATE_TEST_SUITE_P(
    Files, PanelFileTest,
    ::testing::Values(
        BadPanel{"NotXml", "<ui><widget", "not a valid panel file"},
        BadPanel{"NoPanel", "<ui><widget class=\"QWidget\" name=\"p\"/></ui>", "no panel 1"},
        BadPanel{"DuplicateId",
                 kHead + "<widget class=\"QLabel\" name=\"a\"><property name=\"ctrlId\"><number>2</number></property></widget>"
                         "<widget class=\"QLabel\" name=\"b\"><property name=\"ctrlId\"><number>2</number></property></widget></widget></ui>",
                 "used twice"},
        BadPanel{"BadId",
                 kHead + "<widget class=\"QLabel\" name=\"a\"><property name=\"ctrlId\"><string>x</string></property></widget></widget></ui>",
                 "invalid ID"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PanelFile, TheShippedResourceHoldsEveryControl) {
    platform::PanelDesc d;
    std::string err;
    ASSERT_TRUE(platform::parsePanelFile(platform::findResource("Vesk.uir"), 1, &d, &err)) << err;
    EXPECT_EQ(d.callback, "M_PANEL");
    using K = platform::CtrlKind;
    struct Expect {
        int id;
        K kind;
        const char* callback;
        bool dimmed;
    } expect[] = {{2, K::TextBox, "", false},       {3, K::Command, "OPEN_PORT", false},
                  {4, K::Command, "Reset", true},   {5, K::Command, "DOWN_LOAD", true},
                  {6, K::Command, "SET_MAC", true}, {7, K::Led, "", false},
                  {8, K::Numeric, "", false},       {9, K::Numeric, "", false},
                  {10, K::String, "Comm_Send", true}, {11, K::TextMsg, "", false},
                  {18, K::Command, "Comm_Send", true}};
    for (const auto& e : expect) {
        const platform::Control* c = d.find(e.id);
        ASSERT_NE(c, nullptr) << e.id;
        EXPECT_EQ(c->kind, e.kind) << e.id;
        EXPECT_EQ(c->callback, e.callback) << e.id;
        EXPECT_EQ(c->dimmed, e.dimmed) << e.id;
    }
    for (int id = 12; id <= 17; ++id) {
        ASSERT_NE(d.find(id), nullptr);
        EXPECT_EQ(d.find(id)->maximum, 255);
    }
    EXPECT_EQ(d.find(8)->intValue, 115200);
    EXPECT_EQ(d.find(10)->maxLength, 19);
    EXPECT_EQ(d.find(3)->label, "Open port");
}

}  // namespace
