/*
 * Compiles escape notation into a list of literal runs and wildcards, then renders that list for
 * an identity or tests received bytes against it. Rendering walks the list directly, while
 * scanning and matching first go through ElementsFor, which writes known values in as literals.
 * ScanPrefix carries a set of reachable positions forward through the elements; Match fills a
 * table from the end backwards, then reads the values off from the front. Neighbouring literals
 * are kept joined, both at construction and in Bound. A Workspace carries only memory between
 * calls, as each matcher resets the buffers it uses.
 */
#include "net/packet_template.h"

#include <algorithm>
#include <utility>

#include "escape/escape_notation.h"
#include "platform/code_page.h"

namespace {

// Enough for any literal run of a bounded notation in any code page.
constexpr std::size_t kLiteralBufferBytes = 4 * TEMPLATE_NOTATION_LIMIT + 1;

bool IsDigit(unsigned char byte) {
    return byte >= '0' && byte <= '9';
}

bool IsHexDigit(unsigned char byte) {
    return IsDigit(byte) || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

const std::string& ValueOf(const UnitIdentity& identity, Wildcard wildcard) {
    switch (wildcard) {
        case Wildcard::SerialNumber:
            return identity.serialNumber;
        case Wildcard::Imsi:
            return identity.imsi;
        case Wildcard::Ccid:
            break;
    }
    return identity.ccid;
}

// as_const selects the overload above; without it this one would call itself for ever. The cast
// only gives back the write access the caller already had.
std::string& ValueOf(UnitIdentity& identity, Wildcard wildcard) {
    return const_cast<std::string&>(ValueOf(std::as_const(identity), wildcard));
}

}  // namespace

// The shortest length must stay at least 1: a wildcard then takes at least one byte, and the
// downward loop in Match ends before its unsigned counter would wrap below zero.
WildcardShape ShapeOf(Wildcard wildcard) {
    switch (wildcard) {
        case Wildcard::SerialNumber:
            return {1, 63};
        case Wildcard::Imsi:
            return {15, 15};
        case Wildcard::Ccid:
            break;
    }
    return {19, 20};
}

// The ranges are spelled out in ASCII, so the locale has no say. Callers cast to unsigned char, so
// bytes from 0x80 up fit no wildcard.
bool FitsWildcard(Wildcard wildcard, unsigned char byte) {
    switch (wildcard) {
        case Wildcard::SerialNumber:
            return IsDigit(byte) || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                   byte == '-' || byte == '_' || byte == '.';
        case Wildcard::Imsi:
            return IsDigit(byte);
        case Wildcard::Ccid:
            break;
    }
    return IsHexDigit(byte);
}

PacketTemplate::PacketTemplate(std::u16string_view notation) {
    notation = notation.substr(0, std::min(notation.size(), TEMPLATE_NOTATION_LIMIT));
    std::u16string plain;  // characters waiting to be converted to the code page
    std::string literal;
    // Plain characters pass through the code page but escaped bytes are appended raw, so this has
    // to run before each escaped byte or wildcard to keep the order of the text.
    const auto flushPlain = [&] {
        if (!plain.empty()) {
            literal += WideToAnsi(plain, kLiteralBufferBytes).bytes;
            plain.clear();
        }
    };
    const auto addWildcard = [&](Wildcard wildcard) {
        flushPlain();
        if (!literal.empty()) {
            m_elements.push_back({std::move(literal), std::nullopt});
            // A moved-from string has an unspecified value, so it is cleared before the next run
            // starts.
            literal.clear();
        }
        m_elements.push_back({{}, wildcard});
    };
    std::size_t i = 0;
    while (i < notation.size()) {
        const char16_t c = notation[i];
        if (c != u'\\' || i + 1 == notation.size()) {
            plain += c;
            ++i;
            continue;
        }
        const char16_t next = notation[i + 1];
        if (next == u'\\' || next == u'r' || next == u'n') {
            flushPlain();
            literal += next == u'\\' ? '\\' : (next == u'r' ? '\r' : '\n');
            i += 2;
            continue;
        }
        if (next == u's' || next == u'm' || next == u'i') {
            addWildcard(next == u's' ? Wildcard::SerialNumber
                                     : (next == u'm' ? Wildcard::Imsi : Wildcard::Ccid));
            i += 2;
            continue;
        }
        // Two hex digits make one byte: \0D gives high 0 and low 13, hence 0 * 16 + 13 = 13. With
        // fewer than two characters left after the backslash, no byte is formed.
        const int high = i + 2 < notation.size() ? HexDigitValue(next) : -1;
        const int low = high >= 0 ? HexDigitValue(notation[i + 2]) : -1;
        if (low >= 0) {
            flushPlain();
            literal += static_cast<char>(high * 16 + low);
            i += 3;
        } else {
            // Only the backslash is consumed, and the character after it is read afresh, so \q
            // yields both characters.
            plain += c;
            ++i;
        }
    }
    flushPlain();
    if (!literal.empty()) {
        m_elements.push_back({std::move(literal), std::nullopt});
    }
}

std::string PacketTemplate::Render(const UnitIdentity& identity) const {
    std::string bytes;
    for (const Element& element : m_elements) {
        bytes += element.wildcard ? ValueOf(identity, *element.wildcard) : element.literal;
    }
    return bytes;
}

// An empty optional equals no wildcard, so literal elements do not count.
bool PacketTemplate::HasWildcard(Wildcard wildcard) const {
    return std::any_of(m_elements.begin(), m_elements.end(),
                       [wildcard](const Element& e) { return e.wildcard == wildcard; });
}

// Known values become literals and are merged with their neighbours: "A", \s, "B" with serial
// number "7" becomes the single literal "A7B". A wildcard without a value is copied as it is and
// ends the current run.
std::vector<PacketTemplate::Element> PacketTemplate::Bound(const UnitIdentity& known) const {
    std::vector<Element> bound;
    for (const Element& element : m_elements) {
        const bool free = element.wildcard && ValueOf(known, *element.wildcard).empty();
        if (free) {
            bound.push_back(element);
            continue;
        }
        const std::string& text =
            element.wildcard ? ValueOf(known, *element.wildcard) : element.literal;
        if (!bound.empty() && !bound.back().wildcard) {
            bound.back().literal += text;
        } else {
            bound.push_back({text, std::nullopt});
        }
    }
    return bound;
}

// A bound wildcard is gone from the result, so Match on it can report that value only from the
// identity passed as known. Passing the same identity again costs no new copy, as Binds is then
// false.
PacketTemplate PacketTemplate::Bind(const UnitIdentity& known) const {
    PacketTemplate bound;
    bound.m_elements = Bound(known);
    return bound;
}

bool PacketTemplate::Binds(const UnitIdentity& known) const {
    return std::any_of(m_elements.begin(), m_elements.end(), [&known](const Element& e) {
        return e.wildcard && !ValueOf(known, *e.wildcard).empty();
    });
}

// The returned reference may point into storage or into this template, so both must outlive its
// use.
const std::vector<PacketTemplate::Element>& PacketTemplate::ElementsFor(
    const UnitIdentity& known, std::vector<Element>& storage) const {
    // Literal runs are already joined at construction, so an unbound template is its own
    // binding.
    if (!Binds(known)) {
        return m_elements;
    }
    storage = Bound(known);
    return storage;
}

PacketTemplate::Scan PacketTemplate::ScanPrefix(std::string_view bytes,
                                                const UnitIdentity& known) const {
    Scan scan;
    Workspace work;
    ScanPrefix(bytes, known, scan, work);
    return scan;
}

// For \s followed by "#", the bytes "ab" lead from position 0 to the set {1, 2}; the "#" fails at
// 1 and has no byte yet at 2, so complete is empty and open is true. With "ab#" position 2 leads
// to 3, so complete is {3} and open is false.
void PacketTemplate::ScanPrefix(std::string_view bytes, const UnitIdentity& known, Scan& scan,
                                Workspace& work) const {
    scan.complete.clear();
    scan.open = false;
    if (m_elements.empty()) {
        return;
    }
    std::vector<Element> storage;
    const std::vector<Element>& elements = ElementsFor(known, storage);
    const std::size_t n = bytes.size();
    // The positions a match can have reached after each element: a set, kept sorted.
    std::vector<std::size_t>& reach = work.reach;
    std::vector<std::size_t>& next = work.next;
    std::vector<char>& seen = work.seen;
    reach.assign(1, 0);
    next.clear();
    seen.assign(n + 1, 0);
    for (const Element& element : elements) {
        next.clear();
        // Marks hold for one element only; they keep a position reached from several starts from
        // being listed twice.
        std::fill(seen.begin(), seen.end(), 0);
        for (const std::size_t p : reach) {
            if (!element.wildcard) {
                const std::string& lit = element.literal;
                // Only the part of the literal that the bytes can cover is compared, so a literal
                // cut off by the end of the data counts as open and not as a mismatch.
                const std::size_t have = std::min(lit.size(), n - p);
                if (bytes.compare(p, have, lit, 0, have) != 0) {
                    continue;
                }
                if (have < lit.size()) {
                    scan.open = true;  // the literal runs past what has come
                } else if (!seen[p + have]) {
                    seen[p + have] = 1;
                    next.push_back(p + have);
                }
                continue;
            }
            const WildcardShape shape = ShapeOf(*element.wildcard);
            std::size_t c = 0;
            while (c < shape.longest && p + c < n &&
                   FitsWildcard(*element.wildcard, static_cast<unsigned char>(bytes[p + c]))) {
                ++c;
                // Every permitted length is recorded, not just the longest, because only the later
                // elements show which one fits.
                if (c >= shape.shortest && !seen[p + c]) {
                    seen[p + c] = 1;
                    next.push_back(p + c);
                }
            }
            // A value already at its longest cannot grow: 14 IMSI digits at the end of the data
            // leave the scan open, 15 do not.
            if (p + c == n && c < shape.longest) {
                scan.open = true;  // the value may go on in the next bytes
            }
        }
        std::sort(next.begin(), next.end());
        reach.swap(next);
        // No start survives this element, so nothing can be complete, but an open flag set on the
        // way still stands.
        if (reach.empty()) {
            return;
        }
    }
    scan.complete.assign(reach.begin(), reach.end());
}

std::optional<UnitIdentity> PacketTemplate::Match(std::string_view bytes,
                                                  const UnitIdentity& known) const {
    UnitIdentity identity;
    Workspace work;
    if (!Match(bytes, known, identity, work)) {
        return std::nullopt;
    }
    return identity;
}

// Taking the longest run blindly would fail for \s followed by "-1" on "ab-1", since all four
// bytes fit the serial number. The table rules out lengths 4 and 3, as "-1" cannot follow there,
// and the value becomes "ab".
bool PacketTemplate::Match(std::string_view bytes, const UnitIdentity& known,
                           UnitIdentity& identity, Workspace& work) const {
    if (m_elements.empty()) {
        return false;
    }
    std::vector<Element> storage;
    const std::vector<Element>& elements = ElementsFor(known, storage);
    const std::size_t n = bytes.size();
    const std::size_t count = elements.size();
    // finishes[k * (n + 1) + p]: elements k.. match bytes[p, n) exactly.
    std::vector<char>& finishes = work.finishes;
    // The extra row stands for no elements left and the extra column for no bytes left; 2 elements
    // and 4 bytes need 3 * 5 = 15 cells.
    finishes.assign((count + 1) * (n + 1), 0);
    const auto at = [n](std::size_t k, std::size_t p) { return k * (n + 1) + p; };
    finishes[at(count, n)] = 1;
    // Row k reads only row k + 1, so the rows must be filled from the last element back.
    for (std::size_t k = count; k-- > 0;) {
        const Element& element = elements[k];
        for (std::size_t p = 0; p <= n; ++p) {
            if (!element.wildcard) {
                const std::size_t length = element.literal.size();
                // The length test comes first because it also keeps the index p + length inside
                // row k + 1.
                finishes[at(k, p)] = p + length <= n &&
                                     bytes.compare(p, length, element.literal) == 0 &&
                                     finishes[at(k + 1, p + length)];
                continue;
            }
            const WildcardShape shape = ShapeOf(*element.wildcard);
            for (std::size_t c = 1; c <= shape.longest && p + c <= n; ++c) {
                if (!FitsWildcard(*element.wildcard,
                                  static_cast<unsigned char>(bytes[p + c - 1]))) {
                    break;
                }
                if (c >= shape.shortest && finishes[at(k + 1, p + c)]) {
                    finishes[at(k, p)] = 1;
                    break;
                }
            }
        }
    }
    // Checked before identity is touched, which is what leaves it unchanged on a mismatch.
    if (!finishes[at(0, 0)]) {
        return false;
    }
    // Assigned member by member so that a reused identity keeps its strings' memory.
    identity.serialNumber = known.serialNumber;
    identity.imsi = known.imsi;
    identity.ccid = known.ccid;
    std::size_t p = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Element& element = elements[k];
        if (!element.wildcard) {
            // No comparison is needed, as the table has already proved that this literal stands
            // here.
            p += element.literal.size();
            continue;
        }
        const WildcardShape shape = ShapeOf(*element.wildcard);
        std::size_t run = 0;
        while (run < shape.longest && p + run < n &&
               FitsWildcard(*element.wildcard, static_cast<unsigned char>(bytes[p + run]))) {
            ++run;
        }
        // Trying the longest length first gives the leftmost wildcard as much as the rest allows.
        // Some length succeeds, because each step moves only to a cell already marked as matching.
        for (std::size_t c = run; c >= shape.shortest; --c) {
            if (finishes[at(k + 1, p + c)]) {
                std::string& value = ValueOf(identity, *element.wildcard);
                // A wildcard met twice keeps its first value; the second had to equal it
                // only when known beforehand.
                if (value.empty()) {
                    value.assign(bytes.substr(p, c));
                }
                p += c;
                break;
            }
        }
    }
    return true;
}
