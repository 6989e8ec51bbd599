// The main panel, the port connection and the terminal between jobs.
//
// Owns the main panel handle and sets the shared port state
// (platform/serial/port_state.h) that the loader protocol and the jobs use.
#pragma once

#include "app/window_jobs.h"
#include "platform/serial/port_state.h"

// Control IDs of panel 1 of the panel resource.
enum {
    PANEL_MSG_LOG = 2,
    PANEL_PORT_BUTTON = 3,
    PANEL_RESET = 4,
    PANEL_DOWNLOAD = 5,
    PANEL_SET_MAC = 6,
    PANEL_PORT_LED = 7,
    PANEL_BAUD = 8,
    PANEL_PORT_NUMBER = 9,
    PANEL_COMMAND = 10,
    PANEL_VERSION = 11,
    PANEL_MAC_5 = 12,  // last MAC byte sent
    PANEL_MAC_0 = 17,  // first MAC byte sent
    PANEL_SEND = 18,
};

extern int nMainPanel;  // handle of the main panel, set once by the start-up

// The start-up and shut-down sequence of the window; main() calls it once the
// back end is installed. Returns 0 when the event loop ended, -1 when the
// run-time or the panel could not be loaded.
int VeskMain(int argc, char* argv[]);

int M_PANEL(int panel, int event, void* callbackData, int eventData1, int eventData2);
int OPEN_PORT(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
int Comm_Send(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
void CallbackFunctionName(int portNumber, int eventMask, void* callbackData);

// Appends text to the message log.
void AppendLog(const char* text);

// Binds the callbacks of this module to their names in the panel resource.
void RegisterPanelCallbacks();
