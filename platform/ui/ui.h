// User-interface and utility operations, as the tool's code calls them.
//
// The operations dispatch to the installed back end: Qt Widgets for the
// window (ui_qt.cpp) or headless for the command line and tests
// (ui_headless.cpp). Both build the same panel from the same resource file,
// a Qt Designer XML file whose controls carry their numeric ID and the name
// of their callback as dynamic properties.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/clock/pause.h"
#include "platform/os/files.h"

constexpr int EVENT_COMMIT = 1;
constexpr int EVENT_CLOSE = 11;
// A file dropped onto a panel: its panel callback gets this event with the
// file's path (UTF-8, const char*) as the callback data.
constexpr int EVENT_FILE_DROPPED = 28;
constexpr int ATTR_DIMMED = 500;
constexpr int ATTR_LABEL_TEXT = 641;
// A panel's title: the caption of its window.
constexpr int ATTR_TITLE = 616;
// A text's mark of an error: 1 shows it in the error colour with an error
// icon, 0 as usual.
constexpr int ATTR_ALERT = 9001;
constexpr int VAL_UNSIGNED_CHAR_FILE = 8;  // FileToArray: 1-byte elements
constexpr int MAX_PATHNAME_LEN = 260;

using CtrlCallbackPtr = int (*)(int panel, int control, int event, void* callbackData,
                                int eventData1, int eventData2);
using PanelCallbackPtr = int (*)(int panel, int event, void* callbackData, int eventData1,
                                 int eventData2);

int InitCVIRTEEx(int hInstance, char** argv, int reserved);
int LoadPanel(int parentPanel, const char* fileName, int panelResourceId);
int DisplayPanel(int panel);
int RunUserInterface();
int QuitUserInterface(int returnCode);
int DiscardPanel(int panel);

int SetCtrlVal(int panel, int control, int value);
int SetCtrlVal(int panel, int control, const char* text);
int GetCtrlVal(int panel, int control, int* value);
int GetCtrlVal(int panel, int control, unsigned char* value);
// Text into a buffer of the given capacity, always zero-terminated.
int GetCtrlVal(int panel, int control, char* text, size_t capacity);
// The length in bytes of a text control's value (a buffer for GetCtrlVal
// needs one more).
int GetCtrlValStringLength(int panel, int control, int* length);
template <size_t N>
int GetCtrlVal(int panel, int control, char (&text)[N]) {
    return GetCtrlVal(panel, control, text, N);
}

int SetCtrlAttribute(int panel, int control, int attribute, int value);
int SetCtrlAttribute(int panel, int control, int attribute, const char* value);
int GetCtrlAttribute(int panel, int control, int attribute, int* value);
int GetCtrlAttribute(int panel, int control, int attribute, char* text, size_t capacity);
template <size_t N>
int GetCtrlAttribute(int panel, int control, int attribute, char (&text)[N]) {
    return GetCtrlAttribute(panel, control, attribute, text, N);
}

int SetPanelAttribute(int panel, int attribute, const char* value);
int GetPanelAttribute(int panel, int attribute, char* text, size_t capacity);
template <size_t N>
int GetPanelAttribute(int panel, int attribute, char (&text)[N]) {
    return GetPanelAttribute(panel, attribute, text, N);
}

int ResetTextBox(int panel, int control, const char* text);
// A list control's (ring's) entries: emptied, then one inserted at index
// (-1: at the end). The control's text is what is chosen or typed.
int ClearListCtrl(int panel, int control);
int InsertListItem(int panel, int control, int index, const char* label);
int MessagePopup(const char* title, const char* message);
// The same, marked as an error (the system's error icon).
int ErrorPopup(const char* title, const char* message);
// A question answered Yes (1) or No (0).
int ConfirmPopup(const char* title, const char* message);
// A question of up to three answers, each a button of that label (empty: no
// button): the number of the one chosen, 1 to 3. The last button given is
// the one that Escape and the window's close take; the first is the default.
int GenericMessagePopup(const char* title, const char* message, const char* button1, const char* button2,
                        const char* button3);
// Returns above 0 with the chosen path in the buffer, 0 when cancelled.
// A defaultDirectory that names a file opens its folder with it chosen.
int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec,
                    const char* fileTypeList, const char* title, int buttonLabel,
                    int restrictDirectory, int restrictExtension, int allowCancel,
                    int allowMakeDirectory, char* pathName, size_t capacity = MAX_PATHNAME_LEN);
// Tells the system that the user worked with this file (the system's list of
// recent documents, where it keeps one).
void NoteRecentFile(const char* path);
// The dialog that asks where to save: above 0 with the chosen path in the
// buffer, 0 when cancelled.
int FileSavePopup(const char* defaultDirectory, const char* defaultName, const char* title, char* pathName,
                  size_t capacity = MAX_PATHNAME_LEN);
// 1 when the path names an existing file, with its size stored; 0 otherwise.
int GetFileInfo(const char* path, long* size);
// Reads a binary file of exactly count elements into array, through one open
// descriptor. 0 on success, negative on error; FILE_CHANGED_WHILE_READ when
// its size or modification time moved during the read (or it no longer holds
// count elements): a file being rewritten, whose bytes may be mixed.
constexpr int FILE_CHANGED_WHILE_READ = platform::kFileChanged;
int FileToArray(const char* path, void* array, int dataType, size_t numberOfElements,
                int numberOfGroups, int arrayDataOrder, int fileLayout, int fileType);

