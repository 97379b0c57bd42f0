#pragma once

#include <functional>
#include <memory>

class QWidget;

// Tells the window of serial ports arriving and going for as long as it lives.
class DeviceChangeNotice {
public:
    virtual ~DeviceChangeNotice() = default;
};

// Windows: runs onChange on the GUI thread whenever the device-change notification
// (WM_DEVICECHANGE) tells of a serial port arriving or going, or of devices changing at all;
// window, when given, is also registered for the COM-port device interface, which adapters
// whose drivers broadcast nothing still announce. Elsewhere returns null: the port watch's
// descriptor tells instead.
[[nodiscard]] std::unique_ptr<DeviceChangeNotice> WatchDeviceChanges(
    QWidget* window, std::function<void()> onChange);
