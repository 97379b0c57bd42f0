/*
 * Turns one received payload into the kind and the text line that the monitor shows. The payload
 * is parsed as JSON and its cmd member selects the case; a command without a case keeps the
 * default kind and is described by its length in bytes alone. Trace text and serial numbers pass
 * through ShownText before they enter the result.
 */
#include "cli/monitor_text.h"

#include <cstring>

#include "escape/shown_text.h"
#include "link/device_messages.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

std::string Utf8OfAnsi(const std::string& bytes) {
    return Utf16ToUtf8(LoggedAnsiText(bytes, bytes.size() + 1));
}

}  // namespace

MonitorFrameText MonitorFrameLine(const char* payload) {
    MonitorFrameText line;
    const JsonTree message = ParseDeviceText(payload);
    const int command = message ? JsonMemberInt(message.get(), "cmd") : 0;
    switch (command) {
        case CMD_TRACE:
            line.kind = "trace";
            line.text = Utf16ToUtf8(ShownText(TraceText(message.get())));
            return line;
        case CMD_REPORT:
            line.kind = "report";
            for (const cJSON* member = message->child; member != nullptr; member = member->next) {
                // Adds 1 for each member other than cmd, so the serial number counts as a value:
                // cmd, sn and one setting give 2.
                line.values += member->string != nullptr && std::strcmp(member->string, "cmd") != 0;
            }
            line.serialNumber = ShownText(Utf8OfAnsi(JsonMemberString(message.get(), "sn")));
            line.text = "report: serial number " + line.serialNumber + ", " +
                        std::to_string(line.values) + " values";
            return line;
        case CMD_SAVE:
            line.kind = "ack";
            line.text = "save acknowledged: the unit restarts";
            return line;
        default:
            break;
    }
    const std::size_t size = payload != nullptr ? std::strlen(payload) : 0;
    line.text = "frame not understood (" + std::to_string(size) + " bytes)";
    return line;
}
