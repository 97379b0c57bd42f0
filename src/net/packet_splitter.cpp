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

// What a split works in. Splits never nest and a thread runs one at a time, so one per thread
// serves every connection: the steady stream's packets then allocate nothing here, and ten
// thousand connections do not each hold a copy.
struct Scratch {
    PacketTemplate::Workspace work;
    PacketTemplate::Scan firstScan;
    PacketTemplate::Scan scan;
    UnitIdentity named;  // what the first packet's wildcards held
    UnitIdentity found;
    std::vector<int> best;
    std::vector<Segment> last;
    Cover cover;
    Cover bestCover;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

PacketKind KindAt(std::size_t index) {
    return static_cast<PacketKind>(index);
}

// Whether it filled anything.
bool Fill(UnitIdentity& identity, const UnitIdentity& found) {
    bool filled = false;
    const auto fill = [&filled](std::string& value, const std::string& with) {
        if (value.empty() && !with.empty()) {
            value = with;
            filled = true;
        }
    };
    fill(identity.serialNumber, found.serialNumber);
    fill(identity.imsi, found.imsi);
    fill(identity.ccid, found.ccid);
    return filled;
}

// The best reading of bytes[start, n) as packets, with the identity fixed, into cover.
template <typename BoundOf>
void CoverFrom(const BoundOf& bound, std::string_view bytes, std::size_t start,
               const UnitIdentity& identity, bool allowOpenTail, Scratch& scratch, Cover& cover) {
    cover.valid = false;
    cover.packets = -1;
    cover.segments.clear();
    cover.openTail = false;
    const std::size_t n = bytes.size();
    std::vector<int>& best = scratch.best;
    std::vector<Segment>& last = scratch.last;
    best.assign(n + 1, -1);
    last.assign(n + 1, Segment{});
    best[start] = 0;
    int tailPackets = -1;
    std::size_t tailAt = 0;
    PacketTemplate::Scan& scan = scratch.scan;
    for (std::size_t p = start; p < n; ++p) {
        if (best[p] < 0) {
            continue;
        }
        for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
            const PacketTemplate& candidate = bound(k);
            if (candidate.Empty()) {
                continue;
            }
            candidate.ScanPrefix(bytes.substr(p), identity, scan, scratch.work);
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
    std::size_t end = 0;
    if (best[n] >= 0 && best[n] >= tailPackets) {
        cover.packets = best[n];
        end = n;
    } else if (tailPackets >= 0) {
        cover.packets = tailPackets;
        cover.openTail = true;
        end = tailAt;
    } else {
        return;
    }
    cover.valid = true;
    for (std::size_t q = end; q > start; q = last[q].start) {
        cover.segments.push_back(last[q]);
    }
    std::reverse(cover.segments.begin(), cover.segments.end());
}

}  // namespace

PacketSplitter::PacketSplitter(const UnitTemplates& templates) : m_templates(templates) {}

void PacketSplitter::Rebind() {
    for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
        const PacketTemplate& plain = m_templates.byKind[k];
        m_bound[k] = plain.Binds(m_identity) ? plain.Bind(m_identity) : PacketTemplate{};
    }
}

const PacketTemplate& PacketSplitter::Bound(std::size_t kind) const {
    return m_bound[kind].Empty() ? m_templates.byKind[kind] : m_bound[kind];
}

std::vector<Packet> PacketSplitter::Feed(std::string_view bytes) {
    std::vector<Packet> packets;
    Feed(bytes, packets);
    return packets;
}

std::vector<Packet> PacketSplitter::Flush(Quiet quiet) {
    std::vector<Packet> packets;
    Flush(quiet, packets);
    return packets;
}

void PacketSplitter::Feed(std::string_view bytes, std::vector<Packet>& packets) {
    while (!bytes.empty()) {
        const std::size_t step = std::min(bytes.size(), kFeedStep);
        m_buffer.append(bytes.substr(0, step));
        bytes.remove_prefix(step);
        Split(Quiet::No, packets);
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
}

void PacketSplitter::Flush(Quiet quiet, std::vector<Packet>& packets) {
    if (!m_buffer.empty()) {
        Split(quiet, packets);
    }
}

void PacketSplitter::Split(Quiet quiet, std::vector<Packet>& packets) {
    Scratch& scratch = ThreadScratch();
    const std::string_view bytes = m_buffer;
    const std::size_t n = bytes.size();
    const bool allowOpenTail = quiet != Quiet::Patience;
    const auto bound = [this](std::size_t k) -> const PacketTemplate& { return Bound(k); };

    // The first packet may name the unit, which then binds the rest.
    Cover& best = scratch.bestCover;
    best.valid = false;
    best.packets = -1;
    best.segments.clear();
    best.openTail = false;
    std::size_t bestFirst = 0;
    const auto consider = [&](Cover& cover, std::size_t firstLength) {
        if (!cover.valid) {
            return;
        }
        const bool better = !best.valid || cover.packets > best.packets ||
                            (cover.packets == best.packets && best.openTail && !cover.openTail) ||
                            (cover.packets == best.packets && best.openTail == cover.openTail &&
                             firstLength > bestFirst);
        if (better) {
            std::swap(best, cover);  // both keep their memory for the next reading
            bestFirst = firstLength;
        }
    };
    Cover& cover = scratch.cover;
    PacketTemplate::Scan& scan = scratch.firstScan;
    for (std::size_t k = 0; k < PACKET_KIND_TEMPLATES; ++k) {
        const PacketTemplate& candidate = Bound(k);
        if (candidate.Empty()) {
            continue;
        }
        candidate.ScanPrefix(bytes, m_identity, scan, scratch.work);
        if (allowOpenTail && scan.open) {
            cover.valid = true;
            cover.packets = 0;
            cover.segments.clear();
            cover.openTail = true;
            consider(cover, 0);
        }
        std::size_t tried = 0;
        for (auto length = scan.complete.rbegin();
             length != scan.complete.rend() && tried < kFirstCandidates; ++length, ++tried) {
            if (*length == 0) {
                continue;
            }
            if (!candidate.Match(bytes.substr(0, *length), m_identity, scratch.named,
                                 scratch.work)) {
                continue;
            }
            CoverFrom(bound, bytes, *length, scratch.named, allowOpenTail, scratch, cover);
            if (!cover.valid) {
                continue;
            }
            cover.packets += 1;
            cover.segments.insert(cover.segments.begin(),
                                  Segment{0, *length, KindAt(k), scan.open && *length == n});
            consider(cover, *length);
        }
    }

    std::size_t consumed = 0;
    const auto emit = [&](PacketKind kind, std::size_t start, std::size_t length) {
        Packet& packet = packets.emplace_back();
        packet.kind = kind;
        packet.bytes.assign(bytes.substr(start, length));
        if (kind != PacketKind::Unknown) {
            const auto k = static_cast<std::size_t>(kind);
            if (Bound(k).Match(packet.bytes, m_identity, scratch.found, scratch.work)) {
                packet.identity = scratch.found;
                if (Fill(m_identity, scratch.found)) {
                    Rebind();
                }
                m_named = m_named || kind == PacketKind::Boot;
            }
        }
        if (packet.identity.serialNumber.empty() && packet.identity.imsi.empty() &&
            packet.identity.ccid.empty()) {
            packet.identity = m_identity;
        }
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
                const PacketTemplate& candidate = Bound(k);
                if (candidate.Empty()) {
                    continue;
                }
                candidate.ScanPrefix(bytes.substr(p), m_identity, scan, scratch.work);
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
}
