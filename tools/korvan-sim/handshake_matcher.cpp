/*
 * Searches a byte stream with the Knuth-Morris-Pratt method: the constructor builds the fallback
 * table once, and each byte then advances or shortens the match kept between calls, so no input is
 * stored or reread.
 */
#include "handshake_matcher.h"

HandshakeMatcher::HandshakeMatcher(std::string_view pattern)
    : m_pattern(pattern), m_fallback(pattern.size(), 0) {
    std::size_t border = 0;
    for (std::size_t i = 1; i < m_pattern.size(); ++i) {
        while (border > 0 && m_pattern[i] != m_pattern[border]) {
            border = m_fallback[border - 1];
        }
        if (m_pattern[i] == m_pattern[border]) {
            ++border;
        }
        m_fallback[i] = border;
    }
}

bool HandshakeMatcher::Feed(std::uint8_t byte) {
    if (m_pattern.empty()) {
        return false;
    }
    const char c = static_cast<char>(byte);
    while (m_matched > 0 && m_pattern[m_matched] != c) {
        m_matched = m_fallback[m_matched - 1];
    }
    if (m_pattern[m_matched] == c) {
        ++m_matched;
    }
    if (m_matched == m_pattern.size()) {
        // Keeping the border counts overlapping matches (pattern aa is found twice in aaa) and
        // keeps the index below the pattern's size for the next byte.
        m_matched = m_fallback[m_matched - 1];
        return true;
    }
    return false;
}

std::size_t HandshakeMatcher::Feed(const std::uint8_t* bytes, std::size_t count) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (Feed(bytes[i])) {
            ++found;
        }
    }
    return found;
}
