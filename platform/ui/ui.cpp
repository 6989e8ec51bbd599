#include "platform/ui/ui.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/clock/clock.h"
#include "platform/os/files.h"

namespace platform {
namespace {

// Not owned. It is null until setUiBackend runs, and an installed back end must stay alive until
// it is replaced or null is set.
UiBackend* g_backend = nullptr;

// Built on first use, so a registration made while another file's globals are being initialised
// still finds a working map. The accessors below follow the same pattern.
std::map<std::string, CtrlCallbackPtr>& ctrlCallbacks() {
    static std::map<std::string, CtrlCallbackPtr> m;
    return m;
}
std::map<std::string, PanelCallbackPtr>& panelCallbacks() {
    static std::map<std::string, PanelCallbackPtr> m;
    return m;
}
PopupHook& popupHookRef() {
    static PopupHook h;
    return h;
}
FileSelectHook& fileHookRef() {
    static FileSelectHook h;
    return h;
}
ConfirmHook& confirmHookRef() {
    static ConfirmHook h;
    return h;
}

ChoiceHook& choiceHookRef() {
    static ChoiceHook h;
    return h;
}

// Copies text into a caller's buffer of the given capacity, zero-terminated.
void copyOut(const std::string& s, char* out, size_t capacity) {
    // The capacity includes the terminator: "hello" into 4 bytes gives "hel" and a zero. The cut
    // is not reported, so a caller that needs the whole text must check the size itself.
    if (!out || capacity == 0) return;
    size_t n = std::min(s.size(), capacity - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
}

bool isFile(const std::string& p) { return fileStatus(p).regular; }

}  // namespace


void setUiBackend(UiBackend* backend) { g_backend = backend; }
UiBackend* uiBackend() { return g_backend; }

// Registering a name again replaces the earlier function.
void registerCallback(const std::string& name, CtrlCallbackPtr fn) { ctrlCallbacks()[name] = fn; }
void registerPanelCallback(const std::string& name, PanelCallbackPtr fn) {
    panelCallbacks()[name] = fn;
}
// Names must match exactly; an unknown one gives nullptr, which the caller has to test before
// calling. Looking up with find rather than [] keeps unknown names out of the table.
CtrlCallbackPtr findCallback(const std::string& name) {
    auto it = ctrlCallbacks().find(name);
    return it == ctrlCallbacks().end() ? nullptr : it->second;
}
PanelCallbackPtr findPanelCallback(const std::string& name) {
    auto it = panelCallbacks().find(name);
    return it == panelCallbacks().end() ? nullptr : it->second;
}

void setPopupHook(PopupHook hook) { popupHookRef() = std::move(hook); }
void setFileSelectHook(FileSelectHook hook) { fileHookRef() = std::move(hook); }
void setConfirmHook(ConfirmHook hook) { confirmHookRef() = std::move(hook); }
const ConfirmHook& confirmHook() { return confirmHookRef(); }
void setChoiceHook(ChoiceHook hook) { choiceHookRef() = std::move(hook); }
const ChoiceHook& choiceHook() { return choiceHookRef(); }
const PopupHook& popupHook() { return popupHookRef(); }
const FileSelectHook& fileSelectHook() { return fileHookRef(); }

std::string findResource(const std::string& name) {
    namespace fs = std::filesystem;
    // An empty or absolute name comes back as it is, without a check that the file exists.
    if (name.empty() || fs::path(name).is_absolute()) return name;
    const fs::path here = fs::path(executableDirectory());
    const std::string beside = (here / name).string();
    // The first existing regular file wins: beside the executable, then the installed share
    // directory, then the working directory, then VESK_UIR_DIR. The variable therefore adds a last
    // place to look and cannot override a file found earlier.
    if (isFile(beside)) return beside;
    // Installed: the programs in <prefix>/bin, the panel in <prefix>/share/vesk.
    const std::string installed = (here / ".." / "share" / "vesk" / name).string();
    if (isFile(installed)) return installed;
    if (isFile(name)) return name;
    if (const char* dir = std::getenv("VESK_UIR_DIR"); dir && *dir) {
        const std::string p = (fs::path(dir) / name).string();
        if (isFile(p)) return p;
    }
    // Nothing was found. The path returned names no existing file, so the caller must still handle
    // a failed open.
    return beside;
}

}  // namespace platform

using platform::g_backend;

namespace {
// Errors are negative because 0 and above carry results, such as 0 for a cancelled file dialog.
constexpr int kUiErrNoBackend = -1;
constexpr int kUiErrBadArgument = -2;
}  // namespace

// Unlike LoadPanel, this reports 0 when no back end is installed; the missing back end shows up at
// the first call that needs one.
int InitCVIRTEEx(int, char** argv, int) {
    if (!g_backend) return 0;
    return g_backend->init(argv);
}

int LoadPanel(int parentPanel, const char* fileName, int panelResourceId) {
    if (!g_backend) return kUiErrNoBackend;
    // Only top-level panels are supported, so the parent must be 0.
    if (parentPanel != 0 || !fileName) return kUiErrBadArgument;
    return g_backend->loadPanel(platform::findResource(fileName), panelResourceId);
}

int DisplayPanel(int panel) { return g_backend ? g_backend->displayPanel(panel) : kUiErrNoBackend; }
int RunUserInterface() { return g_backend ? g_backend->run() : kUiErrNoBackend; }
int QuitUserInterface(int returnCode) {
    if (g_backend) g_backend->quit(returnCode);
    return 0;
}
int DiscardPanel(int panel) { return g_backend ? g_backend->discardPanel(panel) : kUiErrNoBackend; }

int SetCtrlVal(int panel, int control, int value) {
    return g_backend ? g_backend->setInt(panel, control, value) : kUiErrNoBackend;
}
// A literal 0 as the third argument selects the int overload above; to empty a text, pass "" or
// nullptr.
int SetCtrlVal(int panel, int control, const char* text) {
    if (!g_backend) return kUiErrNoBackend;
    return g_backend->setText(panel, control, text ? text : "");
}
int GetCtrlVal(int panel, int control, int* value) {
    if (!g_backend) return kUiErrNoBackend;
    if (!value) return kUiErrBadArgument;
    return g_backend->getInt(panel, control, value);
}
// Reads through the int overload and keeps the low 8 bits, so 300 is stored as 44. On an error
// *value is left alone.
int GetCtrlVal(int panel, int control, unsigned char* value) {
    if (!value) return kUiErrBadArgument;
    int v = 0;
    int r = GetCtrlVal(panel, control, &v);
    if (r >= 0) *value = static_cast<unsigned char>(v & 0xFF);
    return r;
}
// The buffer is written only on success. Text that does not fit is cut while the result still
// reports success; GetCtrlValStringLength tells the size needed beforehand.
int GetCtrlVal(int panel, int control, char* text, size_t capacity) {
    if (!g_backend) return kUiErrNoBackend;
    if (!text || capacity == 0) return kUiErrBadArgument;
    std::string s;
    int r = g_backend->getText(panel, control, &s);
    if (r >= 0) platform::copyOut(s, text, capacity);
    return r;
}

int GetCtrlValStringLength(int panel, int control, int* length) {
    if (!g_backend) return kUiErrNoBackend;
    if (!length) return kUiErrBadArgument;
    std::string s;
    int r = g_backend->getText(panel, control, &s);
    if (r >= 0) *length = static_cast<int>(s.size());
    return r;
}

// Takes the on/off attributes, where nonzero means on. ATTR_LABEL_TEXT is refused here, since it
// needs the text overload.
int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute == ATTR_DIMMED) return g_backend->setDimmed(panel, control, value != 0);
    if (attribute == ATTR_ALERT) return g_backend->setAlert(panel, control, value != 0);
    return kUiErrBadArgument;
}
int SetCtrlAttribute(int panel, int control, int attribute, const char* value) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute == ATTR_LABEL_TEXT) return g_backend->setLabel(panel, control, value ? value : "");
    return kUiErrBadArgument;
}
int GetCtrlAttribute(int panel, int control, int attribute, int* value) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute == ATTR_ALERT && value) {
        bool a = false;
        const int r = g_backend->getAlert(panel, control, &a);
        *value = a ? 1 : 0;
        return r;
    }
    // ATTR_ALERT with a null value also arrives here and is refused by the first test.
    if (attribute != ATTR_DIMMED || !value) return kUiErrBadArgument;
    bool d = false;
    int r = g_backend->getDimmed(panel, control, &d);
    if (r >= 0) *value = d ? 1 : 0;
    return r;
}
int GetCtrlAttribute(int panel, int control, int attribute, char* text, size_t capacity) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute != ATTR_LABEL_TEXT || !text || capacity == 0) return kUiErrBadArgument;
    std::string s;
    int r = g_backend->getLabel(panel, control, &s);
    if (r >= 0) platform::copyOut(s, text, capacity);
    return r;
}

