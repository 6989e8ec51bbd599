// What the window takes from the settings (the file the command line reads,
// and the same environment variables), through the same settings model and
// checks as the command line: the port and baud rate it starts with, how
// the board's reset is wired, how HEX and S-record images are placed, where
// the records go and which MAC address source Set MAC and Download take
// addresses from.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "loader/loader.h"

struct WindowSettings {
    std::string port;  // a port number, or a device the window's port 1 maps to; "" for none
    long baud = 0;     // 0 when the settings name none
    loader::ResetWiring wiring;
    image::ReadOptions image;
    bool skipUnchanged = false;  // Download and Set MAC leave a bank that holds it already
};

// Reads the settings; false with why when they do not read or a value is
// refused (the defaults hold then, as far as the settings went).
bool LoadWindowSettings(std::string* why);
const WindowSettings& CurrentWindowSettings();
// The board's wiring as the settings give it, for the port the window
// opens; a wait for the reset button ends when `stop` says so (which also
// keeps the window answering).
loader::ResetWiring WindowWiring(std::function<bool()> stop);
// The image options the settings gave (defaults without a file).
const image::ReadOptions& WindowImageOptions();

// What the window keeps between runs, per user (a small file in the
// settings folder): the port it opened last, with the device that port
// number was given, the baud rate, and the images chosen last.
struct WindowMemory {
    int port = 0;        // 0 when none is kept
    std::string device;  // the device the port number was mapped to ("" for its default)
    long baud = 0;
    std::vector<std::string> recentImages;  // the latest first
};
WindowMemory LoadWindowMemory();
// Written whole each time; a file that cannot be written only loses the memory.
void SaveWindowMemory(const WindowMemory& m);
// Puts `path` at the head of the recent images (at most a few are kept).
void RememberImage(const std::string& path);
// Where the image dialog opens: the newest remembered image that is still
// there (chosen, so that Enter takes it again), else the newest folder of
// one that is, else "" (the system's choice).
std::string ImageDialogStart();
// The image files the window's file dialogs offer.
constexpr const char* kImagePatterns = "*.bin;*.hex;*.ihx;*.s19;*.s28;*.s37;*.srec;*.mot;*.elf;*.axf;*.out";
// Asks for an image file (the dialog opens where the last one was):
// false when cancelled. The path chosen is remembered.
bool ChooseImage(const char* title, std::string* path);
