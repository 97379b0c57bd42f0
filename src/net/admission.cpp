/*
 * An admitted id is either in m_proven or in m_open, and each m_open entry has a twin in m_quiet
 * under its heard time. Arrive adds the pair, Trust re-dates it, Prove trades it for an entry in
 * m_proven, and Leave and Clear drop whichever there is.
 */
#include "net/admission.h"

#include <algorithm>

Admission::Verdict Admission::Arrive(Id id, Clock::time_point now) {
    Verdict verdict;
    if (Size() >= m_limit) {
        if (m_quiet.empty()) {
            return verdict;
        }
        // m_quiet sorts by time, then id, so its first entry has been silent longest. Proven ids
        // are not in it and cannot be evicted.
        verdict.evicted = m_quiet.begin()->second;
        m_open.erase(verdict.evicted.value());
        m_quiet.erase(m_quiet.begin());
    }
    m_open.emplace(id, Open{now, now, false});
    m_quiet.emplace(now, id);
    verdict.admitted = true;
    return verdict;
}

void Admission::Prove(Id id) {
    const auto found = m_open.find(id);
    if (found != m_open.end()) {
        m_quiet.erase({found->second.heard, id});
        m_open.erase(found);
        m_proven.insert(id);
    }
}

void Admission::Trust(Id id, Clock::time_point now) {
    const auto found = m_open.find(id);
    if (found == m_open.end()) {
        return;  // proven, or gone
    }
    // The key is built from the stored heard time, so the old entry must go before that time
    // changes.
    m_quiet.erase({found->second.heard, id});
    found->second.heard = std::max(found->second.heard, now);
    found->second.trusted = true;
    m_quiet.emplace(found->second.heard, id);
}

void Admission::Leave(Id id) {
    const auto found = m_open.find(id);
    if (found != m_open.end()) {
        m_quiet.erase({found->second.heard, id});
        m_open.erase(found);
    }
    m_proven.erase(id);
}

void Admission::Clear() {
    m_open.clear();
    m_quiet.clear();
    m_proven.clear();
}

bool Admission::Proven(Id id) const {
    if (m_proven.count(id) > 0) {
        return true;
    }
    const auto found = m_open.find(id);
    return found != m_open.end() && found->second.trusted;
}

std::vector<Admission::Id> Admission::UnprovenSince(Clock::time_point arrivedBy) const {
    std::vector<Id> ids;
    for (const auto& [id, open] : m_open) {
        if (open.arrived > arrivedBy) {
            break;  // ids follow arrival, so the rest came later
        }
        if (!open.trusted) {
            ids.push_back(id);
        }
    }
    return ids;
}
