/*
 * Turns a Qt Designer panel file into a PanelDesc for one panel number. parsePanelText() works in
 * two stages: it first gathers the widget elements with their properties as plain strings, then
 * finds the panel by its panelId and converts widgets that have a ctrlId into controls. The kind
 * from kindForClass() decides which properties a control takes its value from. Failures return
 * false with a message in *error, and *out is written only on success.
 */
#include "platform/panel_model.h"

#include <QFile>
#include <QXmlStreamReader>
#include <map>

namespace platform {

// Returns a pointer into controls itself, so a change made through it alters the panel; null when
// no control has the ID.
Control* PanelDesc::find(int id) {
    for (auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

// The property is looked at before the class, so a QLabel marked "led" becomes Led. A class not
// listed here ends up as TextMsg.
CtrlKind kindForClass(const std::string& cls, const std::string& kindProperty) {
    if (kindProperty == "led") return CtrlKind::Led;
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
    std::vector<std::string> items;
    // Number of widgets open around this one; 0 marks an outermost widget, where panelId is looked
    // for.
    int depth = 0;
};

// Reads the value of the <property> element the reader stands on.
std::string readPropertyValue(QXmlStreamReader& r) {
    std::string value;
    // Runs on to the closing property tag, so the caller's loop does not meet the tags inside. A
    // value of another type, such as a rect, gives an empty string.
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            auto tag = r.name().toString();
            if (tag == "string" || tag == "number" || tag == "bool" || tag == "enum" ||
                tag == "cstring") {
                value = r.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
            }
        } else if (r.isEndElement() && r.name() == QLatin1String("property")) {
            break;
        }
    }
    return value;
}

// *out changes only on success, which lets callers set a default first and ignore the result. Base
// 0 accepts prefixes: "0x10" gives 16 and "010" gives 8.
bool toInt(const std::string& s, int* out) {
    try {
        size_t pos = 0;
        long v = std::stol(s, &pos, 0);
        // Text left over after the number is refused: "12px" stops at position 2 of 4. An empty
        // string makes stol throw and ends in the catch.
        if (pos != s.size()) return false;
        *out = static_cast<int>(v);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool parsePanelText(const std::string& xml, int panelId, PanelDesc* out, std::string* error) {
    QXmlStreamReader r(QByteArray::fromStdString(xml));
    std::vector<RawWidget> stack, done;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement()) {
            auto tag = r.name().toString();
            if (tag == "widget") {
                RawWidget w;
                w.cls = r.attributes().value("class").toString().toStdString();
                w.name = r.attributes().value("name").toString().toStdString();
                // Taken before the push, so an outermost widget gets 0 and its direct children 1.
                w.depth = static_cast<int>(stack.size());
                stack.push_back(std::move(w));
            } else if (tag == "property" && !stack.empty()) {
                std::string pname = r.attributes().value("name").toString().toStdString();
                stack.back().props[pname] = readPropertyValue(r);
            } else if (tag == "item" && !stack.empty() && stack.back().cls == "QComboBox") {
                // Combo box choice: <item><property name="text"><string>9600</string>...
                while (!r.atEnd()) {
                    // Reading the choice here puts its text into items; the main loop would store
                    // it among the combo box's own properties.
                    r.readNext();
                    if (r.isStartElement() && r.name() == QLatin1String("property")) {
                        stack.back().items.push_back(readPropertyValue(r));
                    } else if (r.isEndElement() && r.name() == QLatin1String("item")) {
                        break;
                    }
                }
            }
        } else if (r.isEndElement() && r.name() == QLatin1String("widget") && !stack.empty()) {
            done.push_back(std::move(stack.back()));
            stack.pop_back();
        }
    }
    // Malformed or truncated XML also ends the loop through atEnd(), so the error must be checked
    // before the gathered widgets are used.
    if (r.hasError()) {
        *error = "not a valid panel file: " + r.errorString().toStdString() + " at line " +
                 std::to_string(r.lineNumber());
        return false;
    }
    PanelDesc desc;
    bool found = false;
    for (const auto& w : done) {
        if (w.depth != 0) continue;
        int id = 0;
        auto it = w.props.find("panelId");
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
        if (w.depth == 0 || it == w.props.end()) continue;
        Control c;
        if (!toInt(it->second, &c.id) || c.id <= 0) {
            *error = "control \"" + w.name + "\" has an invalid ID";
            return false;
        }
        // find() returns the first match, so a second control with the same ID could not be
        // reached through it.
        if (desc.find(c.id)) {
            *error = "control ID " + std::to_string(c.id) + " is used twice";
            return false;
        }
        // A missing property reads as an empty string: a control without "enabled" is not dimmed,
        // and toInt() leaves its target at the default.
        auto prop = [&](const char* n) {
            auto p = w.props.find(n);
            return p == w.props.end() ? std::string() : p->second;
        };
        c.widgetClass = w.cls;
        c.name = w.name;
        c.kind = kindForClass(w.cls, prop("ctrlKind"));
        c.callback = prop("callback");
        c.dimmed = prop("enabled") == "false";
        switch (c.kind) {
            case CtrlKind::Command: c.label = prop("text"); break;
            case CtrlKind::TextBox: c.text = prop("plainText"); break;
            case CtrlKind::String:
                c.text = prop("text");
                toInt(prop("maxLength"), &c.maxLength);
                break;
            case CtrlKind::TextMsg: c.text = prop("text"); break;
            case CtrlKind::Led: break;
            case CtrlKind::Numeric:
                if (w.cls == "QComboBox") {
                    int idx = 0;
                    toInt(prop("currentIndex"), &idx);
                    // The number comes from the chosen text, not the index: with choices 9600 and
                    // 115200 and currentIndex 1, intValue becomes 115200. An index of -1 leaves it
                    // unchanged.
                    if (idx >= 0 && idx < static_cast<int>(w.items.size()))
                        toInt(w.items[static_cast<size_t>(idx)], &c.intValue);
                } else {
                    toInt(prop("value"), &c.intValue);
                    c.minimum = 0;
                    c.maximum = 99;  // the spin box defaults
                    // A file that gives only a maximum of 255 yields the range 0 to 255.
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
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) {
        *error = "cannot read " + path;
        return false;
    }
    QByteArray data = f.readAll();
    return parsePanelText(data.toStdString(), panelId, out, error);
}

}  // namespace platform