int ResetTextBox(int panel, int control, const char* text) {
    if (!g_backend) return kUiErrNoBackend;
    return g_backend->resetTextBox(panel, control, text ? text : "");
}

int ClearListCtrl(int panel, int control) {
    return g_backend ? g_backend->clearList(panel, control) : kUiErrNoBackend;
}

int InsertListItem(int panel, int control, int index, const char* label) {
    if (!g_backend) return kUiErrNoBackend;
    return g_backend->insertListItem(panel, control, index, label ? label : "");
}

int ConfirmPopup(const char* title, const char* message) {
    std::string t = title ? title : "", m = message ? message : "";
    // The hook comes before the back end check, so a question can be answered with no back end
    // installed.
    if (platform::confirmHook()) return platform::confirmHook()(t, m) ? 1 : 0;
    if (!g_backend) return 0;  // nobody to ask: no
    return g_backend->confirmPopup(t, m) ? 1 : 0;
}

int GenericMessagePopup(const char* title, const char* message, const char* button1, const char* button2,
                        const char* button3) {
    std::vector<std::string> buttons;
    for (const char* b : {button1, button2, button3})
        if (b && *b) buttons.emplace_back(b);
    if (buttons.empty()) buttons.emplace_back("OK");
    const std::string t = title ? title : "", m = message ? message : "";
    int r = static_cast<int>(buttons.size());  // nobody to ask: the last, which cancels
    if (platform::choiceHook()) r = platform::choiceHook()(t, m, buttons);
    else if (g_backend) r = g_backend->choicePopup(t, m, buttons);
    return r >= 1 && r <= static_cast<int>(buttons.size()) ? r : static_cast<int>(buttons.size());
}

