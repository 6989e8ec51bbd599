/*
 * Passes text to the main panel's log and status controls, tracking in one flag whether the log
 * has unsaved additions.
 */
#include "app/window_output.h"

#include "platform/ui/ui.h"

int nMainPanel = 0;

namespace {
bool g_logUnsaved = false;
}  // namespace

void AppendLog(const char* text) {
    // Empty text adds nothing to save, so the flag keeps its value.
    if (text && *text) g_logUnsaved = true;
    SetCtrlVal(nMainPanel, PANEL_MSG_LOG, text);
}

void ShowStatus(const std::string& text, bool failure) {
    SetCtrlVal(nMainPanel, PANEL_STATUS, text.c_str());
    // Set on both outcomes, so an ordinary message clears an earlier failure's alert.
    SetCtrlAttribute(nMainPanel, PANEL_STATUS, ATTR_ALERT, failure ? 1 : 0);
}

bool LogUnsaved() { return g_logUnsaved; }

void LogSaved() { g_logUnsaved = false; }
