// The Win32 user-interface back end: the window of the Windows program,
// made of the system's own controls (user32 and comctl32 version 6) and laid
// out by the rows and columns of the panel resource, at the monitor's DPI, in
// the system's UI font. The event loop is the thread's message loop; the
// receive callbacks of open ports run from a 10 ms timer of that loop, so
// only while the thread processes messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace platform {

class Win32Ui final : public UiBackend {
public:
    Win32Ui();
    ~Win32Ui() override;

    // The panel resource to use when no file of that name is found (the
    // copy built into the program).
    void setBuiltinPanel(const std::string& xml) { builtin_ = xml; }
    std::string lastLoadError() const { return loadError_; }
    // Window handles (HWND), for tests and screenshots: a panel, a control
    // (for a spin box its edit field), a progress dialog.
    intptr_t panelWindow(int panel);
    intptr_t controlWindow(int panel, int control);
    // The error icon before a control marked as an error (0 before the first mark).
    intptr_t alertIconWindow(int panel, int control);
    // What a field refused last ("MAC byte 4 takes hex digits only ..."), as
    // its balloon said it; "" when nothing was refused.
    static std::string lastRefusal();
    intptr_t progressWindow(int handle);
    // The DPI the panel is laid out for.
    unsigned panelDpi(int panel);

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
    void noteRecentFile(const std::string& path) override;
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

    struct Panel;
    struct Progress;

    // Handles what is queued; with progressInputOnly, keys and clicks reach
    // only a progress dialog.
    void drainMessages(bool progressInputOnly);

    // Puts the text appended to the log boxes since the last time into the
    // controls, one edit for many appends (an edit control's insertion has a
    // fixed cost that thousands of small appends would add up). The loop
    // calls it before it waits and whenever it paints.
    void flushLogs();
    // The receive timer paced by how busy the ports are.
    void pacePolls();
    unsigned quitCalls() const { return quitCalls_; }

private:
    Panel* panel(int handle);
    // One message: keys the window handles itself (Enter in a field, Escape
    // on a dialog, shortcuts), then dialog navigation (Tab), then dispatch.
    void handle(void* msg);

    std::map<int, std::unique_ptr<Panel>> panels_;
    std::map<int, std::unique_ptr<Progress>> progress_;
    int nextPanel_ = 1;
    int nextDialog_ = 1;
    bool quitRequested_ = false;
    int quitCode_ = 0;
    unsigned quitCalls_ = 0;  // how often quit() was called
    bool running_ = false;
    uintptr_t timer_ = 0;
    unsigned timerEvery_ = 10;  // the receive timer's period (ms)
    std::string builtin_;
    std::string loadError_;
};

}  // namespace platform
