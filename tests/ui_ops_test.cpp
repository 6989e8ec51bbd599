// User-interface and utility operations of the headless back end, and the
// panel resource reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <map>

#include "platform/ui/panel_layout.h"
#include "platform/ui/panel_model.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_headless.h"
#include "tests/support.h"

namespace {

// Drives the user-interface calls through a headless back end and compares what it recorded or
// returned with what was asked, then feeds panel resources to the two readers. The fixture owns
// the back end and installs it for the length of one test, so progress events and control values
// start fresh each time. The file tests need no back end and work on temporary files or a
// file-select hook. The panel tests parse XML text and the shipped resource into a description,
// and the last one also lays that resource out and checks the resulting rectangles by control ID.
class UiOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_.recordProgress(true);
        ui_.setProgressSink(nullptr);
        platform::setUiBackend(&ui_);
    }
    // The global back end points at ui_, which dies with the fixture, so it is cleared here before
    // the pointer can dangle.
    void TearDown() override { platform::setUiBackend(nullptr); }
    platform::HeadlessUi ui_;
};

TEST_F(UiOpsTest, ProgressIsPinnedAndStaleHandlesAreIgnored) {
    int h = CreateProgressDialog("Download to Bank 40", "PC -> Slave", 1, 1, "");
    ASSERT_GT(h, 0);
    UpdateProgressDialog(h, 130, 0);
    UpdateProgressDialog(h, -5, 0);
    // None of the next three handles came from the create call above; each update must be dropped
    // without an event and without touching the live dialog.
    UpdateProgressDialog(0, 50, 0);
    UpdateProgressDialog(-1, 50, 0);
    UpdateProgressDialog(h + 7, 50, 0);
    EXPECT_EQ(ui_.systemEvents(), 0);
    // A last argument of 1 also lets the back end process system events, which raises the count
    // from 0 to 1; the updates before passed 0.
    UpdateProgressDialog(h, 50, 1);
    EXPECT_EQ(ui_.systemEvents(), 1);
    DiscardProgressDialog(h);
    DiscardProgressDialog(h);
    DiscardProgressDialog(0);
    const auto& ev = ui_.progressEvents();
    // Five events remain: the creation, the updates to 130, -5 and 50, and one discard. The three
    // updates with foreign handles, the repeated discard and the discard of 0 leave no trace.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1].requested, 130);
    EXPECT_EQ(ev[1].shown, 100);
    EXPECT_EQ(ev[2].shown, 0);
    EXPECT_EQ(ev[3].shown, 50);
    EXPECT_EQ(ev[4].kind, platform::HeadlessUi::ProgressEvent::Discarded);
}

// Covers a path with a space and a non-ASCII letter. GetFileInfo reports 1 for a file and 0
// otherwise, while FileToArray reports 0 for success and a negative value for failure, so the two
// results must not be tested alike.
TEST(FileOps, InfoAndArray) {
    auto data = test::patternImage(1000);
    std::string path = test::writeTempFile("ops file é.bin", data);
    long size = -1;
    EXPECT_EQ(GetFileInfo(path.c_str(), &size), 1);
    EXPECT_EQ(size, 1000);
    // Two bytes longer than the file and filled with 0xAA, so a read that runs past the 1000 bytes
    // asked for shows at buf[1000].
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
    // The hook stands in for the user's choice: 300 characters cannot fit the 260-byte buffer
    // below. The call must fail and leave an empty string, not a cut-off path that might name
    // another file.
    platform::setFileSelectHook([](std::string* p) {
        *p = std::string(300, 'a');
        return 1;
    });
    char path[260];
    EXPECT_LT(FileSelectPopup("", "*.bin", "*.bin", "Load BIN file", 3, 0, 0, 1, 0, path), 0);
    EXPECT_EQ(path[0], '\0');
    // The hook is global and would otherwise answer file dialogs in later tests.
    platform::setFileSelectHook(nullptr);
}

TEST_F(UiOpsTest, TextReadsAreBoundedByTheBuffer) {
    ASSERT_GT(LoadPanel(0, "Vesk.uir", 1), 0);
    // 25 characters go in, but the 20-byte buffer below can take only 19 and the terminator, so
    // the text read back ends at the second 8.
    SetCtrlVal(1, 2, "0123456789012345678901234");
    char small[20];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(GetCtrlVal(1, 2, small), 0);
    EXPECT_EQ(std::string(small), "0123456789012345678");
    // The panel has no control 99; writing and reading it must both give a negative result.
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

// The reason is matched as a part of the message, so the reader may add details around it, but the
// phrases in the table must stay in its wording.
TEST_P(PanelFileTest, BrokenResourcesAreRefusedWithAReason) {
    platform::PanelDesc d;
    std::string err;
    EXPECT_FALSE(platform::parsePanelText(GetParam().xml, 1, &d, &err));
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
}

// Leaves both the panel widget and the ui element open; a case built on it must end with the two
// closing tags, or it would fail as malformed XML instead of for its own reason.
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
    // One row per control: its ID, its kind, the callback it names and whether it starts dimmed.
    // An empty callback means that the resource names none.
    struct Expect {
        int id;
        K kind;
        const char* callback;
        bool dimmed;
    } expect[] = {{2, K::TextBox, "", false},       {3, K::Command, "OPEN_PORT", false},
                  {4, K::Command, "Reset", true},   {5, K::Command, "DOWN_LOAD", true},
                  {6, K::Command, "SET_MAC", true}, {7, K::Led, "", false},
                  {8, K::Numeric, "", false},       {9, K::Numeric, "PORT_NUMBER", false},
                  {10, K::String, "Comm_Send", true}, {11, K::TextMsg, "", false},
                  {18, K::Command, "Comm_Send", true}, {24, K::String, "", false}};
    for (const auto& e : expect) {
        const platform::Control* c = d.find(e.id);
        // Stops the test on a missing control, since the checks after it dereference the pointer.
        ASSERT_NE(c, nullptr) << e.id;
        EXPECT_EQ(c->kind, e.kind) << e.id;
        EXPECT_EQ(c->callback, e.callback) << e.id;
        EXPECT_EQ(c->dimmed, e.dimmed) << e.id;
    }
    // Six consecutive controls that each hold one byte, hence the limit of 255.
    for (int id = 12; id <= 17; ++id) {
        ASSERT_NE(d.find(id), nullptr);
        EXPECT_EQ(d.find(id)->maximum, 255);
    }
    EXPECT_EQ(d.find(8)->intValue, 115200);
    EXPECT_EQ(d.find(10)->maxLength, 19);
    EXPECT_EQ(d.find(3)->label, "Open port");
}

