#pragma once

#include <string>

#include "link/configuration_session.h"
#include "platform/serial_device.h"

// The line after "串口打开失败！": why the port did not open and what to do about it.
[[nodiscard]] SessionLine OpenFailureReason(SerialOpenError error, const std::u16string& portName);

// The line that tells the user an open port was lost, with the cause.
[[nodiscard]] SessionLine PortLostLine(SerialLossReason reason, const std::u16string& portName);
