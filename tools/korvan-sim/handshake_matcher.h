#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Finds a fixed byte pattern in a stream that arrives in pieces of any size, with any bytes
// around it. A partial match that breaks off falls back to the longest prefix still in play,
// so "+++KORVAN++" holds the handshake too.
class HandshakeMatcher {
public:
    explicit HandshakeMatcher(std::string_view pattern);

    // True when this byte completes the pattern.
    [[nodiscard]] bool Feed(std::uint8_t byte);

    // How many times the pattern is completed within these bytes.
    [[nodiscard]] std::size_t Feed(const std::uint8_t* bytes, std::size_t count);

    // Forgets a partial match, as a restart does.
    void Reset() { m_matched = 0; }

    // Bytes of the pattern matched so far.
    [[nodiscard]] std::size_t Matched() const { return m_matched; }

private:
    std::string m_pattern;
    std::vector<std::size_t> m_fallback;  // longest proper border of each prefix
    std::size_t m_matched = 0;
};
