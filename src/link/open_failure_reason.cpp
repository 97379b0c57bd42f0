/*
 * Words the reason a serial port failed to open, or was lost once open, as a line for the user: a
 * message template and the arguments for its numbered places. Both functions are stateless
 * switches, and a reason without wording of its own breaks out to the general line at the end.
 */
#include "link/open_failure_reason.h"

#include "platform/device_access.h"

SessionLine OpenFailureReason(SerialOpenError error, const std::u16string& portName) {
    switch (error) {
        case SerialOpenError::NoSuchDevice:
            if (portName.empty()) {
                // The port list follows the hardware: a plugged adapter shows up by itself.
                return {"没有可用的串口：请连接设备，待串口出现在列表中后再连接。", {}};
            }
            return {"找不到串口 %1：请检查设备是否已连接、串口名是否正确。", {portName}};
        case SerialOpenError::Busy:
            return {"串口 %1 正被其他程序占用：请关闭占用它的程序后再连接。", {portName}};
        case SerialOpenError::PermissionDenied: {
            const std::u16string group = DeviceGroupOf(portName);
            if (group.empty()) {
                // A system without device groups: access is the administrator's to give.
                return {"没有权限打开串口 %1：请向本机管理员申请该设备的访问权限。", {portName}};
            }
            // The group is passed once but %2 stands twice in the template, so the explanation and
            // the command name the same group.
            return {
                "没有权限打开串口 %1：当前用户不在该设备所属的 %2 组中。"
                "请运行 sudo usermod -aG %2 $USER，然后注销并重新登录。",
                {portName, group}};
        }
        case SerialOpenError::NotSerialDevice:
            return {"%1 不是串口设备：请选择其他串口。", {portName}};
        case SerialOpenError::None:
        case SerialOpenError::Other:
            break;
    }
    return {"无法打开串口 %1：请检查设备连接后重试。", {portName}};
}

SessionLine PortLostLine(SerialLossReason reason, const std::u16string& portName) {
    switch (reason) {
        case SerialLossReason::WriteStalled:
            return {
                "串口已断开！串口 %1 的数据发不出去（写入超时）：请检查串口线和设备电源，"
                "然后重新连接。",
                {portName}};
        case SerialLossReason::Failed:
            return {"串口已断开！串口 %1 读写出错：请检查串口线和设备电源，然后重新连接。",
                    {portName}};
        // None is worded as an unplugged port, so each reason yields a line.
        case SerialLossReason::None:
        case SerialLossReason::Unplugged:
            break;
    }
    return {"串口已断开！串口 %1 已被拔出或设备已断电：请重新插好后按“连接设备”。", {portName}};
}
