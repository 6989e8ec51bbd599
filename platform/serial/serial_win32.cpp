// OS serial ports on Windows: \\.\COMn opened exclusively, the line set
// through the DCB, 512-byte driver queues, every read and write bounded by
// COMMTIMEOUTS, queue lengths from ClearCommError.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "platform/os/win32_text.h"
#include "platform/serial/line.h"

namespace platform {
namespace {

DWORD millis(Nanos t) {
    if (t <= Nanos(0)) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t + std::chrono::microseconds(999)).count();
    return static_cast<DWORD>(std::min<long long>(ms, MAXDWORD - 1));
}

// "COM12" (any case) or a name already in the device namespace.
bool isComName(const std::string& name) {
    if (name.size() < 4) return false;
    for (size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
    return name.find_first_not_of("0123456789", 3) == std::string::npos;
}

// A named object that lives while some process has the port open through
// this tool: a second copy is turned away as busy even where the system does
// not enforce the exclusive open (Wine on pseudo-terminals). Null when the
// port is taken.
HANDLE claimPort(const std::string& name, bool* taken) {
    std::string key;
    for (char c : name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name)
        key += c == '\\' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HANDLE h = CreateMutexW(nullptr, FALSE, win32::widen("Local\\vesk-serial-" + key).c_str());
    *taken = h && GetLastError() == ERROR_ALREADY_EXISTS;
    if (*taken) {
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

class Win32Line final : public Line {
public:
    Win32Line(HANDLE h, HANDLE claim, const COMMTIMEOUTS& t) : h_(h), claim_(claim), timeouts_(t) {}
    ~Win32Line() override {
        CloseHandle(h_);
        if (claim_) CloseHandle(claim_);
    }

    long write(const uint8_t* data, size_t n, Nanos timeout) override {
        if (!setWriteTimeout(millis(timeout))) return fail();
        DWORD done = 0;
        if (!WriteFile(h_, data, static_cast<DWORD>(n), &done, nullptr) && done == 0) return fail();
        return done == 0 && n > 0 ? -1 : static_cast<long>(done);
    }

    long read(uint8_t* buf, size_t n, Nanos timeout) override {
        if (n == 0) return 0;
        if (!setReadTimeout(millis(timeout))) return fail();
        DWORD done = 0;
        if (!ReadFile(h_, buf, static_cast<DWORD>(n), &done, nullptr) && done == 0) return fail();
        return static_cast<long>(done);
    }

    long inQueued() override {
        COMSTAT st{};
        DWORD errors = 0;
        if (!ClearCommError(h_, &errors, &st)) return fail();
        return static_cast<long>(st.cbInQue);
    }

    bool gone() override {
        COMSTAT st{};
        DWORD errors = 0;
        if (ClearCommError(h_, &errors, &st)) return false;
        fail();
        return true;
    }

    long outQueued() override {
        COMSTAT st{};
        DWORD errors = 0;
        if (!ClearCommError(h_, &errors, &st)) return fail();
        return static_cast<long>(st.cbOutQue);
    }

    void drain(Nanos timeout) override {
        // FlushFileBuffers waits for the UART with no time-out of its own:
        // wait for the driver's queue with a bound first.
        Line::drain(timeout);
        if (outQueued() == 0) FlushFileBuffers(h_);
    }

    void flushIn() override { PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT); }
    void flushOut() override { PurgeComm(h_, PURGE_TXCLEAR | PURGE_TXABORT); }

    // A device without modem-control lines refuses these; the result is of
    // no consequence to the caller.
    void setDtr(bool on) override { (void)EscapeCommFunction(h_, on ? SETDTR : CLRDTR); }
    void setRts(bool on) override { (void)EscapeCommFunction(h_, on ? SETRTS : CLRRTS); }

    bool setFlow(Flow flow) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        const bool cts = flow == Flow::RtsCts, x = flow == Flow::XonXoff;
        dcb.fOutxCtsFlow = cts;
        dcb.fRtsControl = cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        dcb.fOutX = x;
        dcb.fInX = x;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 128;
        dcb.XoffLim = 128;
        return SetCommState(h_, &dcb) != 0;
    }

    bool sendBreak(Nanos duration) override {
        if (!SetCommBreak(h_)) return false;
        clock().sleepFor(duration);
        return ClearCommBreak(h_) != 0;
    }

    std::string failure() const override { return failure_; }

private:
    // A read waits up to ms for all the bytes asked for (0: takes what is
    // there); a write gives up after ms. Each changes only its own half, and
    // the device is told only of a change, so a stream of writes (or of
    // reads) with one time-out costs no extra call.
    bool setReadTimeout(DWORD ms) {
        COMMTIMEOUTS t = timeouts_;
        t.ReadIntervalTimeout = ms == 0 ? MAXDWORD : 0;  // MAXDWORD alone: return at once
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = ms;
        return apply(t);
    }
    bool setWriteTimeout(DWORD ms) {
        COMMTIMEOUTS t = timeouts_;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = ms;
        return apply(t);
    }
    bool apply(COMMTIMEOUTS t) {
        if (std::memcmp(&t, &timeouts_, sizeof t) == 0) return true;
        if (!SetCommTimeouts(h_, &t)) return false;
        timeouts_ = t;
        return true;
    }

    long fail() {
        const DWORD e = GetLastError();
        // A USB adapter pulled out.
        failure_ = (e == ERROR_BAD_COMMAND || e == ERROR_ACCESS_DENIED || e == ERROR_DEVICE_NOT_CONNECTED ||
                    e == ERROR_GEN_FAILURE || e == ERROR_OPERATION_ABORTED || e == ERROR_INVALID_HANDLE)
                       ? std::string("device disconnected")
                       : win32::errorText(e);
        return -1;
    }

    HANDLE h_;
    HANDLE claim_;
    COMMTIMEOUTS timeouts_;  // as the device has them
    std::string failure_ = "device error";
};

}  // namespace

bool isOsDeviceName(const std::string& name) { return isComName(name) || name.rfind("\\\\.\\", 0) == 0; }

std::string osPortDevice(int port) { return "COM" + std::to_string(port); }

std::string osExampleDevice() { return "COM3"; }

OpenResult openOsLine(const std::string& name, const LineSettings& s) {
    if (s.baud <= 0 || s.dataBits < 5 || s.dataBits > 8 || s.stopBits < 1 || s.stopBits > 2 || s.parity < 0 ||
        s.parity > 2) {
        return {nullptr, "unsupported line settings", false};
    }
    // COM10 and above are reachable only through the device namespace.
    const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
    HANDLE h = CreateFileW(win32::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0 /* exclusive */, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION)
            return {nullptr, name + ": the port is in use by another program", true};
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return {nullptr, name + ": no such serial port", false};
        return {nullptr, name + ": " + win32::errorText(e), false};
    }
    bool taken = false;
    HANDLE claim = claimPort(name, &taken);
    if (taken) {
        CloseHandle(h);
        return {nullptr, name + ": the port is in use by another program", true};
    }
    auto close = [&](const std::string& why) {
        CloseHandle(h);
        if (claim) CloseHandle(claim);
        return OpenResult{nullptr, name + ": " + why, false};
    };
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return close("not a serial device (" + win32::lastErrorText() + ")");
    SetupComm(h, static_cast<DWORD>(s.inQueue), static_cast<DWORD>(s.outQueue));
    dcb.BaudRate = static_cast<DWORD>(s.baud);
    dcb.ByteSize = static_cast<BYTE>(s.dataBits);
    dcb.Parity = s.parity == 1 ? ODDPARITY : s.parity == 2 ? EVENPARITY : NOPARITY;
    dcb.StopBits = s.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != 0;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb)) {
        const DWORD e = GetLastError();
        if (e == ERROR_INVALID_PARAMETER) return close("baud rate " + std::to_string(s.baud) + " is not supported");
        return close("cannot configure the port (" + win32::errorText(e) + ")");
    }
    // Every call is bounded: 5 s unless the call gives its own time-out.
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 5000;
    t.WriteTotalTimeoutConstant = 5000;
    if (!SetCommTimeouts(h, &t)) return close("cannot configure the port (" + win32::lastErrorText() + ")");
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    return {std::make_unique<Win32Line>(h, claim, t), "", false};
}

}  // namespace platform