// The shipped panel laid out by the shares of its rows and columns, as a
// back end that places its own controls does it: every control inside the
// window, none over another, the log taking the room a bigger window gives,
// and a doubled scale doubling the whole.
TEST(PanelLayout, EveryControlHasItsPlaceAtEachScale) {
    platform::LayoutNode root;
    std::string why;
    ASSERT_TRUE(platform::parsePanelLayout(test::readFile(platform::findResource("Vesk.uir")), 1, &root, &why)) << why;
    platform::PanelDesc desc;
    ASSERT_TRUE(platform::parsePanelFile(platform::findResource("Vesk.uir"), 1, &desc, &why)) << why;
    for (int scale : {1, 2}) {
        // Sizes of a plain measure: what matters is how the room is shared.
        auto measure = [scale](const platform::LayoutNode& n) {
            platform::LayoutWant w;
            w.h = 23 * scale;
            // Seven units per character and 20 for the frame: a nine-character text wants 83 at
            // scale 1 and 166 at scale 2.
            w.w = (static_cast<int>(n.prop("text").size()) * 7 + 20) * scale;
            if (n.widgetClass == "QPlainTextEdit") w = {640 * scale, 360 * scale, true, true};
            if (n.widgetClass == "QLineEdit" || n.prop("wordWrap") == "true") w.growW = true;
            if (n.widgetClass == "QSpinBox") w.w = 40 * scale;
            return w;
        };
        // The margin and the spacing grow with the scale too; left fixed, they would break the
        // exact doubling checked at the end.
        platform::LayoutMetrics m{9 * scale, 6 * scale};
        const platform::LayoutWant least = platform::layoutMinimum(root, measure, m);
        for (int more : {0, 200}) {
            // With no extra room the layout is tested at its tightest, at exactly the minimum
            // size; the other round adds 200 to the width and 100 to the height.
            const int W = least.w + more, H = least.h + more / 2;
            const auto placed = platform::layoutPlace(root, measure, m, W, H);
            std::map<int, platform::LayoutRect> byId;
            std::vector<platform::LayoutRect> all;
            for (const auto& [node, r] : placed) {
                EXPECT_GE(r.x, m.margin) << node->name;
                EXPECT_GE(r.y, m.margin) << node->name;
                EXPECT_LE(r.x + r.w, W - m.margin) << node->name << " at scale " << scale;
                EXPECT_LE(r.y + r.h, H - m.margin) << node->name << " at scale " << scale;
                // Each rectangle is compared with those placed before it and stored only
                // afterwards, so each pair is tested once and none against itself. The comparisons
                // are strict: controls that merely share an edge do not overlap.
                for (const auto& o : all)
                    EXPECT_FALSE(r.x < o.x + o.w && o.x < r.x + r.w && r.y < o.y + o.h && o.y < r.y + r.h)
                        << node->name << " overlaps another control";
                all.push_back(r);
                // Nodes without a control ID are still checked for bounds and overlap, but have no
                // entry here.
                if (node->ctrlId) byId[node->ctrlId] = r;
            }
            // Uses count because the [] lookups below would quietly insert an empty rectangle for
            // a missing control.
            for (const auto& c : desc.controls) EXPECT_TRUE(byId.count(c.id)) << "control " << c.id << " has no place";
            EXPECT_EQ(byId[2].w, W - 2 * m.margin);  // the log is as wide as the window,
            // The log gets all of the added height: at scale 2 with 200 more, 720 + 100 = 820.
            EXPECT_EQ(byId[2].h, 360 * scale + more / 2);  // and takes the extra height
            EXPECT_EQ(byId[6].x + byId[6].w, W - m.margin);  // Set MAC at the right edge
            EXPECT_LT(byId[9].y, byId[2].y);                 // the connection row above the log
            EXPECT_GT(byId[5].y, byId[10].y);                // the job row below the command row
        }
        if (scale == 2) {
            platform::LayoutMetrics one{9, 6};
            // Repeats the figures of measure at scale 1; a change to one must be made in the
            // other, or the doubling below fails.
            auto measure1 = [&](const platform::LayoutNode& n) {
                platform::LayoutWant w;
                w.h = 23;
                w.w = static_cast<int>(n.prop("text").size()) * 7 + 20;
                if (n.widgetClass == "QPlainTextEdit") w = {640, 360, true, true};
                if (n.widgetClass == "QLineEdit" || n.prop("wordWrap") == "true") w.growW = true;
                if (n.widgetClass == "QSpinBox") w.w = 40;
                return w;
            };
            const platform::LayoutWant small = platform::layoutMinimum(root, measure1, one);
            EXPECT_EQ(least.w, 2 * small.w);
            EXPECT_EQ(least.h, 2 * small.h);
        }
    }
}

}  // namespace
