#pragma once
// Plain readings of the documented rules for tree identifiers and item names,
// written apart from the application's code so that the fuzz targets can hold
// the two against each other. A character is a UTF-16 code unit, as in QString.
// Deliberately naive: copies instead of views, every step taken.
#include <string>

namespace reference {

// Count starts at 1 and Rest is the identifier. While Rest holds a "_": one
// more level, and Rest becomes at most 1000 characters of what follows its
// first "_".
inline int CountLevels(const std::u16string& id)
{
    int count = 1;
    std::u16string rest = id;
    while (rest.find(u'_') != std::u16string::npos) {
        count += 1;
        rest = rest.substr(rest.find(u'_') + 1, 1000);
    }
    return count;
}

// Each step looks for the next "_" within the 100 characters after the
// previous separator found (or the start); the prefix after a step is the
// text before the separator it found, or the previous prefix when it found
// none. Level 100 and beyond have no prefix.
inline std::u16string LevelPrefix(int level, const std::u16string& id)
{
    if (level >= 100)
        return {};
    size_t prefixLength = 0;
    size_t windowStart = 0;
    for (int step = 1; step <= level; ++step) {
        const std::u16string window = id.substr(windowStart, 100);
        const size_t at = window.find(u'_');
        if (at == std::u16string::npos)
            continue;
        prefixLength = windowStart + at;
        windowStart += at + 1;
    }
    return id.substr(0, prefixLength);
}

inline bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// An item's Name: empty, or a letter or "_" followed by letters, digits and "_".
inline bool IsAcceptableName(const std::u16string& name)
{
    for (size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        const bool ok = IsAsciiLetter(c) || c == u'_' || (i > 0 && c >= u'0' && c <= u'9');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace reference
