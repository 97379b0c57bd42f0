/*
 * Drops the callback uncalled, so callers must accept a null notice.
 */
#include "platform/device_change_notice.h"

std::unique_ptr<DeviceChangeNotice> WatchDeviceChanges(QWidget*, std::function<void()>) {
    return nullptr;
}
