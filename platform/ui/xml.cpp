/*
 * Reads XML text in one forward pass and builds a tree of elements, each owning its children. One
 * cursor into the text is shared by the parsing steps: the document step skips what stands before
 * the root, the element step calls itself for each child, and the text step decodes entities for
 * both attribute values and content. Nothing is thrown for malformed input: the first error sets a
 * flag, and the steps check that flag and unwind with null. The tree is handed over only when the
 * whole text parsed, and its text can then be gathered recursively.
 */
#include "platform/ui/xml.h"

#include <cctype>
#include <cstdlib>

#include "platform/ui/text.h"

namespace platform {

// An absent attribute and one given as "" both come back empty; a caller that must tell them apart
// looks in the map itself.
std::string XmlElement::attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
}

std::string XmlElement::allText() const {
    // textParts[i] stands before children[i]; the last part after them all.
    std::string s;
    // The parser leaves one more text part than children, so the last part has no child after it.
    // For <a>x<b>y</b>z</a> the parts of a are "x" and "z", and the result is "xyz", where the
    // text field holds "xz".
    for (size_t i = 0; i < textParts.size(); ++i) {
        s += textParts[i];
        if (i < children.size()) s += children[i]->allText();
    }
    return s;
}

namespace {

class Parser {
public:
    // Keeps a reference to the text, not a copy, so the string must outlive the parser.
    explicit Parser(const std::string& t) : t_(t) {}

