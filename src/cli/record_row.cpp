#include "cli/record_row.h"

#include "escape/shown_text.h"
#include "platform/utf8_text.h"

namespace {

// The serial number has a column of its own.
bool IsSerialNumber(const CSettingItem& item) {
    return std::string_view(item.key) == "sn";
}

// The access-point password: an audit trail shared by a workshop must not hand it out. The
// record says whether one was written, not what it is.
bool IsSecret(const CSettingItem& item) {
    return std::string_view(item.key) == "pass";
}

}  // namespace

std::string RecordHeader(const SettingCatalogue& items) {
    std::string header = "time,port,serial_number,result,exit_code,save_sent,changed,message";
    for (const auto& item : items) {
        if (!IsSerialNumber(*item)) {
            header += ",";
            header += item->key;
        }
    }
    return header + "\r\n";
}

std::string RecordRow(const SettingCatalogue& items, const UnitResult& result) {
    std::string changed;
    for (const std::size_t item : result.changed) {
        changed += (changed.empty() ? "" : " ") + std::string(items[item]->key);
    }
    std::string row =
        CsvField(result.finishedAt) + "," + CsvField(result.port) + "," +
        CsvField(Utf16ToUtf8(ShownText(result.serialNumber))) + "," + CsvField(result.result) +
        "," + std::to_string(static_cast<int>(result.code)) + "," +
        (result.saveWritten ? "yes" : "no") + "," +
        CsvField(result.saveWritten ? changed : std::string()) + "," + CsvField(result.message);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (IsSerialNumber(*items[i])) {
            continue;
        }
        row += ",";
        if (result.saveWritten && i < result.sent.size()) {
            const bool hidden = IsSecret(*items[i]) && !result.sent[i].empty();
            row += hidden ? std::string("(set)") : CsvField(Utf16ToUtf8(result.sent[i]));
        }
    }
    return row + "\r\n";
}
