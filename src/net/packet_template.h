#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What names a unit on the wire: the values behind \s, \m and \i. An empty member is not
// known yet, and its wildcard matches any value of its shape.
struct UnitIdentity {
    std::string serialNumber;
    std::string imsi;
    std::string ccid;
};

enum class Wildcard { SerialNumber, Imsi, Ccid };

// The shape a wildcard's value must have on the wire:
// - serial number: 1 to 63 bytes (what the unit stores) of ASCII letters, digits, '-', '_'
//   and '.';
// - IMSI: exactly 15 ASCII digits;
// - CCID: 19 or 20 ASCII hexadecimal digits (some modules end it in F).
struct WildcardShape {
    std::size_t shortest = 0;
    std::size_t longest = 0;
};
[[nodiscard]] WildcardShape ShapeOf(Wildcard wildcard);
[[nodiscard]] bool FitsWildcard(Wildcard wildcard, unsigned char byte);

// The longest text a template is compiled from, in code units: a unit stores 63 bytes, and
// the bound keeps matching cheap whatever a parameter file holds.
inline constexpr std::size_t TEMPLATE_NOTATION_LIMIT = 256;

// One of the unit's packets as the server sees it: a text in escape notation compiled into
// literal bytes (in the code page the unit speaks) and wildcards.
class PacketTemplate {
public:
    PacketTemplate() = default;
    // Sequences as the unit expands them; a backslash that starts no sequence stands for
    // itself, as the unit sends it. Text beyond TEMPLATE_NOTATION_LIMIT is ignored.
    explicit PacketTemplate(std::u16string_view notation);

    [[nodiscard]] bool Empty() const { return m_elements.empty(); }

    // The bytes a unit of this identity sends (or, for outon and outoff, watches for);
    // wildcards whose value is unknown stay empty.
    [[nodiscard]] std::string Render(const UnitIdentity& identity) const;
    [[nodiscard]] bool HasWildcard(Wildcard wildcard) const;

    // The same template with the wildcards whose value is known written as that value: what
    // scans and matches with that identity see, built once rather than at each of them.
    [[nodiscard]] PacketTemplate Bind(const UnitIdentity& known) const;
    // Whether a wildcard here has a value in known (Bind would change the template).
    [[nodiscard]] bool Binds(const UnitIdentity& known) const;

    struct Scan {
        std::vector<std::size_t> complete;  // lengths of the prefixes that match, ascending
        bool open = false;  // more bytes than given could still extend or complete a match
    };
    // Memory a caller keeps across scans and matches so that they allocate nothing once it
    // has grown to the packets' size.
    struct Workspace {
        std::vector<std::size_t> reach;
        std::vector<std::size_t> next;
        std::vector<char> seen;
        std::vector<char> finishes;
    };
    // How the template fits the start of bytes; wildcards whose value is known match only it.
    [[nodiscard]] Scan ScanPrefix(std::string_view bytes, const UnitIdentity& known) const;
    void ScanPrefix(std::string_view bytes, const UnitIdentity& known, Scan& into,
                    Workspace& work) const;

    // Whether the template matches all of bytes; when it does, the identity with the values
    // the wildcards took (leftmost wildcard longest) filled in where they were not known.
    [[nodiscard]] std::optional<UnitIdentity> Match(std::string_view bytes,
                                                    const UnitIdentity& known) const;
    // The same, into a caller's identity (left as it was when there is no match).
    [[nodiscard]] bool Match(std::string_view bytes, const UnitIdentity& known, UnitIdentity& into,
                             Workspace& work) const;

private:
    struct Element {
        std::string literal;  // used when wildcard is empty
        std::optional<Wildcard> wildcard;
    };
    [[nodiscard]] std::vector<Element> Bound(const UnitIdentity& known) const;
    // m_elements when nothing in known binds them, else the bound copy made in storage.
    [[nodiscard]] const std::vector<Element>& ElementsFor(const UnitIdentity& known,
                                                          std::vector<Element>& storage) const;

    std::vector<Element> m_elements;
};
