#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

// Who gets a place in the listener's table. A connection is unproven until it has shown that
// it is a unit (its start-up packet, or a packet that matches a template when no start-up
// packet is expected); a full table of unproven connections must never keep a unit out, so
// one of them makes room for a newcomer before anyone is refused. With no template to match,
// a peer that speaks is taken as a unit on trust: it keeps its place only while it is heard
// from, so a few peers that said a word once cannot hold the last places.
class Admission {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    explicit Admission(std::size_t limit) : m_limit(limit) {}

    struct Verdict {
        bool admitted = false;
        std::optional<Id> evicted;  // the connection that made room, already gone here
    };
    // Ids grow with time. When the table is full, the connection heard from longest ago among
    // the unproven and those taken on trust makes room (an unproven one is heard from only
    // when it arrives: the oldest has had the longest to say what it is).
    [[nodiscard]] Verdict Arrive(Id id, Clock::time_point now);
    void Prove(Id id);
    // A peer taken as a unit for want of a template, heard from now; again at each packet.
    void Trust(Id id, Clock::time_point now);
    void Leave(Id id);
    void Clear();

    // Proven, or taken on trust: shown as a unit.
    [[nodiscard]] bool Proven(Id id) const;
    // Unproven connections that arrived at or before the moment, oldest first.
    [[nodiscard]] std::vector<Id> UnprovenSince(Clock::time_point arrivedBy) const;
    [[nodiscard]] std::size_t Size() const { return m_proven.size() + m_open.size(); }

private:
    struct Open {
        Clock::time_point arrived;
        Clock::time_point heard;
        bool trusted = false;
    };
    std::size_t m_limit;
    std::set<Id> m_proven;
    std::map<Id, Open> m_open;                           // unproven or trusted, by arrival
    std::set<std::pair<Clock::time_point, Id>> m_quiet;  // the same, heard from longest ago first
};
