// The Qt window for tests: one QtUi for the whole test process (Qt allows
// one application object), and a panel fixture that clicks its buttons.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "app/main_panel.h"
#include "platform/ui/ui_qt.h"
#include "tests/support.h"

namespace test {

inline platform::QtUi& qtUi() {
    static platform::QtUi* ui = [] {
        auto* u = new platform::QtUi();  // lives for the whole test process
        u->init(nullptr);
        return u;
    }();
    return *ui;
}

class QtPanelFixture : public PanelFixture {
protected:
    platform::UiBackend& backend() override { return qtUi(); }
    void click(int control) {
        QWidget* w = qtUi().controlWidget(nMainPanel, control);
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // Port 1 opened and the panel shown and active, for keys typed into it.
    void openAndShow(QWidget** panel) {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, 1);
        click(PANEL_PORT_BUTTON);
        *panel = qtUi().panelWidget(nMainPanel);
        (*panel)->show();
        QApplication::setActiveWindow(*panel);
        ASSERT_TRUE(QTest::qWaitForWindowActive(*panel));
    }
};

}  // namespace test
