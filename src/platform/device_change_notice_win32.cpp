#include <windows.h>

#include <dbt.h>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QWidget>

#include <utility>

#include "platform/device_change_notice.h"

namespace {

// GUID_DEVINTERFACE_COMPORT, spelled out so that no header has to instantiate it.
constexpr GUID COM_PORT_INTERFACE = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool IsPortArrivalOrRemoval(WPARAM event, LPARAM data) {
    if (event == DBT_DEVNODES_CHANGED) {
        // Sent for every device without saying which; the list is read again, and stays the
        // same when no port came or went.
        return true;
    }
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || data == 0) {
        return false;
    }
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    return header->dbch_devicetype == DBT_DEVTYP_PORT ||
           header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE;
}

class DeviceChangeFilter final : public DeviceChangeNotice, public QAbstractNativeEventFilter {
public:
    DeviceChangeFilter(QWidget* window, std::function<void()> onChange)
        : m_onChange(std::move(onChange)) {
        if (window != nullptr) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = COM_PORT_INTERFACE;
            // Without the registration the broadcasts of port arrivals still come.
            m_registration = ::RegisterDeviceNotificationW(
                reinterpret_cast<HANDLE>(window->winId()), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    ~DeviceChangeFilter() override {
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->removeNativeEventFilter(this);
        }
        if (m_registration != nullptr) {
            ::UnregisterDeviceNotification(m_registration);
        }
    }

    DeviceChangeFilter(const DeviceChangeFilter&) = delete;
    DeviceChangeFilter& operator=(const DeviceChangeFilter&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "windows_generic_MSG") {
            return false;
        }
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_DEVICECHANGE && IsPortArrivalOrRemoval(msg->wParam, msg->lParam)) {
            m_onChange();
        }
        // Every window goes on to answer the message as it would have.
        return false;
    }

private:
    std::function<void()> m_onChange;
    HDEVNOTIFY m_registration = nullptr;
};

}  // namespace

std::unique_ptr<DeviceChangeNotice> WatchDeviceChanges(QWidget* window,
                                                       std::function<void()> onChange) {
    return std::make_unique<DeviceChangeFilter>(window, std::move(onChange));
}
