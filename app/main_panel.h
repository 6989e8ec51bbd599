// The main panel, the port connection and the terminal between jobs.
//
// Owns the main panel handle and sets the shared port state
// (platform/serial/port_state.h) that the loader protocol and the jobs use.
#pragma once

#include <string>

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
    PANEL_STATUS = 19,     // status line under the log: what the last job or the port did
    PANEL_DETAILS = 20,    // toggle: a failure's record also in the log
    PANEL_PORT_LIST = 21,  // the device behind the port number: the ports the system knows
    PANEL_SAVE_LOG = 22,
    PANEL_VERIFY = 23,
    PANEL_SERIAL = 24,     // the board's own serial number, for the records of the jobs on it
};

extern int nMainPanel;  // handle of the main panel, set once by the start-up

// The start-up and shut-down sequence of the window; main() calls it once the
// back end is installed. Returns 0 when the event loop ended, -1 when the
// run-time or the panel could not be loaded.
int VeskMain(int argc, char* argv[]);
// --help and --version answered in words (*text) instead of a window: true
// when one of them is among the arguments.
bool CommandLineAnswer(int argc, char* argv[], std::string* text);
// The main panel loaded and shown as the user gets it (the version, the
// port and baud rate to start with, the port list): its handle, or -1.
int StartPanel();

int M_PANEL(int panel, int event, void* callbackData, int eventData1, int eventData2);
int OPEN_PORT(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
int Comm_Send(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
void CallbackFunctionName(int portNumber, int eventMask, void* callbackData);

// Called during a job's waits: keeps the window answering (paints, a close,
// the progress dialog's Cancel) without letting a receive callback take the
// target's reply or a click start another job.
void KeepAnsweringDuringJobs();
// From now on each job of the window runs on a real clock that calls it
// every 30 ms of a wait (the window's start-up asks for this; tests on a
// virtual clock do not).
void KeepAnsweringDuringWaits(bool on = true);
// Around a job (RunWindowJob): that clock installed, and the one before put back.
void JobClockBegin();
void JobClockEnd();

// Appends text to the message log.
void AppendLog(const char* text);
// Fills the port list with the ports the system knows (at start).
void FillPortList();
// The port list shows the device the port number maps to.
void ShowPortDevice();
// Says something in the status line under the log; a failure stands out
// (the error colour and icon) until the next words.
void ShowStatus(const std::string& text, bool failure = false);

// 1 while a job runs inside a callback: a port found lost meanwhile is closed
// when the job has returned.
extern unsigned char cJobRunning;
// After a job: closes the port if its device was lost (during the job, or as
// the job's own failure shows), saying why in the status line.
void ClosePortIfLost(const std::string& deviceError);

int SELECT_PORT(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
int PORT_NUMBER(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
int SAVE_LOG(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);

// Binds the callbacks of this module to their names in the panel resource.
void RegisterPanelCallbacks();
