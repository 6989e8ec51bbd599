// The window's job commands: the callbacks of the Download, Set MAC and Reset
// buttons. Each takes its input from a dialog or the panel's fields, runs the
// job core and shows the job as the window always has: the log texts, the
// modal progress dialog, message boxes.
#pragma once

#include <cstdint>

// Job state of the window's image download.
extern int nProgressDialog;        // progress dialog of the running download, while open
extern int32_t lTotalLen;          // length of the whole image: the progress denominator
extern int32_t lPhase;             // bytes counted as sent so far, in steps of 200
extern unsigned char cLastWrite;   // 1 while the bank being programmed is the image's last
extern unsigned char* PTR_1;       // image buffer of the running download
extern unsigned char DownloadSuccess;  // 1 when the last download programmed all its banks

int DOWN_LOAD(int panel, int control, int event, void* callbackData, int eventData1,
              int eventData2);
int SET_MAC(int panel, int control, int event, void* callbackData, int eventData1,
            int eventData2);
// The Reset button: a reset pulse; the banner reaches the log through the
// receive callback.
int Reset(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);
// The Verify button: each bank's CRC against a chosen image, nothing erased
// or written.
int VERIFY(int panel, int control, int event, void* callbackData, int eventData1, int eventData2);

void RegisterJobCallbacks();
// The download of Download... once the image is chosen: read, checked
// (refused with the file and line before anything is sent) and written.
int DownloadFile(const char* path);
// An image file dropped onto the window: downloaded as if chosen in
// Download...'s dialog, while the port is open and no job runs.
int DownloadDroppedFile(const char* path);

#include <string>

// 1 while a job runs inside a callback: a port found lost meanwhile is closed
// when the job has returned.
extern unsigned char cJobRunning;
// Called during a job's waits: keeps the window answering (paints, a close,
// the progress dialog's Cancel) without letting a receive callback take the
// target's reply or a click start another job.
void KeepAnsweringDuringJobs();
// From now on each job of the window runs on a real clock that calls it
// every 30 ms of a wait (the window's start-up asks for this; tests on a
// virtual clock do not).
void KeepAnsweringDuringWaits(bool on = true);
// What the window does after each job with the device error the job ended
// on (the main panel closes a port that was lost).
void SetAfterJob(void (*afterJob)(const std::string& deviceError));
// The user asks the running job to stop at its next safe point (Cancel, or
// the window closed); true while a job runs and has been asked.
void RequestJobStop();
// The image chosen last for Download or Verify, as a saved log names it:
// "firmware.hex (SHA-256 1f2e...)"; "" before any.
std::string LastImageText();
bool JobStopRequested();
// The window is closed while a job runs: the job is asked to stop and the
// window quits once it has. False when a close was asked for already (the
// caller quits at once).
bool RequestCloseAfterJob();
