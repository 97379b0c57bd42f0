#pragma once

#include <QString>

#include "platform/serial_device.h"

// The path the serial layer opens for a port name, for comparing names that may be written
// differently (a bare name and its full path).
[[nodiscard]] QString DevicePathOf(const QString& portName);

// What to do when the user may not open the port, naming who may and how to become one.
[[nodiscard]] QString PermissionAdvice(const QString& portName);

// The log line after "串口打开失败！": why the port did not open and what to do about it.
[[nodiscard]] QString OpenFailureReason(SerialOpenError error, const QString& portName);
