#include "platform/port_watch.h"

// Windows tells of ports arriving and going through the window's device-change notification
// (see device_change_notice_win32.cpp), so there is no folder to watch here.

PortWatch::PortWatch() {
    m_error = "device changes arrive as window messages";
}

PortWatch::PortWatch(const std::filesystem::path&) : PortWatch() {}

PortWatch::~PortWatch() = default;

bool PortWatch::TakeChanges() {
    return false;
}
