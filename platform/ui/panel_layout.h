// The arrangement of a panel as its resource gives it: rows and columns
// (Qt Designer's box layouts), the widgets in them and the spacers between,
// for a back end that places its controls itself (the Win32 one). The sizes
// come from the back end (fonts and DPI are its business); this file only
// shares out the room.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct LayoutNode {
    enum class Kind { Widget, Row, Column, Spacer };
    Kind kind = Kind::Widget;
    // A widget: its class, name, ID (0 for a plain label of the resource),
    // its properties as text (text, toolTip, shortcut, minimumSize as
    // "640x360", ...) and a combo box's entries.
    std::string widgetClass, name;
    int ctrlId = 0;
    std::map<std::string, std::string> props;
    std::vector<std::string> items;
    std::vector<LayoutNode> children;  // a row's or column's items, in order

    std::string prop(const std::string& key) const {
        auto it = props.find(key);
        return it == props.end() ? std::string() : it->second;
    }
};

// The top widget's layout of panel `panelId`; false with why.
bool parsePanelLayout(const std::string& xml, int panelId, LayoutNode* root, std::string* why);

struct LayoutRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// What a widget asks for: its smallest size, and whether it takes a share of
// any room beyond that, across and down.
struct LayoutWant {
    int w = 0, h = 0;
    bool growW = false, growH = false;
};
using LayoutMeasure = std::function<LayoutWant(const LayoutNode& widget)>;

struct LayoutMetrics {
    int margin = 9;   // around the whole
    int spacing = 6;  // between neighbours
};

// The smallest size the whole takes, margins included.
LayoutWant layoutMinimum(const LayoutNode& root, const LayoutMeasure& measure, const LayoutMetrics& m);
// Places every widget within a client area of w x h (at least the minimum):
// the extra room goes in equal shares to what grows; what does not grow
// across a row's height is centred in it.
std::map<const LayoutNode*, LayoutRect> layoutPlace(const LayoutNode& root, const LayoutMeasure& measure,
                                                    const LayoutMetrics& m, int w, int h);

}  // namespace platform
