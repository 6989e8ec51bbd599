/*
 * Turns Qt Designer XML into a PanelDesc. parsePanelFile only loads the bytes; parsePanelText
 * parses them, flattens the nested widgets into one list and walks that list twice, first for the
 * top-level widget with the wanted panelId, then for nested widgets that carry a ctrlId.
 * kindForClass picks the kind of a control, and the kind decides which properties supply its
 * value. The caller's PanelDesc is written only after everything has succeeded, so a failure
 * leaves it as it was.
 */
#include "platform/ui/panel_model.h"

#include <fstream>
#include <iterator>
#include <map>

#include "platform/ui/xml.h"

namespace platform {

// The pointer goes into the controls vector, so adding a control may invalidate it.
Control* PanelDesc::find(int id) {
    for (auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

// The property wins over the class: a QComboBox marked "ring" is a Ring holding text, an unmarked
// one a Numeric holding a number. A class not named here, such as QLabel, becomes TextMsg.
CtrlKind kindForClass(const std::string& cls, const std::string& kindProperty) {
    if (kindProperty == "led") return CtrlKind::Led;
    if (kindProperty == "ring") return CtrlKind::Ring;
    if (cls == "QCheckBox") return CtrlKind::Toggle;
    if (cls == "QPlainTextEdit" || cls == "QTextEdit") return CtrlKind::TextBox;
    if (cls == "QPushButton" || cls == "QToolButton") return CtrlKind::Command;
    if (cls == "QSpinBox" || cls == "QComboBox") return CtrlKind::Numeric;
    if (cls == "QLineEdit") return CtrlKind::String;
    return CtrlKind::TextMsg;
}

namespace {

// One <widget> element with the properties this model needs.
struct RawWidget {
    std::string cls, name;
    std::map<std::string, std::string> props;
    // Filled for a QComboBox only, in file order, because currentIndex counts into it from 0.
    std::vector<std::string> items;
    int depth = 0;
};

// The value of a <property> element: the text of its <string>, <number>,
// <bool>, <enum> or <cstring> child.
std::string propertyValue(const XmlElement& property) {
    for (const auto& c : property.children)
        if (c->name == "string" || c->name == "number" || c->name == "bool" || c->name == "enum" ||
            c->name == "cstring")
            return c->allText();
    // A value of another type, such as a rect, ends up as empty text, which later reads the same
    // as an absent property.
    return "";
}

// Collects every <widget> below `e` (depth 0 for the top ones), children
// before their parent, as a reader meets their ends.
void collectWidgets(const XmlElement& e, int depth, std::vector<RawWidget>* done) {
    for (const auto& c : e.children) {
        if (c->name != "widget") {
            // Layouts and other elements between widgets do not count as a level, so a widget
            // inside a layout has the same depth as one placed directly in its parent.
            collectWidgets(*c, depth, done);
            continue;
        }
        RawWidget w;
        w.cls = c->attribute("class");
        w.name = c->attribute("name");
        w.depth = depth;
        for (const auto& part : c->children) {
            if (part->name == "property") {
                w.props[part->attribute("name")] = propertyValue(*part);
            } else if (part->name == "item" && w.cls == "QComboBox") {
                // A combo box choice: <item><property name="text"><string>9600</string>...
                for (const auto& ip : part->children)
                    if (ip->name == "property") w.items.push_back(propertyValue(*ip));
            }
        }
        collectWidgets(*c, depth + 1, done);
        done->push_back(std::move(w));
    }
}

// Accepts s only when all of it is a number, so "12px" fails. Base 0 lets the prefix choose the
// base: "0x10" gives 16 and "010" gives 8. On failure *out keeps its value, and callers rely on
// that for their defaults.
bool toInt(const std::string& s, int* out) {
    try {
        size_t pos = 0;
        long v = std::stol(s, &pos, 0);
        if (pos != s.size()) return false;
        *out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool parsePanelText(const std::string& xml, int panelId, PanelDesc* out, std::string* error) {
    std::string why;
    std::unique_ptr<XmlElement> root = parseXml(xml, &why);
    if (!root) {
        *error = "not a valid panel file: " + why;
        return false;
    }
    std::vector<RawWidget> done;
    collectWidgets(*root, 0, &done);
    PanelDesc desc;
    bool found = false;
    for (const auto& w : done) {
        if (w.depth != 0) continue;
        int id = 0;
        auto it = w.props.find("panelId");
        // A panelId that is not a number is passed over like one that does not match, not reported
        // as an error.
        if (it != w.props.end() && toInt(it->second, &id) && id == panelId) {
            found = true;
            desc.panelId = id;
            if (auto cb = w.props.find("callback"); cb != w.props.end()) desc.callback = cb->second;
            if (auto t = w.props.find("windowTitle"); t != w.props.end()) desc.title = t->second;
        }
    }
    if (!found) {
        *error = "the file holds no panel " + std::to_string(panelId);
        return false;
    }
    for (const auto& w : done) {
        auto it = w.props.find("ctrlId");
        // Nested widgets without a ctrlId are left out silently, since controls are looked up by
        // ID.
        if (w.depth == 0 || it == w.props.end()) continue;
        Control c;
        if (!toInt(it->second, &c.id) || c.id <= 0) {
            *error = "control \"" + w.name + "\" has an invalid ID";
            return false;
        }
        // find sees only the controls accepted so far, so the second holder of an ID is the one
        // that fails.
        if (desc.find(c.id)) {
            *error = "control ID " + std::to_string(c.id) + " is used twice";
            return false;
        }
        auto prop = [&](const char* n) {
            auto p = w.props.find(n);
            return p == w.props.end() ? std::string() : p->second;
        };
        c.widgetClass = w.cls;
        c.name = w.name;
        c.kind = kindForClass(w.cls, prop("ctrlKind"));
        c.callback = prop("callback");
        // An absent property reads as empty, so a control is enabled unless the file says "false".
        c.dimmed = prop("enabled") == "false";
        switch (c.kind) {
            case CtrlKind::Command: c.label = prop("text"); break;
            case CtrlKind::TextBox: c.text = prop("plainText"); break;
            case CtrlKind::String:
                c.text = prop("text");
                // toInt fails on an absent maxLength and leaves the default 0.
                toInt(prop("maxLength"), &c.maxLength);
                break;
            case CtrlKind::TextMsg: c.text = prop("text"); break;
            case CtrlKind::Led: break;
            case CtrlKind::Toggle: c.intValue = prop("checked") == "true" ? 1 : 0; break;
            case CtrlKind::Ring:
                c.items = w.items;
                // A ring starts on its first entry; currentIndex is not consulted.
                c.text = w.items.empty() ? "" : w.items.front();
                break;
            case CtrlKind::Numeric:
                if (w.cls == "QComboBox") {
                    int idx = 0;
                    toInt(prop("currentIndex"), &idx);
                    // The chosen item's text is the number: items 4800 and 9600 with index 1 give
                    // 9600. An index outside the list, such as -1 for no choice, leaves intValue
                    // at 0.
                    if (idx >= 0 && idx < static_cast<int>(w.items.size()))
                        toInt(w.items[static_cast<size_t>(idx)], &c.intValue);
                } else {
                    toInt(prop("value"), &c.intValue);
                    // Set before the reads below, so a bound missing from the file keeps its
                    // default.
                    c.minimum = 0;
                    c.maximum = 99;  // the spin box defaults
                    toInt(prop("minimum"), &c.minimum);
                    toInt(prop("maximum"), &c.maximum);
                    c.hasRange = true;
                }
                break;
        }
        desc.controls.push_back(std::move(c));
    }
    *out = std::move(desc);
    return true;
}

bool parsePanelFile(const std::string& path, int panelId, PanelDesc* out, std::string* error) {
    // Binary mode hands the parser the file's bytes without line-end translation.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        *error = "cannot read " + path;
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parsePanelText(data, panelId, out, error);
}

}  // namespace platform
