// For suggesting what the user may have meant: how far a misspelt word is
// from a known one.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace config {

// Edit distance: insertions, deletions and substitutions of one byte, and
// two neighbours swapped ("--prot" is one edit from "--port").
inline size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The closest of `names` to `word`, when it is close enough to suggest ("" if
// none): two edits, three in a longer word; a name the word begins with
// ("baudrate": baud) or that begins with the word. Between names as close,
// one that begins as the word does, all but its last letter ("--retry",
// "--retries").
inline std::string Closest(const std::string& word, const std::vector<std::string>& names) {
    std::string best;
    bool bestStem = false;
    size_t bestDistance = word.size() >= 7 ? 4 : 3;
    for (const auto& c : names) {
        size_t d = EditDistance(word, c);
        const bool stem = word.size() >= 4 && c.compare(0, word.size() - 1, word, 0, word.size() - 1) == 0;
        // One begins with the other (at least three letters of it): as close as one edit.
        const size_t shorter = std::min(word.size(), c.size());
        if (shorter >= 3 && word.compare(0, shorter, c, 0, shorter) == 0) d = std::min<size_t>(d, 1);
        if (d < bestDistance || (d == bestDistance && stem && !bestStem)) {
            bestDistance = std::min(d, bestDistance);
            bestStem = stem;
            best = c;
        }
    }
    return best;
}

}  // namespace config
