#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>

// Runs the event loop until the condition holds or timeoutMs is up, looking at it every
// sliceMs. False on time-out.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs, int sliceMs = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(sliceMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs the event loop for ms milliseconds.
inline void Idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}
