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
    m_idle.setInterval(idleMs);
    connect(&m_idle, &QTimer::timeout, this, &CaretBlinkPause::Pause);
    QCoreApplication::instance()->installEventFilter(this);
    m_idle.start();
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
    m_idle.start();
}

void CaretBlinkPause::SetIdleMs(int idleMs) {
    m_idle.setInterval(idleMs);
    Wake();
}

void CaretBlinkPause::Pause() {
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
