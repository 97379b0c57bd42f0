#include "net/packet_splitter.h"

#include <algorithm>

namespace {

// How many ways of ending the first packet are weighed; a unit's start-up packet has one
// free serial number, which seldom leaves more than a few.
constexpr std::size_t kFirstCandidates = 8;
// Bytes taken into the buffer at a time, so a flood is cut at the limit, not parsed whole.
constexpr std::size_t kFeedStep = 256;

struct Segment {
    std::size_t start = 0;
    std::size_t length = 0;
    PacketKind kind = PacketKind::Unknown;
    bool growable = false;  // ends at the buffer's end and more bytes could still match
};

struct Cover {
    bool valid = false;
    int packets = -1;
    std::vector<Segment> segments;
    bool openTail = false;  // the bytes after the segments are a packet still coming
};

PacketKind KindAt(std::size_t index) {
    return static_cast<PacketKind>(index);
}

void Fill(UnitIdentity& identity, const UnitIdentity& found) {
    if (identity.serialNumber.empty()) {
        identity.serialNumber = found.serialNumber;
    }
    if (identity.imsi.empty()) {
        identity.imsi = found.imsi;
    }
    if (identity.ccid.empty()) {
        identity.ccid = found.ccid;
    }
}

// The best reading of bytes[start, n) as packets, with the identity fixed.
Cover CoverFrom(const UnitTemplates& templates, std::string_view bytes, std::size_t start,
                const UnitIdentity& identity, bool allowOpenTail) {
    const std::size_t n = bytes.size();
    std::vector<int> best(n + 1, -1);
    std::vector<Segment> last(n + 1);
    best[start] = 0;
    int tailPackets = -1;
    std::size_t tailAt = 0;
    for (std::size_t p = start; p < n; ++p) {
        if (best[p] < 0) {
            continue;
        }
        for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
            const PacketTemplate& candidate = templates.byKind[k];
            if (candidate.Empty()) {
                continue;
            }
            const PacketTemplate::Scan scan = candidate.ScanPrefix(bytes.substr(p), identity);
            for (const std::size_t length : scan.complete) {
                const std::size_t q = p + length;
                if (length > 0 && best[p] + 1 > best[q]) {
                    best[q] = best[p] + 1;
                    last[q] = {p, length, KindAt(k), scan.open && q == n};
                }
            }
            if (allowOpenTail && scan.open && best[p] > tailPackets) {
                tailPackets = best[p];
                tailAt = p;
            }
        }
    }
    Cover cover;
    std::size_t end = 0;
    if (best[n] >= 0 && best[n] >= tailPackets) {
        cover.packets = best[n];
        end = n;
    } else if (tailPackets >= 0) {
        cover.packets = tailPackets;
        cover.openTail = true;
        end = tailAt;
    } else {
        return cover;
    }
    cover.valid = true;
    for (std::size_t q = end; q > start; q = last[q].start) {
        cover.segments.push_back(last[q]);
    }
    std::reverse(cover.segments.begin(), cover.segments.end());
    return cover;
}

}  // namespace

std::vector<Packet> PacketSplitter::Feed(std::string_view bytes) {
    std::vector<Packet> packets;
    while (!bytes.empty()) {
        const std::size_t step = std::min(bytes.size(), kFeedStep);
        m_buffer.append(bytes.substr(0, step));
        bytes.remove_prefix(step);
        for (Packet& packet : Split(Quiet::No)) {
            packets.push_back(std::move(packet));
        }
        if (m_buffer.size() > PACKET_BYTE_LIMIT) {
            Packet cut;
            cut.bytes = m_buffer.substr(0, PACKET_BYTE_LIMIT);
            cut.identity = m_identity;
            cut.cut = true;
            packets.push_back(std::move(cut));
            m_buffer.clear();
            // The rest of this read belongs to the same flood.
            break;
        }
    }
    return packets;
}

