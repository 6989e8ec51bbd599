/*
 * Reads a panel's widget tree from XML and computes a rectangle for each leaf widget. Parsing
 * recurses between widget and box, giving a LayoutNode tree whose inner nodes are rows, columns
 * and widgets that hold a layout. Layout then takes two walks: want adds up smallest sizes from
 * the leaves, and place goes down from the root handing out the spare room. Both walks must count
 * spacing and spacers alike, or the children would not fill their area.
 */
#include "platform/ui/panel_layout.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/ui/xml.h"

namespace platform {
namespace {

// A property's value: the text of its <string>, <number>, <bool>, <enum> or
// <cstring>, or a <size> as "WxH".
std::string value(const XmlElement& property) {
    // The first child of a known kind decides. A <size> lacking one dimension leaves that side
    // empty, as in "x360"; a property with no known child gives "".
    for (const auto& c : property.children) {
        if (c->name == "size") {
            std::string w, h;
            for (const auto& d : c->children) {
                if (d->name == "width") w = d->allText();
                if (d->name == "height") h = d->allText();
            }
            return w + "x" + h;
        }
        if (c->name == "string" || c->name == "number" || c->name == "bool" || c->name == "enum" ||
            c->name == "cstring")
            return c->allText();
    }
    return "";
}

// Declared ahead because box and widget call each other for nested layouts.
LayoutNode widget(const XmlElement& e);

// A <layout> element: a row (QHBoxLayout) or a column (anything else).
LayoutNode box(const XmlElement& e) {
    LayoutNode n;
    n.kind = e.attribute("class") == "QHBoxLayout" ? LayoutNode::Kind::Row : LayoutNode::Kind::Column;
    n.name = e.attribute("name");
    for (const auto& item : e.children) {
        // Only <item> children are laid out; the layout's own properties are not read.
        if (item->name != "item") continue;
        for (const auto& c : item->children) {
            if (c->name == "widget") n.children.push_back(widget(*c));
            if (c->name == "layout") n.children.push_back(box(*c));
            if (c->name == "spacer") {
                LayoutNode s;
                s.kind = LayoutNode::Kind::Spacer;
                s.name = c->attribute("name");
                for (const auto& p : c->children)
                    if (p->name == "property") s.props[p->attribute("name")] = value(*p);
                n.children.push_back(s);
            }
        }
    }
    return n;
}

LayoutNode widget(const XmlElement& e) {
    LayoutNode n;
    n.widgetClass = e.attribute("class");
    n.name = e.attribute("name");
    for (const auto& c : e.children) {
        if (c->name == "property") n.props[c->attribute("name")] = value(*c);
        // Combo box entries are <item> elements too, but directly under the widget, and here they
        // hold properties instead of widgets.
        if (c->name == "item" && n.widgetClass == "QComboBox")
            for (const auto& p : c->children)
                if (p->name == "property") n.items.push_back(value(*p));
        if (c->name == "layout") n.children.push_back(box(*c));
    }
    // Has to follow the loop that fills props. A missing ctrlId reads as "", which atoi turns into
    // 0.
    n.ctrlId = std::atoi(n.prop("ctrlId").c_str());
    return n;
}

// A spacer without an orientation counts as horizontal.
bool horizontal(const LayoutNode& s) { return s.prop("orientation") != "Qt::Vertical"; }

// The smallest size of a node and whether it grows each way.
LayoutWant want(const LayoutNode& n, const LayoutMeasure& measure, const LayoutMetrics& m) {
    switch (n.kind) {
        case LayoutNode::Kind::Widget: {
            // A widget that holds a layout (the panel's own) is its layout.
            if (!n.children.empty()) return want(n.children.front(), measure, m);
            return measure(n);
        }
        case LayoutNode::Kind::Spacer: {
            // The smallest size stays 0 x 0, so a spacer gets length only from spare room, and
            // only along its own orientation.
            LayoutWant s;
            (horizontal(n) ? s.growW : s.growH) = true;
            return s;
        }
        case LayoutNode::Kind::Row:
        case LayoutNode::Kind::Column: break;
    }
    const bool row = n.kind == LayoutNode::Kind::Row;
    LayoutWant total;
    int count = 0;
    for (const auto& c : n.children) {
        const LayoutWant w = want(c, measure, m);
        // A spacer takes no room of its own and no spacing beside it.
        const bool room = c.kind != LayoutNode::Kind::Spacer;
        if (row) {
            // Spacing goes before each child with room except the first. Widgets of 50 and 70 with
            // a spacer between and spacing 6 need 50 + 0 + 76 = 126.
            total.w += w.w + (room && count ? m.spacing : 0);
            total.h = std::max(total.h, w.h);
        } else {
            total.h += w.h + (room && count ? m.spacing : 0);
            total.w = std::max(total.w, w.w);
        }
        count += room ? 1 : 0;
        // One growing child makes the whole row or column grow, so the parent passes room down to
        // it.
        total.growW = total.growW || w.growW;
        total.growH = total.growH || w.growH;
    }
    return total;
}

// Gives node n the rectangle area and recurses. Only leaf widgets enter out, keyed by their
// address in the tree, so the tree must stay alive and unchanged while the map is in use.
void place(const LayoutNode& n, const LayoutMeasure& measure, const LayoutMetrics& m, LayoutRect area,
           std::map<const LayoutNode*, LayoutRect>* out) {
    if (n.kind == LayoutNode::Kind::Widget) {
        if (!n.children.empty()) return place(n.children.front(), measure, m, area, out);
        (*out)[&n] = area;
        return;
    }
    if (n.kind == LayoutNode::Kind::Spacer) return;
    const bool row = n.kind == LayoutNode::Kind::Row;
    std::vector<LayoutWant> wants;
    int used = 0, growers = 0, count = 0;
    for (const auto& c : n.children) {
        wants.push_back(want(c, measure, m));
        const LayoutWant& w = wants.back();
        const bool room = c.kind != LayoutNode::Kind::Spacer;
        used += (row ? w.w : w.h) + (room && count ? m.spacing : 0);
        count += room ? 1 : 0;
        growers += (row ? w.growW : w.growH) ? 1 : 0;
    }
    // If the area is too short, extra is 0 and the children keep their smallest lengths, running
    // past the end.
    const int extra = std::max(0, (row ? area.w : area.h) - used);
    int at = row ? area.x : area.y, given = 0, seen = 0;
    count = 0;
    for (size_t i = 0; i < n.children.size(); ++i) {
        const LayoutNode& c = n.children[i];
        const LayoutWant& w = wants[i];
        const bool room = c.kind != LayoutNode::Kind::Spacer;
        if (room && count) at += m.spacing;
        count += room ? 1 : 0;
        int length = row ? w.w : w.h;
        if (row ? w.growW : w.growH) {
            // Equal shares; the last grower takes what rounding left.
            ++seen;
            // With 100 spare and 3 growers the shares are 33, 33 and 34. The division cannot be by
            // zero, since this child is itself a grower.
            const int share = seen == growers ? extra - given : extra / growers;
            given += share;
            length += share;
        }
        LayoutRect r = area;
        if (row) {
            r.x = at;
            r.w = length;
            // Only leaf widgets are held to their own height; a nested layout gets the full height
            // to arrange its contents in. A widget 20 high in a row of 50 moves down by 15.
            if (!w.growH && c.kind == LayoutNode::Kind::Widget && c.children.empty()) {
                r.h = std::min(w.h, area.h);
                r.y = area.y + (area.h - r.h) / 2;
            }
        } else {
            r.y = at;
            r.h = length;
            // In a column a widget that does not grow across keeps its smallest width and stays at
            // the left edge.
            if (!w.growW && c.kind == LayoutNode::Kind::Widget && c.children.empty()) r.w = std::min(w.w, area.w);
        }
        place(c, measure, m, r, out);
        // Spacers get no rectangle, but their length still moves the next child along.
        at += length;
    }
}

}  // namespace

// Searches the direct children of the document element, and the first widget with a matching
// panelId settles the result. root is written only on success; why must not be null.
bool parsePanelLayout(const std::string& xml, int panelId, LayoutNode* root, std::string* why) {
    std::unique_ptr<XmlElement> doc = parseXml(xml, why);
    if (!doc) return false;
    for (const auto& c : doc->children) {
        if (c->name != "widget") continue;
        LayoutNode top = widget(*c);
        // A widget without a panelId property reads as panel 0.
        if (std::atoi(top.prop("panelId").c_str()) != panelId) continue;
        if (top.children.empty()) {
            *why = "panel " + std::to_string(panelId) + " has no layout";
            return false;
        }
        *root = std::move(top);
        return true;
    }
    *why = "the file holds no panel " + std::to_string(panelId);
    return false;
}

LayoutWant layoutMinimum(const LayoutNode& root, const LayoutMeasure& measure, const LayoutMetrics& m) {
    LayoutWant w = want(root, measure, m);
    // The margin lies on both sides, so the default of 9 adds 18 each way.
    w.w += 2 * m.margin;
    w.h += 2 * m.margin;
    return w;
}

std::map<const LayoutNode*, LayoutRect> layoutPlace(const LayoutNode& root, const LayoutMeasure& measure,
                                                    const LayoutMetrics& m, int w, int h) {
    std::map<const LayoutNode*, LayoutRect> out;
    // Each row and column asks its children's wants again on the way down:
    // a widget is measured once (measuring text is not free).
    std::map<const LayoutNode*, LayoutWant> known;
    // Keyed by node address, which works because both walks go over the same tree by reference.
    const LayoutMeasure once = [&](const LayoutNode& n) {
        auto it = known.find(&n);
        return it != known.end() ? it->second : known[&n] = measure(n);
    };
    // This walk measures every leaf that place will ask about, so the second walk is answered from
    // known.
    const LayoutWant least = layoutMinimum(root, once, m);
    // A client area below the minimum is laid out at the minimum size and overruns the window.
    // With w = 400 and margin 9, the area starts at x = 9 and is 382 wide.
    LayoutRect area{m.margin, m.margin, std::max(w, least.w) - 2 * m.margin, std::max(h, least.h) - 2 * m.margin};
    place(root, once, m, area, &out);
    return out;
}

}  // namespace platform
