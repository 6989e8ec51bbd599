#include "app/main_panel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/station_view.h"
#include "app/window_jobs.h"
#include "app/window_records.h"
#include "app/window_settings.h"
#include "jobs/line.h"
#include "jobs/mac_address.h"
#include "records/period.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/serial/line.h"
#include "platform/serial/port_list.h"
#include "platform/serial/rs232.h"
#include "platform/ui/byte_fields.h"
#include "platform/ui/ui.h"


namespace {

const char kVersion[] = "V 1.0I";
const char kOpenLabel[] = "Open port";
const char kCloseLabel[] = "Close port";

constexpr int kLabelCapacity = 20;        // port button label as read back
constexpr int kCommandCapacity = 20;      // command field: at most 19 characters
constexpr int kCommandTextCapacity = 80;  // the field's 19 characters as UTF-8 text
constexpr int kReceiveCapacity = 5000;    // one receive notification: at most 4999 bytes

// The controls that carry the port commands, in the order they change state.
const int kPortCommandControls[] = {PANEL_SET_MAC, PANEL_RESET, PANEL_COMMAND, PANEL_DOWNLOAD,
                                    PANEL_SEND};
// Controls added to the panel since: Verify needs the port like the commands
// above; the port list, like the number field, chooses the port to open.
constexpr int kLogCapacity = 64 << 20;  // the most of the log that Save log writes

std::string g_lostWhy;  // a lost port's reason, while a job runs

bool TakePortListDevice();

// The field's text comes as UTF-8; the line carries one byte a character
// (Latin-1). Writes at most capacity - 1 characters into out; false when a
// character has no single byte or the text is not valid UTF-8.
bool ToLatin1(const char* text, char* out, size_t capacity) {
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
        unsigned code;
        if (*p < 0x80) {
            code = *p++;
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            code = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            if (code < 0x80) return false;  // an overlong form
            p += 2;
        } else {
            return false;  // three or four bytes: beyond Latin-1, or not UTF-8 at all
        }
        if (code > 0xFF) return false;
        if (n + 1 < capacity) out[n++] = static_cast<char>(code);
    }
    return true;
}

void SetPortCommandsDimmed(int dimmed) {
    for (int control : kPortCommandControls)
        SetCtrlAttribute(nMainPanel, control, ATTR_DIMMED, dimmed);
    SetCtrlAttribute(nMainPanel, PANEL_VERIFY, ATTR_DIMMED, dimmed);
    SetCtrlAttribute(nMainPanel, PANEL_PORT_LIST, ATTR_DIMMED, dimmed ? 0 : 1);
}

// The panel in the closed state, the port already released.
void ShowClosed() {
    SetCtrlAttribute(nMainPanel, PANEL_PORT_BUTTON, ATTR_LABEL_TEXT, kOpenLabel);
    SetCtrlVal(nMainPanel, PANEL_PORT_LED, 0);
    SetCtrlAttribute(nMainPanel, PANEL_PORT_NUMBER, ATTR_DIMMED, 0);
    SetCtrlAttribute(nMainPanel, PANEL_BAUD, ATTR_DIMMED, 0);
    SetPortCommandsDimmed(1);
    cCOMOPEN = 0;
}

// A port whose device is gone is closed as the port button would close it,
// but its log is kept: it may be what explains the loss, and Save log can
// keep it.
void CloseLostPort(std::string why) {
    if (!cCOMOPEN) return;
    const std::string device = platform::portDevice(nCOMPORT);
    CloseCom(nCOMPORT);
    ShowClosed();
    ShowStatus("Port " + std::to_string(nCOMPORT) + " (" + device + ") was lost: " +
                   (why.empty() ? std::string("device error") : why) + "; it is closed, the log is kept",
               true);
}

void PortLost(int port, std::string why) {
    if (port != nCOMPORT || !cCOMOPEN) return;
    if (cJobRunning) {
        g_lostWhy = why.empty() ? "device error" : why;  // the job ends at its next step; closed after it
        return;
    }
    CloseLostPort(why);
}

}  // namespace