int SetPanelAttribute(int panel, int attribute, const char* value) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute != ATTR_TITLE) return kUiErrBadArgument;
    return g_backend->setTitle(panel, value ? value : "");
}

int GetPanelAttribute(int panel, int attribute, char* text, size_t capacity) {
    if (!g_backend) return kUiErrNoBackend;
    if (attribute != ATTR_TITLE || !text || capacity == 0) return kUiErrBadArgument;
    std::string title;
    const int r = g_backend->getTitle(panel, &title);
    if (r < 0) return r;
    platform::copyOut(title, text, capacity);
    return 0;
}

namespace {
// The file dialogs' common path: the test hook or the back end asks, then
// the answer goes into the caller's buffer whole or not at all (a cut path
// would name another file).
template <typename Ask>
int askForPath(char* pathName, size_t capacity, Ask ask) {
    if (!pathName || capacity == 0) return kUiErrBadArgument;
    // Clears the whole buffer first, so a cancel or an error leaves an empty string rather than an
    // old path. The capacity must therefore not exceed the buffer's real size.
    std::memset(pathName, 0, capacity);
    std::string path;
    int r;
    if (platform::fileSelectHook()) {
        r = platform::fileSelectHook()(&path);
    } else if (g_backend) {
        // ask runs only on this branch, which is why the callers' lambdas use g_backend without
        // testing it.
        r = ask(&path);
    } else {
        return kUiErrNoBackend;
    }
    if (r <= 0) return r;
    // The terminator needs a byte too: with a capacity of 260, a path of 259 bytes fits and one of
    // 260 is refused.
    if (path.size() >= capacity) return kUiErrBadArgument;
    platform::copyOut(path, pathName, capacity);
    return 1;
}
}  // namespace

int FileSavePopup(const char* defaultDirectory, const char* defaultName, const char* title, char* pathName,
                  size_t capacity) {
    return askForPath(pathName, capacity, [&](std::string* path) {
        return g_backend->fileSavePopup(defaultDirectory ? defaultDirectory : "", defaultName ? defaultName : "",
                                        title ? title : "", path);
    });
}

