// The main panel's handle and control IDs, and the two places the window
// writes to: the message log and the status line. The main panel, the job
// commands and the records all write through here, so that none of them
// needs another's unit for it.
#pragma once

#include <string>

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
    PANEL_STATUS = 19,     // status line under the log: what the last job or the port did
    PANEL_DETAILS = 20,    // toggle: a failure's record also in the log
    PANEL_PORT_LIST = 21,  // the device behind the port number: the ports the system knows
    PANEL_SAVE_LOG = 22,
    PANEL_VERIFY = 23,
    PANEL_SERIAL = 24,     // the board's own serial number, for the records of the jobs on it
    PANEL_STATION = 25,    // opens the station view
};

extern int nMainPanel;  // handle of the main panel, set once by the start-up

// Appends text to the message log.
void AppendLog(const char* text);
// Says something in the status line under the log; a failure stands out
// (the error colour and icon) until the next words.
void ShowStatus(const std::string& text, bool failure = false);
// The log holds text that Save log has not written (since it last changed).
bool LogUnsaved();
// The log was written (or emptied): nothing in it is unsaved.
void LogSaved();
