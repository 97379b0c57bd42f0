#pragma once

#include <string>
#include <string_view>

#include "cli/unit_run.h"
#include "escape/csv_field.h"
#include "settings/catalogue.h"

// The audit trail of a batch: one CSV row per unit (RFC 4180, UTF-8), with a header row
// naming the columns: time, port, serial_number, result, exit_code, save_sent, changed,
// message, then every parameter the save carried under its key (empty when no save was
// sent).
[[nodiscard]] std::string RecordHeader(const SettingCatalogue& items);
[[nodiscard]] std::string RecordRow(const SettingCatalogue& items, const UnitResult& result);
