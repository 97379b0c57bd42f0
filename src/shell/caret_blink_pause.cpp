#include "shell/caret_blink_pause.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

#include "platform/thread_handoff.h"

namespace {

// The desktop's flash time, read before any pause set it to 0.
int DesktopFlashTime() {
    static const int flashTime = QGuiApplication::styleHints()->cursorFlashTime();
    return flashTime;
}

}  // namespace

CaretBlinkPause::CaretBlinkPause(int idleMs, QObject* parent) : QObject(parent) {
    (void)DesktopFlashTime();
    m_idle.setSingleShot(true);
    m_idleMs = idleMs;
    connect(&m_idle, &QTimer::timeout, this, &CaretBlinkPause::Pause);
    QCoreApplication::instance()->installEventFilter(this);
    Wake();
}

CaretBlinkPause::~CaretBlinkPause() {
    if (m_paused) {
        QGuiApplication::styleHints()->setCursorFlashTime(DesktopFlashTime());
    }
}

void CaretBlinkPause::Wake() {
    if (m_paused) {
        m_paused = false;
        // Text controls restart their blink when the flash time changes.
        QGuiApplication::styleHints()->setCursorFlashTime(DesktopFlashTime());
    }
    m_sinceWake.start();
    if (!m_idle.isActive()) {
        m_idle.start(m_idleMs);
    }
}

void CaretBlinkPause::SetIdleMs(int idleMs) {
    m_idleMs = idleMs;
    m_idle.stop();
    Wake();
}

void CaretBlinkPause::Pause() {
    const qint64 left = m_idleMs - m_sinceWake.elapsed();
    if (left > 0) {
        m_idle.start(int(left));  // woken meanwhile
        return;
    }
    if (DesktopFlashTime() > 0) {
        m_paused = true;
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    }
}

bool CaretBlinkPause::eventFilter(QObject* watched, QEvent* event) {
    // An application filter sees the reader thread's posted events before the window does.
    AcceptHandOff(event);
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
        case QEvent::FocusIn:
        case QEvent::InputMethod:
            Wake();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
