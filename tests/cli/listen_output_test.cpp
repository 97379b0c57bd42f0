/*
 * Holds the listener's JSON lines to the bytes the cJSON library would print for the same event. A
 * reference builder turns a ListenEvent into a cJSON tree and prints it unformatted; the test
 * compares that text with what AppendEventJson and EventJson produce. A small factory supplies
 * heartbeat events, which the test also reshapes into other kinds. Since the comparison is by
 * string equality, the order of members, the omission of empty ones, escaping and number format
 * all count.
 */
#include "cli/listen_output.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "escape/shown_text.h"
#include "platform/code_page.h"

namespace {

// The JSON line as the JSON library builds and prints it, member by member: the form the
// listener's lines had before they were written directly, which scripts read.
template <typename Number>
void ReferenceNumber(cJSON* object, const char* key, Number value) {
    // JSON has no NaN or infinity, so these become null; the compile-time branch keeps integers
    // away from isfinite.
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value)) {
            cJSON_AddNullToObject(object, key);
            return;
        }
    }
    // The longest texts are 24 characters for a double in shortest form and 20 for a 64-bit
    // integer. One byte is held back because to_chars writes no terminator and cJSON takes a C
    // string.
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text - 1, value);
    ASSERT_EQ(ec, std::errc());
    *end = '\0';
    // Added raw because cJSON keeps numbers as doubles, which cannot hold 18446744073709551615
    // exactly.
    cJSON_AddRawToObject(object, key, text);
}

std::string ReferenceJson(const ListenEvent& event, const std::string& isoTime, int setPeriod) {
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "time", isoTime.c_str());
    cJSON_AddStringToObject(object, "event", EventName(event.kind));
    if (event.connection != 0) {
        ReferenceNumber(object, "connection", event.connection);
    }
    // An empty value leaves its member out altogether. Raw values go to cJSON unchanged, while
    // identity fields first pass through ShownText with its limit of 256.
    const auto addText = [&](const char* key, const std::string& value, bool raw = false) {
        if (!value.empty()) {
            cJSON_AddStringToObject(
                object, key,
                raw ? value.c_str() : ShownText(value, {.keepUtf8 = false, .limit = 256}).c_str());
        }
    };
    addText("peer", event.peer, true);
    addText("serial_number", event.identity.serialNumber);
    addText("imsi", event.identity.imsi);
    addText("ccid", event.identity.ccid);
    addText("text", event.text, true);
    addText("packet", event.packet, true);
    cJSON_AddBoolToObject(object, "flag", event.flag);
    if (event.count > 0) {
        ReferenceNumber(object, "count", event.count);
    }
    // Only the three heartbeat kinds carry a period object, even when it has no samples yet.
    if (event.kind == ListenEventKind::Heartbeat || event.kind == ListenEventKind::HeartbeatOff ||
        event.kind == ListenEventKind::HeartbeatBack) {
        cJSON* period = cJSON_AddObjectToObject(object, "period");
        ReferenceNumber(period, "samples", event.period.samples);
        if (event.period.samples > 0) {
            // Rounded to thousandths: 59.9996 becomes 59999.6, then 60000, and prints as 60.
            ReferenceNumber(period, "mean", std::round(event.period.mean * 1000) / 1000);
            ReferenceNumber(period, "spread", std::round(event.period.spread * 1000) / 1000);
        }
        if (setPeriod > 0) {
            ReferenceNumber(period, "set", setPeriod);
        }
    }
    // The printed buffer belongs to the caller and is copied before it is freed; deleting the root
    // also frees the nested period.
    char* printed = cJSON_PrintUnformatted(object);
    std::string line = printed;
    std::free(printed);
    cJSON_Delete(object);
    return line;
}

ListenEvent Beat(std::size_t samples, double mean, double spread) {
    ListenEvent event;
    event.kind = ListenEventKind::Heartbeat;
    event.connection = 7;
    event.peer = "127.0.0.1:40122";
    event.identity.serialNumber = "BN000001";
    event.text = "heartbeat every 1.0 s ±0.00 (set: 1 s)";
    event.period = {samples, mean, spread};
    return event;
}

TEST(ListenOutput, TheJsonLineIsTheJsonLibrarysForEveryKindOfEvent) {
    ASSERT_TRUE(SetActiveCodePage("UTF-8"));
    // These cover no samples, rounding both ways, null for NaN and infinity, a very large exponent
    // and negative zero, which keeps its sign.
    std::vector<ListenEvent> events = {
        Beat(0, 0, 0),
        Beat(1, 1.0004999, 0),
        Beat(3, 0.0005, 0.0015),
        Beat(10, 59.9996, 123456.7895),
        Beat(2, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()),
        Beat(4, 1e300, -0.0),
    };
    ListenEvent registered = Beat(0, 0, 0);
    registered.kind = ListenEventKind::Registered;
    registered.peer = "[::1]:5000";
    registered.identity = {"KV\"2026\\", "460001234567890", "8986001234567890123F"};
    registered.text = "registered from ::1 with IMSI 460001234567890";
    registered.packet = "REGKV2026\\r\\n";
    events.push_back(registered);
    // What a unit chose, in every field that can hold it: controls, quotation marks,
    // backslashes, bytes above ASCII, a NUL (a C string ends there).
    ListenEvent hostile;
    hostile.kind = ListenEventKind::Unknown;
    hostile.connection = std::numeric_limits<std::uint64_t>::max();
    hostile.peer = "10.0.0.1:1";
    hostile.identity = {"\x1b[2J\x01\x7f\xe5\xa5\xbd\"\\", "\t\n\r", ""};
    hostile.text = "a\"b\\c\b\f\n\r\t\x01\x1f \x7f ±é";
    // The explicit length, 6 + 1 + 5 = 12, keeps the NUL and what follows it in the string.
    hostile.packet = std::string("before\0after", 12);
    hostile.flag = true;
    hostile.count = 1;
    events.push_back(hostile);
    ListenEvent held;  // one line for many connections: no connection, no peer
    held.kind = ListenEventKind::Refused;
    held.text = "refused: no file descriptor left (the system's limit on open files)";
    held.flag = true;
    held.count = 12345;
    events.push_back(held);
    ListenEvent off = Beat(5, 1.2, 0.05);
    off.kind = ListenEventKind::HeartbeatOff;
    off.identity.serialNumber = std::string(300, 'x');  // cut with "..." when shown
    off.flag = true;
    events.push_back(off);
    ListenEvent back = Beat(5, 1.0, 0.01);
    back.kind = ListenEventKind::HeartbeatBack;
    events.push_back(back);
    ListenEvent empty;
    empty.kind = ListenEventKind::Listing;
    events.push_back(empty);

    // A set period of 0 leaves out the "set" member; the other two must show it.
    for (const int set : {0, 1, 3600}) {
        for (const ListenEvent& event : events) {
            const std::string iso = "2026-12-15T07:00:00+08:00";
            // The prefix shows that AppendEventJson adds to the string and does not replace it.
            std::string appended = "kept|";
            AppendEventJson(appended, event, iso, set);
            EXPECT_EQ(appended, "kept|" + ReferenceJson(event, iso, set))
                << EventName(event.kind) << ", set " << set;
            EXPECT_EQ(EventJson(event, iso, set), ReferenceJson(event, iso, set));
        }
    }
}

}  // namespace
