#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

// Who gets a place in the listener's table. A connection is unproven until it has shown that
// it is a unit (its start-up packet, or a packet that matches a template when no start-up
// packet is expected); a full table of unproven connections must never keep a unit out, so
// the oldest of them makes room for a newcomer before anyone is refused.
class Admission {
public:
    using Clock = std::chrono::steady_clock;
    using Id = std::uint64_t;

    explicit Admission(std::size_t limit) : m_limit(limit) {}

    struct Verdict {
        bool admitted = false;
        std::optional<Id> evicted;  // the unproven connection that made room, already gone here
    };
    // Ids grow with time: the oldest unproven connection has the smallest.
    [[nodiscard]] Verdict Arrive(Id id, Clock::time_point now);
    void Prove(Id id);
    void Leave(Id id);
    void Clear();

    [[nodiscard]] bool Proven(Id id) const { return m_proven.count(id) > 0; }
    // Unproven connections that arrived at or before the moment, oldest first.
    [[nodiscard]] std::vector<Id> UnprovenSince(Clock::time_point arrivedBy) const;
    [[nodiscard]] std::size_t Size() const { return m_proven.size() + m_unproven.size(); }

private:
    std::size_t m_limit;
    std::set<Id> m_proven;
    std::map<Id, Clock::time_point> m_unproven;  // by arrival
};