// The port list: the serial ports the system knows, the simulated target,
// and a network port to type.
void FillPortList() {
    ClearListCtrl(nMainPanel, PANEL_PORT_LIST);
    for (const platform::PortInfo& p : platform::listSystemPorts()) {
        std::string entry = p.name;
        if (!p.description.empty() && p.description != p.name) entry += "  " + p.description;
        if (!p.serialNumber.empty()) entry += "  serial " + p.serialNumber;
        if (!platform::isSystemConsole(p.name)) InsertListItem(nMainPanel, PANEL_PORT_LIST, -1, entry.c_str());
    }
    InsertListItem(nMainPanel, PANEL_PORT_LIST, -1, "sim  the simulated target");
    InsertListItem(nMainPanel, PANEL_PORT_LIST, -1, "rfc2217://host:port  a serial device server");
    ShowPortDevice();
}

void ShowPortDevice() {
    int port = 1;
    GetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, &port);
    if (port > 0) SetCtrlVal(nMainPanel, PANEL_PORT_LIST, platform::portDevice(port).c_str());
}

int PORT_NUMBER(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT) ShowPortDevice();
    return 0;
}

namespace {

// The port and baud rate the window starts with: the settings' where they
// name them, else those of the port opened last. A settings port that names
// a device is port 1's device.
void ApplyStartPort() {
    const WindowSettings& s = CurrentWindowSettings();
    const WindowMemory m = LoadWindowMemory();
    int port = m.port;
    std::string device = m.device;
    if (!s.port.empty()) {
        char* end = nullptr;
        const long n = std::strtol(s.port.c_str(), &end, 10);
        const bool number = end && *end == '\0' && n >= 1 && n <= 256;
        port = number ? static_cast<int>(n) : 1;
        device = number ? "" : s.port;
    }
    if (port > 0) {
        SetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, port);
        // A device given to the port before (in the list, or by the
        // settings) unless the environment maps that port itself.
        if (!device.empty() && (platform::portMapping(port).empty() || !s.port.empty())) platform::mapPort(port, device);
    }
    const long baud = s.baud > 0 ? s.baud : m.baud;
    if (baud > 0) SetCtrlVal(nMainPanel, PANEL_BAUD, static_cast<int>(baud));
}

}  // namespace

std::string WindowTitle(const std::string& panelTitle) {
    const std::string version = std::string("Vesk ") + VESK_VERSION;
    if (panelTitle.empty() || panelTitle == "Vesk") return version;
    return panelTitle + " \u2014 " + version;
}

int StartPanel() {
    nMainPanel = LoadPanel(0, "Vesk.uir", 1);
    if (nMainPanel < 0) return -1;
    DisplayPanel(nMainPanel);
    SetCtrlVal(nMainPanel, PANEL_VERSION, kVersion);
    // The version label keeps the panel's own text; the build's version is
    // in the title, where a bench report's screenshot shows it.
    char title[256] = {0};
    GetPanelAttribute(nMainPanel, ATTR_TITLE, title);
    SetPanelAttribute(nMainPanel, ATTR_TITLE, WindowTitle(title).c_str());
    ApplyStartPort();
    FillPortList();
    // Said from the start: a line must not find out from an empty report.
    if (const std::string note = WindowRecordsNote(); !note.empty()) ShowStatus(note, true);
    return nMainPanel;
}


void ClosePortIfLost(const std::string& deviceError) {
    std::string why = g_lostWhy.empty() ? deviceError : g_lostWhy;
    g_lostWhy.clear();
    if (!why.empty()) CloseLostPort(why);
}

bool CommandLineAnswer(int argc, char* argv[], std::string* text) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            *text = std::string("vesk ") + VESK_VERSION + "\n";
            return true;
        }
        if (a == "--help" || a == "-h" || a == "/?") {
            *text = "usage: vesk [--help | --version]\n"
                    "       vesk station [vesk-cli station's options] [IMAGE]\n"
                    "Opens the Vesk window: open the board's serial port, then Download, Set MAC, Verify or\n"
                    "Reset; the log shows what the board sends. The port, baud rate, reset wiring and\n"
                    "records come from the settings file vesk-cli uses (vesk-cli config shows it).\n"
                    "vesk station opens the station view: a tile for each port, the shift's figures and\n"
                    "the scanner, with the options of vesk-cli station (vesk-cli station --help).\n"
                    "For scripts and production lines: vesk-cli --help.\n";
            return true;
        }
    }
    return false;
}

