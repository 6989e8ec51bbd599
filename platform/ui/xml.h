// A small XML reader for the panel resource (a Qt Designer file): elements,
// attributes, text, comments, CDATA and the predefined and numeric entities;
// no DTD. Builds a tree so that the panel model can walk it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct XmlElement {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<XmlElement>> children;
    std::string text;  // the element's own character data, in order

    std::string attribute(const std::string& key) const;
    // All character data of the element and its descendants, in document order.
    std::string allText() const;
    std::vector<std::string> textParts;  // own text pieces between children (for allText)
};

// Parses a whole document; null with why ("... at line N") when it is not
// well-formed.
std::unique_ptr<XmlElement> parseXml(const std::string& text, std::string* why);

}  // namespace platform
