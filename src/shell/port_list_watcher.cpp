#include "shell/port_list_watcher.h"

#include <QFile>
#include <QSocketNotifier>
#include <QWidget>

#include "platform/device_change_notice.h"
#include "platform/port_watch.h"

PortListWatcher::PortListWatcher(QWidget* window, const QString& watchedFolder)
    : QObject(window),
      m_watch(watchedFolder.isEmpty()
                  ? std::make_unique<PortWatch>()
                  : std::make_unique<PortWatch>(QFile::encodeName(watchedFolder).toStdString())) {
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(SETTLE_MS);
    connect(&m_settleTimer, &QTimer::timeout, this, &PortListWatcher::OnSettled);

    if (m_watch->Descriptor() >= 0) {
        m_notifier = new QSocketNotifier(m_watch->Descriptor(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] {
            if (m_watch->TakeChanges()) {
                OnNotice();
            }
            if (!m_watch->IsWatching()) {
                // The folder has gone: nothing will come again.
                m_notifier->setEnabled(false);
            }
        });
    }
    m_deviceNotice = WatchDeviceChanges(window, [this] { OnNotice(); });
}

PortListWatcher::~PortListWatcher() {
    // The notifier goes before the descriptor it watches.
    delete m_notifier;
    m_notifier = nullptr;
}

bool PortListWatcher::IsWatching() const {
    return m_deviceNotice != nullptr || m_watch->IsWatching();
}

QString PortListWatcher::ErrorText() const {
    return IsWatching() ? QString() : QString::fromLocal8Bit(m_watch->ErrorText());
}

void PortListWatcher::SetHeld(bool held) {
    m_held = held;
    if (!held && m_heldChange) {
        m_heldChange = false;
        OnNotice();
    }
}

void PortListWatcher::OnNotice() {
    if (m_held) {
        m_heldChange = true;
        return;
    }
    // The first notice starts the settling time; later ones fall into it, so a steady stream
    // of notices still gives a portsChanged every SETTLE_MS.
    if (!m_settleTimer.isActive()) {
        m_settleTimer.start();
    }
}

void PortListWatcher::OnSettled() {
    if (m_held) {
        m_heldChange = true;
        return;
    }
    emit portsChanged();
}
