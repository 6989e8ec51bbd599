// The controls of a panel as plain values, read from the panel resource file
// (Qt Designer XML). The headless back end works on this model directly; the
// Qt back end uses it to check that the resource holds what the code expects.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Toggle: a check box (0 or 1). Ring: a list to choose a text from, which
// may also take a typed one.
enum class CtrlKind { TextBox, Command, Led, Numeric, String, TextMsg, Toggle, Ring };

struct Control {
    int id = 0;
    CtrlKind kind = CtrlKind::TextMsg;
    std::string widgetClass;
    std::string name;      // object name in the resource
    std::string callback;  // bound callback, if any
    int intValue = 0;
    std::string text;   // text box contents, string value, text message
    std::string label;  // command button caption
    bool dimmed = false;
    int maxLength = 0;  // string fields: 0 means no limit
    int minimum = 0, maximum = 0;
    bool hasRange = false;
    std::vector<std::string> items;  // a ring's entries
};

struct PanelDesc {
    int panelId = 0;
    std::string callback;
    std::string title;
    std::vector<Control> controls;

    Control* find(int id);
};

// Reads panel panelId from a resource file. Returns false with a reason.
bool parsePanelFile(const std::string& path, int panelId, PanelDesc* out, std::string* error);
bool parsePanelText(const std::string& xml, int panelId, PanelDesc* out, std::string* error);

CtrlKind kindForClass(const std::string& widgetClass, const std::string& kindProperty);

}  // namespace platform
