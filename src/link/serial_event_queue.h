#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include "link/device_messages.h"

// The reader's events on their way to a front end's thread, which wakes about once a frame for
// a stream of trace lines rather than once a line, and at once for anything else.

// Whether a packet is nothing but a trace line, which the exchange only logs and never waits
// for: such a packet may wait up to a frame on its way to the front end. Anything else (a report,
// an acknowledgement, text that is not a message) may not. The session's own reading decides the
// same way, so nothing it acts on is ever held back.
[[nodiscard]] bool PacketMayWait(const char* payload);

// One event as the reader posted it, with when it was queued (the stamp of the lines it logs).
struct QueuedSerialEvent {
    int code = 0;
    MallocText text;
    std::chrono::system_clock::time_point arrived;
};

// How the front end's thread must be woken after an event was queued.
enum class SerialWake {
    None,   // a wake is already on its way, or the frame in progress takes the event
    Now,    // post a wake at once; it takes everything queued (TakeAll)
    Frame,  // post a wake at once; it takes everything queued and starts a frame timer that
            // takes what came meanwhile each frame (TakeFrame) until a frame finds nothing
};

// Shared by the reader thread (Push) and the front end's thread (the rest). The events come
// out in the order they went in, always all of them: an event that may not wait takes every
// waiting one before it with it.
class SerialEventQueue {
public:
    // Reader thread. Takes text (malloc'd or null).
    [[nodiscard]] SerialWake Push(int code, char* text);
    // Front end's thread, for a posted wake: everything queued. takenAt, when given, is when:
    // after every event taken came and before any left came, so that a line the front end
    // stamps with it falls between theirs.
    [[nodiscard]] std::deque<QueuedSerialEvent> TakeAll(
        std::chrono::system_clock::time_point* takenAt = nullptr);
    // Front end's thread, each frame while its frame timer runs: everything queued. Once a frame
    // finds nothing, frameEnded is set (the front end stops its timer) and the next waiting
    // packet asks for a frame again.
    [[nodiscard]] std::deque<QueuedSerialEvent> TakeFrame(bool& frameEnded);
    // Drops everything queued, payloads freed (the front end closes); no frame runs after.
    void Clear();

private:
    std::mutex m_mutex;
    std::deque<QueuedSerialEvent> m_events;  // guarded by m_mutex, as are the flags below
    // A Now or Frame wake has been asked for and nothing has been taken since.
    bool m_wakeAsked = false;
    // The front end's frame timer runs (or its start has been asked for).
    bool m_frameRunning = false;
    // A frame is under way as the session will see it once it has every queued event: its
    // last frame notice counted bytes still to come and no packet followed. A trace line then
    // would end that frame for the session, so it may not wait.
    bool m_frameUnderWay = false;
};
