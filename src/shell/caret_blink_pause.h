#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Stops the text carets of the application from blinking once nothing has happened for a
// while, and lets them blink again at the next key, click, focus change or log line. The caret
// stays drawn, where it was; only the blinking stops. A blinking caret repaints twice a second
// for as long as the window is open, which is most of the cost of a window that waits on a
// unit.
class CaretBlinkPause : public QObject {
    Q_OBJECT
public:
    explicit CaretBlinkPause(int idleMs, QObject* parent = nullptr);
    ~CaretBlinkPause() override;
    CaretBlinkPause(const CaretBlinkPause&) = delete;
    CaretBlinkPause& operator=(const CaretBlinkPause&) = delete;

    // Something happened that the user may look at: the carets blink again for idleMs.
    void Wake();
    void SetIdleMs(int idleMs);
    [[nodiscard]] bool IsPaused() const { return m_paused; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Pause();

    // Started at the first wake and not restarted by the ones after it: a stream of log lines
    // wakes hundreds of times a second. When it fires, it waits on for what is left since the
    // last wake.
    QTimer m_idle;
    int m_idleMs = 0;
    QElapsedTimer m_sinceWake;
    bool m_paused = false;
};
