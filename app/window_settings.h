// What the window takes from the settings file (the one the command line
// reads): how the board's reset is wired, and how HEX and S-record images are
// placed (their load address and the fill of gaps).
#pragma once

#include <string>

#include "image/image.h"

// Reads the settings file and applies the reset wiring; false with why when
// the file does not read (the defaults hold then).
bool LoadWindowSettings(std::string* why);
// The image options the settings gave (defaults without a file).
const image::ReadOptions& WindowImageOptions();
