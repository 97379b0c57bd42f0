#pragma once

// Marks an object handed from one thread to another through a library that the thread
// sanitizer cannot see into: Qt is built without instrumentation, so the lock inside its
// event queue is invisible and every posted event would look like a race. Nothing in other
// builds.

#if defined(__SANITIZE_THREAD__)
#define KORVAN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVAN_TSAN 1
#endif
#endif

#ifdef KORVAN_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// The sending thread, after the object is complete and before it is handed over.
inline void AnnounceHandOff([[maybe_unused]] const void* object) {
#ifdef KORVAN_TSAN
    __tsan_release(const_cast<void*>(object));
#endif
}

// The receiving thread, before it looks at the object.
inline void AcceptHandOff([[maybe_unused]] const void* object) {
#ifdef KORVAN_TSAN
    __tsan_acquire(const_cast<void*>(object));
#endif
}