namespace {

// A message to the user: to the tests' hook where one is set, else the back end's box.
int Popup(const char* title, const char* message, bool error) {
    std::string t = title ? title : "", m = message ? message : "";
    // The hook is not told whether the message is an error; both kinds reach it alike.
    if (platform::popupHook()) {
        platform::popupHook()(t, m);
        return 0;
    }
    if (!g_backend) return kUiErrNoBackend;
    if (error) g_backend->errorPopup(t, m);
    else g_backend->messagePopup(t, m);
    return 0;
}

}  // namespace

int MessagePopup(const char* title, const char* message) { return Popup(title, message, false); }
int ErrorPopup(const char* title, const char* message) { return Popup(title, message, true); }

int FileSelectPopup(const char* defaultDirectory, const char* defaultFileSpec, const char* fileTypeList,
                    const char* title, int, int, int, int, int, char* pathName, size_t capacity) {
    // The five unnamed int parameters have no effect; only the directory, the patterns and the
    // title reach the back end.
    return askForPath(pathName, capacity, [&](std::string* path) {
        return g_backend->fileSelectPopup(defaultDirectory ? defaultDirectory : "",
                                          defaultFileSpec ? defaultFileSpec : "", fileTypeList ? fileTypeList : "",
                                          title ? title : "", path);
    });
}

void NoteRecentFile(const char* path) {
    if (path && *path) g_backend->noteRecentFile(path);
}

int GetFileInfo(const char* path, long* size) {
    if (!path) return 0;
    const platform::FileStatus st = platform::fileStatus(path);
    // A directory counts as no file. *size is stored only when 1 is returned, and size may be null
    // if only existence matters.
    if (!st.regular) return 0;
    if (size) *size = static_cast<long>(st.size);
    return 1;
}

int FileToArray(const char* path, void* array, int dataType, size_t numberOfElements, int, int,
                int, int fileType) {
    // A null array is accepted when no elements are asked for.
    if (!path || (!array && numberOfElements > 0)) return kUiErrBadArgument;
    // Only 1-byte elements with file type 0 are handled; the three unnamed int parameters are
    // ignored.
    if (dataType != VAL_UNSIGNED_CHAR_FILE || fileType != 0) return kUiErrBadArgument;
    return platform::readWholeFile(path, array, numberOfElements);
}

// With no back end this and the two functions below do nothing and report 0, so a long job can
// call them either way.
int ProcessDrawEvents() {
    if (g_backend) g_backend->processDrawEvents();
    return 0;
}

int ProcessSystemEvents() {
    if (g_backend) g_backend->processSystemEvents();
    return 0;
}

int ProcessWaitEvents() {
    if (g_backend) g_backend->processWaitEvents();
    return 0;
}


// A null cancel label becomes empty, which asks for a dialog without a cancel button.
int CreateProgressDialog(const char* title, const char* indicatorLabel, int modal, int,
                         const char* cancelButtonLabel) {
    if (!g_backend) return kUiErrNoBackend;
    return g_backend->createProgress(title ? title : "", indicatorLabel ? indicatorLabel : "", modal != 0,
                                     cancelButtonLabel ? cancelButtonLabel : "");
}

int UpdateProgressDialog(int handle, int percentComplete, int processEvents) {
    // A handle of 0 or below is ignored, so a failed CreateProgressDialog result can be passed on
    // here. For a dialog that is not open the answer is 0, the same as not cancelled.
    if (!g_backend || handle <= 0 || !g_backend->progressOpen(handle)) return 0;
    // The back end gets both numbers: 130 is passed as requested 130 and shown 100.
    int shown = percentComplete < 0 ? 0 : (percentComplete > 100 ? 100 : percentComplete);
    g_backend->updateProgress(handle, percentComplete, shown);
    // Events are handled before the question below, so a click on the cancel button waiting in the
    // queue can count in this same call.
    if (processEvents) g_backend->processSystemEvents();
    // The back end reports a press only once, so the caller must act on the 1 it gets; the next
    // call may return 0 again.
    return g_backend->progressCancelled(handle) ? 1 : 0;
}

int DiscardProgressDialog(int handle) {
    // Discarding a dialog that is not open does nothing and still returns 0, so cleanup code need
    // not track whether it is open.
    if (!g_backend || handle <= 0 || !g_backend->progressOpen(handle)) return 0;
    g_backend->discardProgress(handle);
    return 0;
}
