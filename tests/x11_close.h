// A close request to an X11 window as a window manager sends it (the title
// bar's close button, Alt+F4): the WM_DELETE_WINDOW client message.
#pragma once

namespace test {

// False when the display named by DISPLAY cannot be opened.
bool askX11WindowToClose(unsigned long window);

}  // namespace test
