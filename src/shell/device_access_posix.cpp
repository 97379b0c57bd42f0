/*
 * Builds the advice for a port the user may not open by looking up the group that owns its device
 * node. A bare port name becomes a path, and the advice falls back to dialout when no usable group
 * is found.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

#include <vector>

#include "shell/device_access.h"

namespace {

// The group that owns the device node, or "" when it cannot be told.
QString DeviceGroup(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return {};
    }
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when it has no limit to report, hence the 4096.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
    struct group entry {};
    struct group* found = nullptr;
    // A missing entry returns 0 with found left null. Group 0 counts as unknown, so nobody is told
    // to join it.
    if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || info.st_gid == 0) {
        return {};
    }
    return QString::fromLocal8Bit(found->gr_name);
}

}  // namespace

QString DevicePathOf(const QString& portName) {
    // "ttyUSB0" becomes "/dev/ttyUSB0"; a name with a slash is already a path.
    if (portName.isEmpty() || portName.contains(QLatin1Char('/'))) {
        return portName;
    }
    return QStringLiteral("/dev/") + portName;
}

QString PermissionAdvice(const QString& portName) {
    const QString group = DeviceGroup(DevicePathOf(portName));
    if (group.isEmpty()) {
        // Serial adapters are usually given to the dialout group.
        return QStringLiteral(
                   "没有权限打开串口 %1：当前用户无权访问该设备。串口通常属于 dialout 组，"
                   "请运行 sudo usermod -aG dialout $USER，然后注销并重新登录。")
            .arg(portName);
    }
    return QStringLiteral(
               "没有权限打开串口 %1：当前用户不在该设备所属的 %2 组中。"
               "请运行 sudo usermod -aG %2 $USER，然后注销并重新登录。")
        .arg(portName, group);
}
