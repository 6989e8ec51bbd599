// The headless user-interface back end: the same panel model without a
// window, for the tests and the measurements. The message log goes to a sink
// (standard output by default) as it grows, the progress dialog's events to
// another (none by default), and message boxes to standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/panel_model.h"
#include "platform/ui/ui.h"

namespace platform {

class HeadlessUi final : public UiBackend {
public:
    struct ProgressEvent {
        enum Kind { Created, Updated, Discarded } kind;
        int handle;
        int requested;  // value passed to the update
        int shown;      // value shown after pinning
        std::string title;
    };

    HeadlessUi();

    // Text appended to a text box; default writes it to standard output.
    void setLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }
    // Progress events as they come (none by default: a window has the dialog,
    // the command line its own progress view).
    void setProgressSink(std::function<void(const ProgressEvent&)> sink) {
        progressSink_ = std::move(sink);
    }
    // Called on every turn of the event loop (command-line terminal input).
    void setIdleHandler(std::function<void()> idle) { idle_ = std::move(idle); }
    // Called whenever events are processed (measurements).
    void setEventHook(std::function<void()> hook) { eventHook_ = std::move(hook); }

    // A copy of a panel resource to load when no file of that name is found
    // (a program that must run from its own file alone).
    void setBuiltInPanel(const std::string& name, std::string xml) {
        builtInName_ = name;
        builtInXml_ = std::move(xml);
    }

    // Keeps every progress event for inspection (tests); off by default.
    void recordProgress(bool on) { record_ = on; }

    PanelDesc* panel(int handle);
    const std::vector<ProgressEvent>& progressEvents() const { return progress_; }
    int drawEvents() const { return drawEvents_; }
    int systemEvents() const { return systemEvents_; }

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
    int confirmPopup(const std::string& title, const std::string& message) override;
    int setTitle(int panel, const std::string& title) override;
    int getTitle(int panel, std::string* title) override;
    int fileSavePopup(const std::string& directory, const std::string& name, const std::string& title,
                      std::string* path) override;
    int clearList(int panel, int control) override;
    int insertListItem(int panel, int control, int index, const std::string& label) override;
    int fileSelectPopup(const std::string& directory, const std::string& pattern, const std::string& typeList,
                        const std::string& title, std::string* path) override;
    void processDrawEvents() override;
    void processSystemEvents() override;
    int createProgress(const std::string& title, const std::string& label, bool modal,
                       const std::string& cancelLabel) override;
    bool progressOpen(int handle) override;
    bool progressCancelled(int handle) override;
    // Presses the cancel button of an open dialog that has one (tests).
    void pressCancel(int handle) {
        if (cancelLabels_.count(handle) && !cancelLabels_[handle].empty()) cancelPressed_.insert(handle);
    }
    const std::string& cancelLabel(int handle) { return cancelLabels_[handle]; }
    void updateProgress(int handle, int requested, int shown) override;
    void discardProgress(int handle) override;
    int commit(int panel, int control) override;
    int close(int panel) override;

    std::string lastLoadError() const { return loadError_; }

private:
    Control* control(int panel, int id);

    std::map<int, PanelDesc> panels_;
    int nextPanel_ = 1;
    int nextDialog_ = 1;
    std::map<int, std::string> dialogs_;  // open progress dialogs and their titles
    std::map<int, std::string> cancelLabels_;
    std::set<int> cancelPressed_;
    std::map<int, int> lastShown_;
    std::map<std::pair<int, int>, bool> alerts_;  // (panel, control) marked as an error
    bool quit_ = false;
    int quitCode_ = 0;
    int drawEvents_ = 0, systemEvents_ = 0;
    std::function<void(const std::string&)> logSink_;
    std::function<void(const ProgressEvent&)> progressSink_;
    std::function<void()> idle_;
    std::function<void()> eventHook_;
    std::vector<ProgressEvent> progress_;
    std::string loadError_;
    std::string builtInName_, builtInXml_;
    bool record_ = false;
};

}  // namespace platform
