#pragma once

#include <string>
#include <string_view>

// What only the unit knows: the values behind \s, \m and \i.
struct UnitIdentity {
    std::string serialNumber;
    std::string imsi;
    std::string ccid;
};

// The bytes the unit sends for a text in escape notation: \\ a backslash, \r CR, \n LF,
// \s \m \i the identity, \hh the byte hh. A backslash that starts no complete sequence is
// sent as it stands, with what follows it.
[[nodiscard]] std::string ExpandEscapes(std::string_view text, const UnitIdentity& unit);

// Bytes as one printable line: CR and LF as <CR> and <LF>, every other byte that is a control
// character or not part of well-formed UTF-8 as <hh> (two upper-case hexadecimal digits).
[[nodiscard]] std::string VisibleBytes(std::string_view bytes);
