#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/packet_template.h"

// The packets a unit sends to its server, by the parameter that holds each.
enum class PacketKind { Boot, Heartbeat, InputOn, InputOff, Unknown };
inline constexpr std::size_t PACKET_KIND_TEMPLATES = 4;  // all but Unknown

struct UnitTemplates {
    std::array<PacketTemplate, PACKET_KIND_TEMPLATES> byKind;  // Boot, Heartbeat, InputOn, InputOff
    [[nodiscard]] const PacketTemplate& Of(PacketKind kind) const {
        return byKind[static_cast<std::size_t>(kind)];
    }
};

struct Packet {
    PacketKind kind = PacketKind::Unknown;
    std::string bytes;
    UnitIdentity identity;  // what the packet's wildcards held, over what was known before
    bool cut = false;       // Unknown only: longer than PACKET_BYTE_LIMIT, the rest dropped
};

// A unit's packets are short; a connection that sends more without a packet boundary is cut
// there and flagged.
inline constexpr std::size_t PACKET_BYTE_LIMIT = 1024;

// Tells a unit's packets apart in a TCP stream, where they carry no delimiter of their own:
// by the templates, and by the pause after each (a unit sends each packet in one burst).
//
// The bytes since the last packet are read as a sequence of packets that each match a
// template, the one with most packets preferred (a wildcard then never swallows the next
// packet), then the longest first packet. A packet whose match could still grow (a wildcard
// at its end) waits for the pause; a packet that has begun but not ended waits for more
// bytes until the patience runs out; bytes that fit no template leave as one Unknown packet
// at the pause. Once a start-up packet has named the unit, later packets must carry the same
// serial number, IMSI and CCID.
class PacketSplitter {
public:
    explicit PacketSplitter(const UnitTemplates& templates);

    // How long the stream has been quiet.
    enum class Quiet {
        No,        // bytes just came
        Pause,     // PACKET_PAUSE: a complete packet whose wildcard could grow ends here
        Patience,  // PACKET_PATIENCE: a packet that has begun is given up as it stands
    };

    // Takes bytes as they came and returns the packets they complete.
    [[nodiscard]] std::vector<Packet> Feed(std::string_view bytes);
    // Called when the stream has been quiet that long.
    [[nodiscard]] std::vector<Packet> Flush(Quiet quiet);
    // The same, appending to a caller's vector, whose memory a steady stream then reuses.
    void Feed(std::string_view bytes, std::vector<Packet>& packets);
    void Flush(Quiet quiet, std::vector<Packet>& packets);

    [[nodiscard]] bool Pending() const { return !m_buffer.empty(); }
    [[nodiscard]] const UnitIdentity& Identity() const { return m_identity; }
    [[nodiscard]] bool Named() const { return m_named; }

private:
    void Split(Quiet quiet, std::vector<Packet>& packets);
    // The template of a kind as the known identity binds it.
    [[nodiscard]] const PacketTemplate& Bound(std::size_t kind) const;
    void Rebind();

    const UnitTemplates& m_templates;
    std::string m_buffer;
    UnitIdentity m_identity;
    bool m_named = false;  // a start-up packet has set the identity
    // Templates with a wildcard the identity has a value for, bound to it; an empty one
    // stands for the template as it is. Rebuilt when the identity grows, not per packet.
    std::array<PacketTemplate, PACKET_KIND_TEMPLATES> m_bound;
};