int VeskMain(int argc, char* argv[]) {
    (void)argc;
    KeepAnsweringDuringWaits();
    if (InitCVIRTEEx(0, argv, 0) == 0) return -1;
    if (StartPanel() < 0) return -1;
    RunUserInterface();
    // A window closed during a job quits once the job has stopped: its port
    // is let go here.
    if (cCOMOPEN != 0) CloseCom(nCOMPORT);
    DiscardPanel(nMainPanel);
    return 0;
}

namespace {

// Closing the window with a log nobody kept asks first, as closing the port
// does: Save keeps it in a file (the window stays when that is cancelled or
// fails), Don't save lets it go, Cancel keeps the window open.
bool LogMayGo() {
    if (!LogUnsaved()) return true;
    int length = 0;
    GetCtrlValStringLength(nMainPanel, PANEL_MSG_LOG, &length);
    if (length == 0) return true;
    switch (GenericMessagePopup("Close the window",
                                "The log has not been saved. Save it before the window closes?\n\n"
                                "Don't save closes the window without it.",
                                "&Save log...", "Do&n't save", "Cancel")) {
        case 1: return SaveLogToFile();
        case 2: return true;
        default: return false;
    }
}

}  // namespace

int M_PANEL(int, int event, void* callbackData, int, int) {
    if (event == EVENT_FILE_DROPPED && callbackData) return DownloadDroppedFile(static_cast<const char*>(callbackData));
    if (event != EVENT_CLOSE) return 0;
    if (cJobRunning) {
        // A board half written is worse than a window that takes a moment to
        // close: the job stops at its next safe point, says so, and the
        // window closes after it. A second close means now.
        if (!RequestCloseAfterJob()) {
            if (cCOMOPEN != 0) CloseCom(nCOMPORT);
            std::_Exit(1);
        }
        ShowStatus("Closing: the job stops at its next safe point, then the window closes (close again to quit at "
                   "once)");
        return 0;
    }
    if (!LogMayGo()) return 0;
    if (cCOMOPEN != 0) CloseCom(nCOMPORT);
    QuitUserInterface(0);
    return 0;
}