std::vector<Packet> PacketSplitter::Flush(Quiet quiet) {
    return m_buffer.empty() ? std::vector<Packet>{} : Split(quiet);
}

std::vector<Packet> PacketSplitter::Split(Quiet quiet) {
    std::vector<Packet> packets;
    const std::string_view bytes = m_buffer;
    const std::size_t n = bytes.size();
    const bool allowOpenTail = quiet != Quiet::Patience;

    // The first packet may name the unit, which then binds the rest.
    Cover best;
    std::size_t bestFirst = 0;
    const auto consider = [&](Cover cover, std::size_t firstLength) {
        if (!cover.valid) {
            return;
        }
        const bool better = !best.valid || cover.packets > best.packets ||
                            (cover.packets == best.packets && best.openTail && !cover.openTail) ||
                            (cover.packets == best.packets && best.openTail == cover.openTail &&
                             firstLength > bestFirst);
        if (better) {
            best = std::move(cover);
            bestFirst = firstLength;
        }
    };
    for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
        const PacketTemplate& candidate = m_templates.byKind[k];
        if (candidate.Empty()) {
            continue;
        }
        const PacketTemplate::Scan scan = candidate.ScanPrefix(bytes, m_identity);
        if (allowOpenTail && scan.open) {
            Cover whole;
            whole.valid = true;
            whole.packets = 0;
            whole.openTail = true;
            consider(std::move(whole), 0);
        }
        std::size_t tried = 0;
        for (auto length = scan.complete.rbegin();
             length != scan.complete.rend() && tried < kFirstCandidates; ++length, ++tried) {
            if (*length == 0) {
                continue;
            }
            const auto named = candidate.Match(bytes.substr(0, *length), m_identity);
            if (!named) {
                continue;
            }
            Cover cover = CoverFrom(m_templates, bytes, *length, *named, allowOpenTail);
            if (!cover.valid) {
                continue;
            }
            cover.packets += 1;
            cover.segments.insert(cover.segments.begin(),
                                  Segment{0, *length, KindAt(k), scan.open && *length == n});
            consider(std::move(cover), *length);
        }
    }

    std::size_t consumed = 0;
    const auto emit = [&](PacketKind kind, std::size_t start, std::size_t length) {
        Packet packet;
        packet.kind = kind;
        packet.bytes = std::string(bytes.substr(start, length));
        if (kind != PacketKind::Unknown) {
            if (const auto found = m_templates.Of(kind).Match(packet.bytes, m_identity)) {
                packet.identity = *found;
                Fill(m_identity, *found);
                m_named = m_named || kind == PacketKind::Boot;
            }
        }
        if (packet.identity.serialNumber.empty() && packet.identity.imsi.empty() &&
            packet.identity.ccid.empty()) {
            packet.identity = m_identity;
        }
        packets.push_back(std::move(packet));
        consumed = start + length;
    };

    if (best.valid) {
        for (const Segment& segment : best.segments) {
            if (segment.growable && quiet == Quiet::No) {
                break;  // its wildcard may go on: the pause decides
            }
            emit(segment.kind, segment.start, segment.length);
        }
    } else if (quiet != Quiet::No) {
        // Nothing reads the whole: take the longest packets from the front while they fit,
        // and give the rest as one unknown packet.
        std::size_t p = 0;
        for (;;) {
            std::size_t longest = 0;
            PacketKind kind = PacketKind::Unknown;
            for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
                if (m_templates.byKind[k].Empty()) {
                    continue;
                }
                const auto scan = m_templates.byKind[k].ScanPrefix(bytes.substr(p), m_identity);
                if (!scan.complete.empty() && scan.complete.back() > longest) {
                    longest = scan.complete.back();
                    kind = KindAt(k);
                }
            }
            if (longest == 0) {
                break;
            }
            emit(kind, p, longest);
            p += longest;
        }
        if (p < n) {
            emit(PacketKind::Unknown, p, n - p);
        }
    }
    m_buffer.erase(0, consumed);
    return packets;
}
