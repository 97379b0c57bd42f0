#include "platform/readiness_set.h"

// No set of the system's own here: the caller reads each socket with the loop's own reads.
struct ReadinessSet::Impl {};

ReadinessSet::ReadinessSet(asio::io_context&) {}

ReadinessSet::~ReadinessSet() = default;

bool ReadinessSet::Available() const {
    return false;
}

bool ReadinessSet::Add(std::uintptr_t, Key) {
    return false;
}

void ReadinessSet::Remove(std::uintptr_t) {}

void ReadinessSet::Watch(std::function<void(std::span<const Key>)>) {}

void ReadinessSet::Cancel() {}
