// The Qt Widgets user-interface back end: the panel is built from the
// resource file by QUiLoader, controls are found by their ID property and
// their callbacks bound by name; the progress dialog is a modal window with
// no Cancel button; the receive callbacks of open ports run from a short
// timer of the event loop, so only while the thread processes events.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

class QApplication;
class QWidget;
class QDialog;
class QTimer;
class QEventLoop;

namespace platform {

class QtUi final : public UiBackend {
public:
    QtUi();
    ~QtUi() override;

    // The top-level widget of a loaded panel (tests, screenshots).
    QWidget* panelWidget(int panel);
    // The widget of a control; nullptr if there is none with that ID.
    QWidget* controlWidget(int panel, int control);
    QDialog* progressDialog(int handle);
    std::string lastLoadError() const { return loadError_; }

    int init(char** argv) override;
    int loadPanel(const std::string& file, int panelId) override;
    int displayPanel(int panel) override;
    int run() override;
    void quit(int code) override;
    int discardPanel(int panel) override;
    int setInt(int panel, int control, int value) override;
    int setText(int panel, int control, const std::string& text) override;
    int getInt(int panel, int control, int* value) override;
    int getText(int panel, int control, std::string* text) override;
    int setDimmed(int panel, int control, bool dimmed) override;
    int getDimmed(int panel, int control, bool* dimmed) override;
    int setAlert(int panel, int control, bool alert) override;
    int getAlert(int panel, int control, bool* alert) override;
    int setLabel(int panel, int control, const std::string& label) override;
    int getLabel(int panel, int control, std::string* label) override;
    int resetTextBox(int panel, int control, const std::string& text) override;
    void messagePopup(const std::string& title, const std::string& message) override;
    void errorPopup(const std::string& title, const std::string& message) override;
    int confirmPopup(const std::string& title, const std::string& message) override;
    int setTitle(int panel, const std::string& title) override;
    int getTitle(int panel, std::string* title) override;
    int choicePopup(const std::string& title, const std::string& message,
                    const std::vector<std::string>& buttons) override;
    int fileSavePopup(const std::string& directory, const std::string& name, const std::string& title,
                      std::string* path) override;
    int clearList(int panel, int control) override;
    int insertListItem(int panel, int control, int index, const std::string& label) override;
    int fileSelectPopup(const std::string& directory, const std::string& pattern, const std::string& typeList,
                        const std::string& title, std::string* path) override;
    void processDrawEvents() override;
    void processSystemEvents() override;
    void processWaitEvents() override;
    int createProgress(const std::string& title, const std::string& label, bool modal,
                       const std::string& cancelLabel) override;
    bool progressOpen(int handle) override;
    bool progressCancelled(int handle) override;
    void updateProgress(int handle, int requested, int shown) override;
    void discardProgress(int handle) override;
    int commit(int panel, int control) override;
    int close(int panel) override;
    // A file dropped onto the panel: its panel callback hears of it.
    int dropped(int panel, const std::string& path);

private:
    struct Panel;
    Panel* panel(int handle);

    std::unique_ptr<QApplication> ownApp_;
    std::map<int, std::unique_ptr<Panel>> panels_;
    std::map<int, QDialog*> dialogs_;
    int nextPanel_ = 1;
    int nextDialog_ = 1;
    QTimer* comTimer_ = nullptr;
    QEventLoop* loop_ = nullptr;
    bool quitRequested_ = false;
    int quitCode_ = 0;
    std::string loadError_;
};

// Text as the message log shows it: CR LF and lone LF end a line, a lone CR
// and other control bytes are not drawn.
std::string displayText(const std::string& raw);

}  // namespace platform