int OPEN_PORT(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;

    int baudRate = 0;
    char label[kLabelCapacity];
    std::memset(label, 0, sizeof label);
    GetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, &nCOMPORT);
    GetCtrlVal(nMainPanel, PANEL_BAUD, &baudRate);
    GetCtrlAttribute(nMainPanel, PANEL_PORT_BUTTON, ATTR_LABEL_TEXT, label);

    if (nCOMPORT <= 0) return 0;

    if (std::strcmp(label, kOpenLabel) == 0) {
        // What the port list holds is what opens, typed and not yet
        // confirmed with Enter included.
        TakePortListDevice();
        if (OpenComConfig(nCOMPORT, "", baudRate, 0, 8, 1, jobs::kQueueSize, jobs::kQueueSize) < 0) {
            char message[64];
            std::snprintf(message, sizeof message, "Please Check the COM %d status", nCOMPORT);
            // A second line: which device, and the system's reason.
            const std::string device = platform::portDevice(nCOMPORT);
            std::string detail = platform::comOpenErrorDetail(nCOMPORT);
            if (detail.rfind(device, 0) != 0) detail = device + (detail.empty() ? "" : ": " + detail);
            ErrorPopup("Open COM Port Error!", (std::string(message) + "\n" + detail).c_str());
            SetCtrlVal(nMainPanel, PANEL_PORT_LED, 0);
            cCOMOPEN = 0;
            return 0;
        }
        // Time-out, no handshaking, queues flushed, the board held in reset
        // on its wired line (DTR set, as the port has always opened).
        jobs::ConfigurePort(nCOMPORT, WindowWiring([] {
                                 ProcessSystemEvents();
                                 return JobStopRequested();
                             }));

        SetCtrlVal(nMainPanel, PANEL_PORT_LED, 1);
        cCOMOPEN = 1;
        SetCtrlAttribute(nMainPanel, PANEL_PORT_BUTTON, ATTR_LABEL_TEXT, kCloseLabel);
        SetCtrlAttribute(nMainPanel, PANEL_PORT_NUMBER, ATTR_DIMMED, 1);
        SetCtrlAttribute(nMainPanel, PANEL_BAUD, ATTR_DIMMED, 1);
        SetPortCommandsDimmed(0);

        if (InstallComCallback(nCOMPORT, LWRS_RXCHAR, 0, 0, CallbackFunctionName, nullptr) < 0)
            ErrorPopup("Register Callback Function Error!", "Please restart!\r\n");
        ShowStatus("Port " + std::to_string(nCOMPORT) + " open: " + platform::portDevice(nCOMPORT) + " at " +
                   std::to_string(baudRate) + " baud; the board is held in reset until Reset");
        // The port that opened is the one the window starts with next time.
        WindowMemory m = LoadWindowMemory();
        m.port = nCOMPORT;
        m.baud = baudRate;
        m.device = platform::portMapping(nCOMPORT);
        SaveWindowMemory(m);
        return 0;
    }

    const std::string device = platform::portDevice(nCOMPORT);
    CloseCom(nCOMPORT);
    // Closing empties the log, but never a log nobody kept without asking:
    // it may be all there is of what the board said.
    bool empty = true;
    if (LogUnsaved()) {
        int length = 0;
        GetCtrlValStringLength(nMainPanel, PANEL_MSG_LOG, &length);
        empty = length == 0 || ConfirmPopup("Close port", "The log has not been saved. Empty it now that the port "
                                                          "closes?\n\nNo keeps it (Save log... can still save "
                                                          "it).") == 1;
    }
    if (empty) {
        ResetTextBox(nMainPanel, PANEL_MSG_LOG, "");
        LogSaved();
    }
    ShowClosed();
    ShowStatus("Port " + std::to_string(nCOMPORT) + " (" + device + ") closed" +
               (empty ? "" : "; the log is kept"));
    return 0;
}

namespace {

// The device the port list holds (an entry chosen, or text typed) becomes
// the port number's device. False when it holds none to take.
bool TakePortListDevice() {
    char text[MAX_PATHNAME_LEN] = {0};
    GetCtrlVal(nMainPanel, PANEL_PORT_LIST, text);
    // An entry is the device, then what the system says of it.
    std::string device = text;
    device = device.substr(0, device.find("  "));
    const size_t first = device.find_first_not_of(" \t");
    device = first == std::string::npos ? std::string() : device.substr(first);
    while (!device.empty() && (device.back() == ' ' || device.back() == '\t')) device.pop_back();
    int port = 0;
    GetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, &port);
    if (device.empty() || port <= 0 || device == "rfc2217://host:port") return false;
    if (device == platform::portDevice(port)) return false;
    platform::mapPort(port, device);
    SetCtrlVal(nMainPanel, PANEL_PORT_LIST, device.c_str());
    ShowStatus("Port " + std::to_string(port) + " is " + device + " from now on");
    return true;
}

}  // namespace

int SELECT_PORT(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT) TakePortListDevice();
    return 0;
}

namespace {

// The log as a saved file: a heading (when, the port, the image, how the
// last job ended), then the log's own text with each of its line ends
// (CR LF, a lone CR or LF) the system's, once.
std::string SavedLog(const std::string& log) {
    const std::string eol = platform::textLineEnd();
    char status[2048] = {0};
    GetCtrlVal(nMainPanel, PANEL_STATUS, status);
    int port = 0;
    GetCtrlVal(nMainPanel, PANEL_PORT_NUMBER, &port);
    std::string out = "Vesk " + std::string(kVersion) + " log, saved " + records::LocalText(std::time(nullptr)) + eol;
    out += "Port: " + std::to_string(port) + " (" + platform::portDevice(port) + ")" +
           (cCOMOPEN ? "" : ", closed") + eol;
    const std::string image = LastImageText();
    out += "Image: " + (image.empty() ? std::string("none chosen") : image) + eol;
    out += "Last: " + std::string(*status ? status : "nothing done yet") + eol;
    out += "----" + eol;
    size_t i = log.find_first_not_of("\r\n");
    for (; i != std::string::npos && i < log.size(); ++i) {
        if (log[i] == '\r') {
            out += eol;
            if (i + 1 < log.size() && log[i + 1] == '\n') ++i;
        } else if (log[i] == '\n') {
            out += eol;
        } else {
            out += log[i];
        }
    }
    return out;
}

}  // namespace

