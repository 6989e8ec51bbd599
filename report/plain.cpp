/*
 * Turns rows of cells into aligned columns or comma-separated lines. The table measures all its
 * rows before it prints the first, while CSV passes each cell through CsvField by itself. Both end
 * each row with a newline.
 */
#include "report/plain.h"

#include <algorithm>

#include "jobs/failure_text.h"

namespace report {

// The order matters: escaping, then the apostrophe, then quotes around the whole, so =a,b comes
// out as "'=a,b".
std::string CsvField(std::string s, bool toTerminal) {
    if (toTerminal) s = jobs::escapeForScreen(s, true);
    if (!s.empty() && std::string("=+-@\t\r").find(s[0]) != std::string::npos) s = "'" + s;
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string TableText(const Rows& rows) {
    std::vector<size_t> width;
    for (const auto& r : rows)
        for (size_t i = 0; i + 1 < r.size(); ++i) {
            if (width.size() <= i) width.resize(i + 1, 0);
            // Measured on the escaped text, since that is what gets padded below.
            width[i] = std::max(width[i], jobs::escapeForScreen(r[i], true).size());
        }
    std::string t;
    for (const auto& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) {
            std::string c = jobs::escapeForScreen(r[i], true);
            if (i + 1 < r.size()) c.resize(width[i] + 2, ' ');
            t += c;
        }
        while (!t.empty() && t.back() == ' ') t.pop_back();
        t += "\n";
    }
    return t;
}

std::string CsvText(const Rows& rows, bool toTerminal) {
    std::string t;
    for (const auto& r : rows) {
        for (size_t i = 0; i < r.size(); ++i) t += (i ? "," : "") + CsvField(r[i], toTerminal);
        t += "\n";
    }
    return t;
}

}  // namespace report
