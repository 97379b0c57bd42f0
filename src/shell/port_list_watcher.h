#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class DeviceChangeNotice;
class PortWatch;
class QSocketNotifier;
class QWidget;

// Tells the window, with portsChanged, that serial ports may have appeared or gone, so that it
// enumerates them again. Linux: the port watch's descriptor in the event loop; Windows: the
// device-change notification. Notices come in bursts (a node, then its permissions and links;
// several messages per device), so they settle for SETTLE_MS before one portsChanged goes out.
class PortListWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int SETTLE_MS = 300;

    // Watches the system's device folder, or watchedFolder when it is given (tests). window
    // receives the Windows notification and becomes the parent; it may be null.
    explicit PortListWatcher(QWidget* window, const QString& watchedFolder = {});
    ~PortListWatcher() override;

    // False when no notice can come (the folder could not be watched); ErrorText says why.
    [[nodiscard]] bool IsWatching() const;
    [[nodiscard]] QString ErrorText() const;

    // While held (an exchange runs) portsChanged waits; on release it goes out once, after the
    // settling time, when anything was noticed in between.
    void SetHeld(bool held);
    [[nodiscard]] bool IsHeld() const { return m_held; }
    // A change was noticed while held and waits for the release.
    [[nodiscard]] bool HasHeldChange() const { return m_heldChange; }

signals:
    void portsChanged();

private:
    void OnNotice();
    void OnSettled();

    std::unique_ptr<PortWatch> m_watch;
    QSocketNotifier* m_notifier = nullptr;
    std::unique_ptr<DeviceChangeNotice> m_deviceNotice;
    QTimer m_settleTimer;
    bool m_held = false;
    bool m_heldChange = false;
};
