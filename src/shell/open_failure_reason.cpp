/*
 * Picks the user's sentence for a failed open from the error kind; a case that breaks out of the
 * switch ends in the general sentence below it.
 */
#include "shell/device_access.h"

QString OpenFailureReason(SerialOpenError error, const QString& portName) {
    switch (error) {
        case SerialOpenError::NoSuchDevice:
            // An empty name would leave a gap at %1, so it gets a sentence without one.
            if (portName.isEmpty()) {
                // The port list is read once, at start-up.
                return QStringLiteral("没有可用的串口：请连接设备后重新启动 Korvan。");
            }
            return QStringLiteral("找不到串口 %1：请检查设备是否已连接、串口名是否正确。")
                .arg(portName);
        case SerialOpenError::Busy:
            return QStringLiteral("串口 %1 正被其他程序占用：请关闭占用它的程序后再连接。")
                .arg(portName);
        case SerialOpenError::PermissionDenied:
            return PermissionAdvice(portName);
        case SerialOpenError::NotSerialDevice:
            return QStringLiteral("%1 不是串口设备：请选择其他串口。").arg(portName);
        // None shares the general sentence, so the caller gets text for it too.
        case SerialOpenError::None:
        case SerialOpenError::Other:
            break;
    }
    return QStringLiteral("无法打开串口 %1：请检查设备连接后重试。").arg(portName);
}