// The station view: a window of its own beside the panel (the panel's
// port is the single board's; a station opens its own ports).
int STATION(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT) return 0;
    if (!app::OpenStationView()) MessagePopup("Station", "This window has no station view; use vesk-cli station.");
    return 0;
}

int SAVE_LOG(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT) SaveLogToFile();
    return 0;
}

bool SaveLogToFile() {
    char path[MAX_PATHNAME_LEN] = {0};
    if (FileSavePopup("", "vesk-log.txt", "Save the message log", path) <= 0) return false;
    int length = 0;
    GetCtrlValStringLength(nMainPanel, PANEL_MSG_LOG, &length);
    if (length > kLogCapacity) length = kLogCapacity;
    std::string log(static_cast<size_t>(length) + 1, '\0');
    GetCtrlVal(nMainPanel, PANEL_MSG_LOG, log.data(), log.size());
    log.resize(static_cast<size_t>(length));
    std::string why;
    const std::string saved = SavedLog(log);
    if (!platform::replaceFileDurably(path, saved, &why)) {
        ErrorPopup("Save log", why.c_str());
        return false;
    }
    LogSaved();
    ShowStatus("Log saved to " + std::string(path) + " (" + std::to_string(saved.size()) + " bytes)");
    return true;
}

void CallbackFunctionName(int, int eventMask, void*) {
    if (eventMask != LWRS_RXCHAR) return;
    static char buffer[kReceiveCapacity];
    std::memset(buffer, 0, sizeof buffer);
    int count = GetInQLen(nCOMPORT);
    if (count > kReceiveCapacity - 1) count = kReceiveCapacity - 1;
    if (count <= 0) return;
    if (ComRd(nCOMPORT, buffer, static_cast<size_t>(count)) > 0) AppendLog(buffer);
}

int Comm_Send(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || app::RefusedWhileLocked()) return 0;
    char text[kCommandTextCapacity];
    char command[kCommandCapacity];
    std::memset(text, 0, sizeof text);
    std::memset(command, 0, sizeof command);
    GetCtrlVal(nMainPanel, PANEL_COMMAND, text);
    if (!ToLatin1(text, command, sizeof command)) {
        ErrorPopup("Command Error!",
                     "The command holds a character that the serial line cannot carry: only "
                     "Latin-1 characters (one byte each) can be sent. Nothing was sent.");
        return 0;
    }
    ComWrt(nCOMPORT, command, std::strlen(command));
    ComWrtByte(nCOMPORT, 13);
    ShowStatus(*command ? "Sent \"" + std::string(text) + "\": the board's answer shows in the log"
                        : std::string("Sent a carriage return: the board's answer shows in the log"));
    return 0;
}

void RegisterPanelCallbacks() {
    platform::registerPanelCallback("M_PANEL", M_PANEL);
    platform::registerCallback("OPEN_PORT", OPEN_PORT);
    platform::registerCallback("Comm_Send", Comm_Send);
    platform::registerCallback("SELECT_PORT", SELECT_PORT);
    platform::registerCallback("PORT_NUMBER", PORT_NUMBER);
    platform::registerCallback("SAVE_LOG", SAVE_LOG);
    platform::registerCallback("STATION", STATION);
    platform::setComLostHook(PortLost);
    SetAfterJob(ClosePortIfLost);
    // An address pasted into a MAC field is read as the command line reads one.
    platform::setAddressParser([](const std::string& text, std::vector<uint8_t>* bytes) {
        const auto mac = jobs::parseMac(text);
        if (mac) bytes->assign(mac->begin(), mac->end());
        return mac.has_value();
    });
}
