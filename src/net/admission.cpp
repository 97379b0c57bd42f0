#include "net/admission.h"

Admission::Verdict Admission::Arrive(Id id, Clock::time_point now) {
    Verdict verdict;
    if (Size() >= m_limit) {
        if (m_unproven.empty()) {
            return verdict;
        }
        // The oldest has had the longest to say what it is; a unit says it at once.
        verdict.evicted = m_unproven.begin()->first;
        m_unproven.erase(m_unproven.begin());
    }
    m_unproven.emplace(id, now);
    verdict.admitted = true;
    return verdict;
}

void Admission::Prove(Id id) {
    if (m_unproven.erase(id) > 0) {
        m_proven.insert(id);
    }
}

void Admission::Leave(Id id) {
    m_unproven.erase(id);
    m_proven.erase(id);
}

void Admission::Clear() {
    m_unproven.clear();
    m_proven.clear();
}

std::vector<Admission::Id> Admission::UnprovenSince(Clock::time_point arrivedBy) const {
    std::vector<Id> ids;
    for (const auto& [id, at] : m_unproven) {
        if (at > arrivedBy) {
            break;  // ids follow arrival, so the rest came later
        }
        ids.push_back(id);
    }
    return ids;
}
