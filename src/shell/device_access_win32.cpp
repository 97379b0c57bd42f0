#include "shell/device_access.h"

QString DevicePathOf(const QString& portName) {
    // Port names are not case-sensitive, and the device prefix names the same port.
    QString name = portName.toUpper();
    if (name.startsWith(QStringLiteral("\\\\.\\"))) {
        name.remove(0, 4);
    }
    return name;
}

QString PermissionAdvice(const QString& portName) {
    return QStringLiteral("没有权限打开串口 %1：请向本机管理员申请该设备的访问权限。")
        .arg(portName);
}
