#pragma once

#include <QEvent>

#include <cstdlib>
#include <utility>

#include "link/serial_event.h"

// WM_SERIAL_EVENT as a Qt event: the code and the payload copy that travels with it. An event
// that is never handled (its window is gone) frees the payload when Qt deletes it.
class CSerialEvent final : public QEvent {
public:
    static constexpr QEvent::Type TYPE = static_cast<QEvent::Type>(WM_SERIAL_EVENT);

    CSerialEvent(int code, char* text) : QEvent(TYPE), m_code(code), m_text(text) {}
    ~CSerialEvent() override { std::free(m_text); }
    CSerialEvent(const CSerialEvent&) = delete;
    CSerialEvent& operator=(const CSerialEvent&) = delete;

    [[nodiscard]] int code() const { return m_code; }
    // Hands the payload to the receiver, who frees it.
    [[nodiscard]] char* takeText() { return std::exchange(m_text, nullptr); }

private:
    int m_code;
    char* m_text;
};
