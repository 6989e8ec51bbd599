// The main panel, the port connection and the terminal between jobs.
//
// Owns the main panel handle and sets the shared port state
// (platform/serial/port_state.h) that the loader protocol and the jobs use.
#pragma once

#include <string>

// The job commands come with the main panel: its callbacks start them.
#include "app/window_jobs.h"
#include "app/window_output.h"
#include "platform/serial/port_state.h"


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
// The window's title: the panel's own, then the build's version.
std::string WindowTitle(const std::string& panelTitle);

int M_PANEL(int panel, int event, void* callbackData, int eventData1, int eventData2);
int OPEN_PORT(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
int Comm_Send(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
void CallbackFunctionName(int portNumber, int eventMask, void* callbackData);

// Fills the port list with the ports the system knows (at start).
void FillPortList();
// The port list shows the device the port number maps to.
void ShowPortDevice();
// After a job: closes the port if its device was lost (during the job, or as
// the job's own failure shows), saying why in the status line.
void ClosePortIfLost(const std::string& deviceError);

int SELECT_PORT(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
int PORT_NUMBER(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
int STATION(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
int SAVE_LOG(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
// Save log...: asks where, writes the log there; true once it is saved.
bool SaveLogToFile();

// Binds the callbacks of this module to their names in the panel resource.
void RegisterPanelCallbacks();
