#pragma once

#include <string>

#include "link/parameter_file.h"
#include "platform/serial_device.h"
#include "settings/catalogue.h"

// The command line's own texts are English: it runs on servers and in scripts, where the
// window's Chinese log lines would be read by people who configure the batch, not the unit.
// Each message names the port or file and says what to do.

// Why the line's texts cannot be converted (on this system, and what to install; or, mid-way,
// that a conversion failed).
[[nodiscard]] std::string CodePageMessage();
[[nodiscard]] std::string OpenFailureMessage(SerialOpenError error, const std::string& port);
[[nodiscard]] std::string PortLostMessage(SerialLossReason reason, const std::string& port);
[[nodiscard]] std::string ParameterFileMessage(const SettingCatalogue& items,
                                               const ParameterFileError& error,
                                               const std::string& path);
