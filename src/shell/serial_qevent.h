#pragma once

#include <QEvent>

#include "link/serial_event.h"
#include "link/serial_event_queue.h"

// A wake from the reader thread: the events themselves wait in the window's SerialEventQueue,
// which said that this wake was needed and of which kind.
class CSerialEvent final : public QEvent {
public:
    static constexpr QEvent::Type TYPE = static_cast<QEvent::Type>(WM_SERIAL_EVENT);

    explicit CSerialEvent(SerialWake wake) : QEvent(TYPE), m_wake(wake) {}

    [[nodiscard]] SerialWake wake() const { return m_wake; }

private:
    SerialWake m_wake;
};