    std::unique_ptr<XmlElement> document(std::string* why) {
        skipMisc();
        if (!fail_ && !at("<")) error("no root element");
        std::unique_ptr<XmlElement> root = fail_ ? nullptr : element();
        if (!fail_) skipMisc();
        // Only white space, comments and processing instructions may follow the root, so a second
        // root element ends here.
        if (!fail_ && p_ < t_.size()) error("content after the root element");
        if (fail_) {
            *why = why_ + " at line " + std::to_string(line());
            return nullptr;
        }
        return root;
    }

private:
    // Needs the cursor at or before the end of the text, since compare throws beyond it. At the
    // end itself it just finds no match.
    bool at(const char* s) const { return t_.compare(p_, std::char_traits<char>::length(s), s) == 0; }
    // Keeps the first message, as later ones are mostly consequences of it. It does not stop the
    // parse: callers test the flag before they go on reading.
    void error(const std::string& w) {
        if (!fail_) why_ = w;
        fail_ = true;
    }
    // Counted from the start of the text, which is affordable because it runs once, after a
    // failure. It gives the line where the cursor stopped, so for unterminated markup that is the
    // last line.
    int line() const {
        int n = 1;
        for (size_t i = 0; i < p_ && i < t_.size(); ++i) n += t_[i] == '\n';
        return n;
    }
    void skipSpace() {
        while (p_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[p_]))) ++p_;
    }
    bool skipUntil(const char* end) {
        size_t e = t_.find(end, p_);
        if (e == std::string::npos) {
            error(std::string("unterminated markup, no ") + end);
            p_ = t_.size();
            return false;
        }
        p_ = e + std::char_traits<char>::length(end);
        return true;
    }
    // Prolog, comments, processing instructions and white space around the root.
    void skipMisc() {
        for (;;) {
            skipSpace();
            if (at("<?")) {
                if (!skipUntil("?>")) return;
            } else if (at("<!--")) {
                if (!skipUntil("-->")) return;
            } else if (at("<!DOCTYPE")) {
                error("a DTD is not accepted");
                return;
            } else {
                return;
            }
        }
    }
    std::string name() {
        size_t s = p_;
        while (p_ < t_.size()) {
            char c = t_[p_];
            // The cast matters: isalnum is undefined for a negative char. Bytes from 0x80 up are
            // all accepted, so a UTF-8 name passes without being decoded.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
                static_cast<unsigned char>(c) >= 0x80)
                ++p_;
            else
                break;
        }
        if (p_ == s) error("a name was expected");
        return t_.substr(s, p_ - s);
    }
    // Text with entities replaced, up to (not including) `stop`.
    std::string decoded(char stop) {
        std::string out;
        // Reaching the end of the text is no error here; the caller notices it from the cursor.
        while (p_ < t_.size() && t_[p_] != stop && !(stop == '<' && t_[p_] == '<')) {
            char c = t_[p_];
            if (c == '&') {
                size_t semi = t_.find(';', p_);
                // The limit allows 11 characters between & and the semicolon, so a stray & does
                // not take in text up to some distant semicolon.
                if (semi == std::string::npos || semi - p_ > 12) {
                    error("a bad entity");
                    return out;
                }
                std::string ent = t_.substr(p_ + 1, semi - p_ - 1);
                p_ = semi + 1;
                if (ent == "lt") out += '<';
                else if (ent == "gt") out += '>';
                else if (ent == "amp") out += '&';
                else if (ent == "quot") out += '"';
                else if (ent == "apos") out += '\'';
                else if (ent.size() > 1 && ent[0] == '#') {
                    const bool hex = ent[1] == 'x';
                    char* end = nullptr;
                    long cp = std::strtol(ent.c_str() + (hex ? 2 : 1), &end, hex ? 16 : 10);
                    // "&#x41;" gives 65, the letter A. "&#x;" leaves strtol no digits, so it
                    // returns 0 and is refused along with NUL.
                    if (*end != '\0' || cp <= 0 || cp > 0x10FFFF) {
                        error("a bad character reference");
                        return out;
                    }
                    platform::appendUtf8(static_cast<unsigned>(cp), &out);
                } else {
                    error("an unknown entity &" + ent + ";");
                    return out;
                }
            } else {
                if (stop != '<' && c == '<') {
                    error("'<' in an attribute value");
                    return out;
                }
                out.push_back(c);
                ++p_;
            }
        }
        return out;
    }

    std::unique_ptr<XmlElement> element() {
        // Bounds the recursion, and so the stack: the 201st open level is refused. Both successful
        // returns lower the count, so siblings do not add up.
        if (++depth_ > 200) {
            error("elements nested too deep");
            return nullptr;
        }
        ++p_;  // '<'
        auto e = std::make_unique<XmlElement>();
        e->name = name();
        for (;;) {
            if (fail_) return nullptr;
            skipSpace();
            if (at("/>")) {
                p_ += 2;
                // An empty part keeps the rule of one more part than children.
                e->textParts.push_back("");
                --depth_;
                return e;
            }
            if (at(">")) {
                ++p_;
                break;
            }
            std::string key = name();
            skipSpace();
            if (!at("=")) error("'=' expected after attribute " + key);
            if (fail_) return nullptr;
            ++p_;
            skipSpace();
            if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) error("a quoted attribute value expected");
            // Must come before the quote is read, as the cursor may be at the end of the text.
            if (fail_) return nullptr;
            const char quote = t_[p_++];
            std::string value = decoded(quote);
            if (p_ >= t_.size()) error("unterminated attribute value");
            if (fail_) return nullptr;
            ++p_;
            // emplace leaves the first value in place and reports the duplicate; the check at the
            // top of the loop then ends the element.
            if (!e->attributes.emplace(key, value).second) error("attribute " + key + " given twice");
        }
        std::string part;
        for (;;) {
            if (fail_) return nullptr;
            if (p_ >= t_.size()) {
                error("element <" + e->name + "> is not closed");
                return nullptr;
            }
            // The longer markers are tested before the plain "<", which would match them too and
            // start a child.
            if (at("</")) {
                p_ += 2;
                std::string closing = name();
                skipSpace();
                if (!at(">")) error("'>' expected");
                if (closing != e->name) error("</" + closing + "> closes <" + e->name + ">");
                if (fail_) return nullptr;
                ++p_;
                e->text += part;
                e->textParts.push_back(part);
                --depth_;
                return e;
            }
            // The current part is not closed here, so a<!--c-->b gives the single part "ab".
            if (at("<!--")) {
                skipUntil("-->");
            } else if (at("<![CDATA[")) {
                p_ += 9;
                size_t end = t_.find("]]>", p_);
                if (end == std::string::npos) {
                    error("unterminated CDATA");
                    return nullptr;
                }
                // Taken as it stands, so "&lt;" inside CDATA remains four characters.
                part += t_.substr(p_, end - p_);
                p_ = end + 3;
            } else if (at("<?")) {
                skipUntil("?>");
            } else if (at("<")) {
                // Closes the part before the child, even when it is empty, so that parts and
                // children stay paired by index.
                e->text += part;
                e->textParts.push_back(part);
                part.clear();
                auto child = element();
                if (!child) return nullptr;
                e->children.push_back(std::move(child));
            } else {
                // Takes at least one character or sets the error flag, as "<" and the end of the
                // text are ruled out above; the loop therefore cannot stall.
                part += decoded('<');
            }
        }
    }

    const std::string& t_;
    size_t p_ = 0;
    int depth_ = 0;
    bool fail_ = false;
    std::string why_;
};

}  // namespace

std::unique_ptr<XmlElement> parseXml(const std::string& text, std::string* why) {
    return Parser(text).document(why);
}

}  // namespace platform
