// The panel resource as it was when the program was built: the window needs
// no file beside it.
#pragma once

#include <string>

const std::string& BuiltinPanel();
