#include "settings/setting_item.h"

#include <algorithm>
#include <cstring>

int SplitString(CStringArrayEx& array, std::u16string text, std::u16string separator) {
    int count = 0;
    std::size_t p = 0;
    while (!separator.empty() && (p = text.find(separator)) != std::u16string::npos) {
        // A leading or doubled separator would give an empty segment: it is skipped, as a
        // trailing one is.
        if (p > 0) {
            array.push_back(text.substr(0, p));
            ++count;
        }
        text.erase(0, p + 1);  // the separator counts as one character
    }
    if (!text.empty()) {
        array.push_back(std::move(text));
        ++count;
    }
    return count;
}

CSettingItem::CSettingItem(const char* key, SettingType type, std::u16string label,
                           std::u16string explanation, CellClass cellClass,
                           std::u16string optionText, ColorRef rowColour)
    : type(type),
      label(std::move(label)),
      explanation(std::move(explanation)),
      cellClass(cellClass),
      rowColour(rowColour) {
    const std::size_t length = std::min(std::strlen(key), sizeof(this->key) - 1);
    std::memcpy(this->key, key, length);
    this->key[length] = '\0';
    SplitString(options, std::move(optionText), u"|");
}
