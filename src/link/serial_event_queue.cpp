#include "link/serial_event_queue.h"

#include <optional>
#include <utility>

#include "link/serial_event.h"

bool PacketMayWait(const char* payload) {
    const JsonTree message = ParseDeviceText(payload);
    return message && JsonMemberInt(message.get(), "cmd") == CMD_TRACE;
}

SerialWake SerialEventQueue::Push(int code, char* text) {
    MallocText owned(text);
    // Decided before the lock, from the packet alone; the frame state is read under it.
    const bool trace = code == SERIAL_EVENT_PACKET && PacketMayWait(owned.get());
    const std::lock_guard lock(m_mutex);
    const bool mayWait = trace && !m_frameUnderWay;
    if (code == SERIAL_EVENT_PACKET) {
        m_frameUnderWay = false;
    } else if (code == SERIAL_EVENT_FRAME_ARRIVING) {
        // Read as the session reads it: a count of 0 ends the frame, a notice it cannot read
        // changes nothing.
        if (const std::optional<std::size_t> toCome = ReadFrameNotice(owned.get())) {
            m_frameUnderWay = *toCome != 0;
        }
    }
    // Stamped under the lock, so that stamps go in the queue's order (see TakeAll).
    m_events.push_back({code, std::move(owned), std::chrono::system_clock::now()});
    if (m_wakeAsked) {
        return SerialWake::None;
    }
    if (!mayWait) {
        m_wakeAsked = true;
        return SerialWake::Now;
    }
    if (m_frameRunning) {
        return SerialWake::None;
    }
    m_wakeAsked = true;
    m_frameRunning = true;
    return SerialWake::Frame;
}

std::deque<QueuedSerialEvent> SerialEventQueue::TakeAll(
    std::chrono::system_clock::time_point* takenAt) {
    const std::lock_guard lock(m_mutex);
    if (takenAt != nullptr) {
        *takenAt = std::chrono::system_clock::now();
    }
    m_wakeAsked = false;
    return std::exchange(m_events, {});
}

std::deque<QueuedSerialEvent> SerialEventQueue::TakeFrame(bool& frameEnded) {
    const std::lock_guard lock(m_mutex);
    m_wakeAsked = false;
    frameEnded = m_events.empty();
    if (frameEnded) {
        m_frameRunning = false;
    }
    return std::exchange(m_events, {});
}

void SerialEventQueue::Clear() {
    std::deque<QueuedSerialEvent> dropped;
    {
        const std::lock_guard lock(m_mutex);
        dropped.swap(m_events);
        m_wakeAsked = false;
        m_frameRunning = false;
        m_frameUnderWay = false;
    }
}