int ProcessDrawEvents();
int ProcessSystemEvents();
// Keeps the window answering while a job waits: paints, moves and resizes,
// a request to close, the progress dialog's Cancel. Nothing typed or
// clicked reaches the panel's own controls (it is dropped), so none of
// their callbacks can start another job from inside this one.
int ProcessWaitEvents();

int CreateProgressDialog(const char* title, const char* indicatorLabel, int modal,
                         int markerStyle, const char* cancelButtonLabel);
int UpdateProgressDialog(int handle, int percentComplete, int processEvents);
int DiscardProgressDialog(int handle);

namespace platform {

// What a back end does; the operations above check arguments and dispatch.
class UiBackend {
public:
    virtual ~UiBackend() = default;
    virtual int init(char** argv) = 0;
    virtual int loadPanel(const std::string& file, int panelId) = 0;
    virtual int displayPanel(int panel) = 0;
    virtual int run() = 0;
    virtual void quit(int code) = 0;
    virtual int discardPanel(int panel) = 0;
    virtual int setInt(int panel, int control, int value) = 0;
    virtual int setText(int panel, int control, const std::string& text) = 0;
    virtual int getInt(int panel, int control, int* value) = 0;
    virtual int getText(int panel, int control, std::string* text) = 0;
    virtual int setDimmed(int panel, int control, bool dimmed) = 0;
    virtual int setAlert(int panel, int control, bool alert) = 0;
    virtual int getAlert(int panel, int control, bool* alert) = 0;
    virtual int getDimmed(int panel, int control, bool* dimmed) = 0;
    virtual int setLabel(int panel, int control, const std::string& label) = 0;
    virtual int getLabel(int panel, int control, std::string* label) = 0;
    virtual int resetTextBox(int panel, int control, const std::string& text) = 0;
    virtual void messagePopup(const std::string& title, const std::string& message) = 0;
    virtual void errorPopup(const std::string& title, const std::string& message) { messagePopup(title, message); }
    virtual int confirmPopup(const std::string& title, const std::string& message) = 0;
    virtual int fileSavePopup(const std::string& directory, const std::string& name, const std::string& title,
                              std::string* path) = 0;
    // The answers' labels, one to three: the one chosen, from 1.
    virtual int choicePopup(const std::string& title, const std::string& message,
                            const std::vector<std::string>& buttons) {
        (void)title, (void)message;
        return static_cast<int>(buttons.size());  // nobody to ask: the last (cancel)
    }
    // A panel's title (its window's caption).
    virtual int setTitle(int panel, const std::string& title) = 0;
    virtual int getTitle(int panel, std::string* title) = 0;
    virtual int clearList(int panel, int control) = 0;
    virtual int insertListItem(int panel, int control, int index, const std::string& label) = 0;
    // `pattern` is the filter shown first, `typeList` one offered beside it;
    // each may hold several patterns separated by ';' ("*.bin;*.hex").
    virtual int fileSelectPopup(const std::string& directory, const std::string& pattern,
                                const std::string& typeList, const std::string& title, std::string* path) = 0;
    virtual void noteRecentFile(const std::string&) {}
    virtual void processDrawEvents() = 0;
    virtual void processSystemEvents() = 0;
    virtual void processWaitEvents() { processDrawEvents(); }
    // A non-empty cancelLabel shows a button of that label.
    virtual int createProgress(const std::string& title, const std::string& label, bool modal,
                               const std::string& cancelLabel) = 0;
    virtual bool progressOpen(int handle) = 0;
    // True once when the dialog's cancel button was pressed since the last asking.
    virtual bool progressCancelled(int handle) = 0;
    // requested: the value the caller passed; shown: the same pinned into 0..100.
    virtual void updateProgress(int handle, int requested, int shown) = 0;
    virtual void discardProgress(int handle) = 0;
    // Delivers a commit to a control (as a click would) or a close to a panel.
    virtual int commit(int panel, int control) = 0;
    virtual int close(int panel) = 0;
};

// Installs the back end that the operations use; the caller keeps ownership.
void setUiBackend(UiBackend* backend);
UiBackend* uiBackend();

// Callbacks are bound to panels by name, as the panel resource spells them.
void registerCallback(const std::string& name, CtrlCallbackPtr fn);
void registerPanelCallback(const std::string& name, PanelCallbackPtr fn);
CtrlCallbackPtr findCallback(const std::string& name);
PanelCallbackPtr findPanelCallback(const std::string& name);

// Where popups go instead of a window: tests and the command line answer the
// file popup and collect message boxes through these. Empty restores the back
// end's own behaviour.
using PopupHook = std::function<void(const std::string& title, const std::string& message)>;
using FileSelectHook = std::function<int(std::string* path)>;
// A question's answer: 1 yes, 0 no.
using ConfirmHook = std::function<int(const std::string& title, const std::string& message)>;
void setPopupHook(PopupHook hook);
// Answers the file dialogs, for loading and for saving alike.
void setFileSelectHook(FileSelectHook hook);
void setConfirmHook(ConfirmHook hook);
// Answers GenericMessagePopup: the number of the button chosen, from 1.
using ChoiceHook = std::function<int(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& buttons)>;
void setChoiceHook(ChoiceHook hook);
const ChoiceHook& choiceHook();
const PopupHook& popupHook();
const FileSelectHook& fileSelectHook();
const ConfirmHook& confirmHook();

// Finds the panel resource: beside the executable, then the working directory,
// then VESK_UIR_DIR.
std::string findResource(const std::string& name);

}  // namespace platform
