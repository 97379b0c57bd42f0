/*
 * Holds a simulated unit's parameter values and carries them between memory, the link's JSON
 * messages and a state file. The values sit in a vector parallel to the catalogue, so one index
 * names both a setting and its value. Save requests and state files take the same path: they are
 * read into a copy, the report that copy would give is measured, and only then does it replace the
 * stored values. Messages carry texts in the code page, while memory and the state file use UTF-8.
 */
#include "unit_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "link/device_messages.h"
#include "link/frame_codec.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

// Room for any text a frame can carry, so conversions on the way never cut.
constexpr std::size_t kConversionRoom = 4 * FRAME_MAX_PAYLOAD;

struct FactoryDefault {
    std::string_view key;
    ParameterValue value;
};

// Values a fresh unit ships with; parameters not named here start empty, at 0, or at their
// first option.
const FactoryDefault kFactoryDefaults[] = {
    {"sn", std::string("KV2026000123")},
    {"ap", std::string("cmnet")},
    {"addr0", std::string("demo.example.net")},
    {"port0", 5000},
    {"boot", std::string("REG:\\s,\\m,\\i\\r\\n")},
    {"heartbeat", std::string("HB\\s")},
    {"hbperiod", 60},
    {"rsopt", 1},
    {"br232", 115200},
    {"br485", 9600},
    {"outon", std::string("OUT=1")},
    {"outoff", std::string("OUT=0")},
    {"inon", std::string("IN=1,\\s")},
    {"inoff", std::string("IN=0,\\s")},
};

bool IsTextItem(const CSettingItem& item) {
    return item.type == ST_TEXT;
}

ParameterValue DefaultFor(const CSettingItem& item) {
    // Testing the kind as well as the key keeps each default in the alternative its item's type
    // calls for; a preset of the other kind is passed over.
    for (const auto& preset : kFactoryDefaults) {
        if (preset.key == item.key &&
            std::holds_alternative<std::string>(preset.value) == IsTextItem(item)) {
            return preset.value;
        }
    }
    if (IsTextItem(item)) {
        return std::string();
    }
    // A first option of "1200" gives 1200. A choice kept by index falls through to 0, which is
    // already its first option.
    if (item.type == ST_OPTION_VALUE && !item.options.empty()) {
        return ParseDecimal(item.options.front());
    }
    return std::int32_t{0};
}

std::string Quoted(std::string_view key) {
    return "\"" + std::string(key) + "\"";
}

std::string JsonKindName(const cJSON* value) {
    if (cJSON_IsString(value)) {
        return "a string";
    }
    if (cJSON_IsNumber(value)) {
        return "a number";
    }
    if (cJSON_IsBool(value)) {
        return "a boolean";
    }
    if (cJSON_IsNull(value)) {
        return "null";
    }
    if (cJSON_IsArray(value)) {
        return "an array";
    }
    return "an object";
}

std::string FormatNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string ToCodePage(const std::string& utf8) {
    return WideToAnsi(Utf8ToUtf16(utf8), kConversionRoom).bytes;
}

std::string FromCodePage(const std::string& bytes) {
    return Utf16ToUtf8(AnsiToWide(bytes, kConversionRoom).text);
}

enum class TextSource { CodePage, Utf8 };

// Reads one member by the catalogue; a problem phrase when it is missing or of another type.
std::string ReadMember(const CSettingItem& item, const cJSON* member, TextSource source,
                       ParameterValue& value) {
    if (member == nullptr) {
        return Quoted(item.key) + " is missing";
    }
    if (IsTextItem(item)) {
        if (!cJSON_IsString(member) || member->valuestring == nullptr) {
            return Quoted(item.key) + " is " + JsonKindName(member) + ", not a string";
        }
        const std::string bytes = member->valuestring;
        // UTF-8 input makes the trip through UTF-16 as well, because that turns ill-formed bytes
        // into U+FFFD and so keeps the stored text well-formed.
        value =
            source == TextSource::CodePage ? FromCodePage(bytes) : Utf16ToUtf8(Utf8ToUtf16(bytes));
        return {};
    }
    if (!cJSON_IsNumber(member)) {
        return Quoted(item.key) + " is " + JsonKindName(member) + ", not a number";
    }
    // cJSON clamps valueint to the int range, which would hide a number such as 3000000000 from
    // the range check.
    const double number = member->valuedouble;
    if (std::trunc(number) != number) {
        return Quoted(item.key) + " is " + FormatNumber(number) + ", not a whole number";
    }
    // This has to come before the cast, since converting a double that does not fit is undefined.
    // 2147483647 passes, 2147483648 does not.
    if (number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return Quoted(item.key) + " is " + FormatNumber(number) + ", out of range";
    }
    value = static_cast<std::int32_t>(number);
    return {};
}

bool Names(const std::vector<std::string>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

ParameterValue AlteredValue(const CSettingItem& item, const ParameterValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        if (ToCodePage(*text).size() < UNIT_TEXT_LIMIT) {
            return *text + "X";
        }
        // Only a text of at least UNIT_TEXT_LIMIT code-page bytes gets here, so wide is not empty
        // and back() is valid.
        std::u16string wide = Utf8ToUtf16(*text);
        const bool wasX = wide.back() == u'X';
        // A character outside the basic plane takes two UTF-16 units.
        const bool pair = wide.size() >= 2 && wide.back() >= 0xDC00 && wide.back() <= 0xDFFF &&
                          wide[wide.size() - 2] >= 0xD800 && wide[wide.size() - 2] <= 0xDBFF;
        // Both halves of a pair go together; a high surrogate left alone would become U+FFFD in
        // Utf16ToUtf8.
        wide.resize(wide.size() - (pair ? 2 : 1));
        wide.push_back(wasX ? u'Y' : u'X');
        return Utf16ToUtf8(wide);
    }
    const std::int32_t number = std::get<std::int32_t>(value);
    if (item.type == ST_OPTION_INDEX && !item.options.empty()) {
        const auto count = static_cast<std::int32_t>(item.options.size());
        // With three options 0 gives 1, 1 gives 2 and 2 gives 0; an index outside the list, such
        // as 7, also gives 0.
        return number >= 0 && number < count - 1 ? number + 1 : 0;
    }
    if (item.type == ST_OPTION_VALUE && !item.options.empty()) {
        for (std::size_t i = 0; i < item.options.size(); ++i) {
            if (ParseDecimal(item.options[i]) == number) {
                return ParseDecimal(item.options[(i + 1) % item.options.size()]);
            }
        }
        // A stored value can lie outside the list, because ApplySaveRequest holds only option
        // indexes against the options.
        return ParseDecimal(item.options.front());
    }
    return number == std::numeric_limits<std::int32_t>::max() ? number - 1 : number + 1;
}

// The catalogue has to be filled first, as the defaults are pushed in its order; from then on
// m_values[i] belongs to m_catalogue[i].
UnitParameters::UnitParameters() {
    AppendSettingCatalogue(m_catalogue);
    m_values.reserve(m_catalogue.size());
    for (const auto& item : m_catalogue) {
        m_values.push_back(DefaultFor(*item));
    }
}

std::string UnitParameters::Text(std::string_view key) const {
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        if (key == m_catalogue[i]->key) {
            if (const auto* text = std::get_if<std::string>(&m_values[i])) {
                return *text;
            }
        }
    }
    return {};
}

std::int32_t UnitParameters::Number(std::string_view key) const {
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        if (key == m_catalogue[i]->key) {
            if (const auto* number = std::get_if<std::int32_t>(&m_values[i])) {
                return *number;
            }
        }
    }
    return 0;
}

std::string UnitParameters::ReportPayload() const {
    return ReportPayloadOf(m_values);
}

// Takes the values as an argument so that a candidate set can be measured before it is stored. The
// vector must run parallel to the catalogue.
std::string UnitParameters::ReportPayloadOf(const std::vector<ParameterValue>& values) const {
    JsonTree report(cJSON_CreateObject());
    cJSON_AddNumberToObject(report.get(), "cmd", CMD_REPORT);
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        const char* key = m_catalogue[i]->key;
        if (const auto* text = std::get_if<std::string>(&values[i])) {
            // cJSON copies bytes from 0x80 up as they are, so the payload holds code-page bytes
            // inside JSON strings and need not be valid UTF-8.
            cJSON_AddStringToObject(report.get(), key, ToCodePage(*text).c_str());
        } else {
            cJSON_AddNumberToObject(report.get(), key, std::get<std::int32_t>(values[i]));
        }
    }
    const MallocText printed(cJSON_PrintUnformatted(report.get()));
    return printed ? std::string(printed.get()) : std::string();
}

// Reads and checks the items, applies the faults, then measures the resulting report. Problems of
// the first step are gathered over the whole catalogue, and a single one keeps the later steps
// from running.
std::vector<std::string> UnitParameters::ApplySaveRequest(const cJSON* request,
                                                          const SaveFaults& faults) {
    std::vector<std::string> problems;
    std::vector<ParameterValue> values = m_values;
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        const CSettingItem& item = *m_catalogue[i];
        // A request that is not an object makes every parameter count as missing.
        // cJSON_GetObjectItem ignores letter case, so "HBPeriod" serves for "hbperiod".
        const cJSON* member =
            cJSON_IsObject(request) ? cJSON_GetObjectItem(request, item.key) : nullptr;
        if (std::string problem = ReadMember(item, member, TextSource::CodePage, values[i]);
            !problem.empty()) {
            problems.push_back(std::move(problem));
            continue;
        }
        if (std::holds_alternative<std::string>(values[i])) {
            // The request's own bytes are measured, since values[i] is UTF-8 by now: 63 accented
            // Latin letters of a single-byte code page are 63 bytes here but 126 there.
            const std::size_t bytes = std::strlen(member->valuestring);
            if (bytes > UNIT_TEXT_LIMIT) {
                problems.push_back(Quoted(item.key) + " is " + std::to_string(bytes) +
                                   " bytes, at most " + std::to_string(UNIT_TEXT_LIMIT));
            }
        } else if (item.type == ST_OPTION_INDEX) {
            const std::int32_t index = std::get<std::int32_t>(values[i]);
            // With three options 0 to 2 pass and 3 is refused.
            if (index < 0 || static_cast<std::size_t>(index) >= item.options.size()) {
                problems.push_back(Quoted(item.key) + " is " + std::to_string(index) +
                                   ", not an option index from 0 to " +
                                   std::to_string(static_cast<int>(item.options.size()) - 1));
            }
        }
    }
    if (problems.empty()) {
        for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
            const char* key = m_catalogue[i]->key;
            // Faults act on values that already passed, so a kept parameter must still be sent
            // correctly. A key named in both lists is kept, as that list is asked first.
            if (Names(faults.keep, key)) {
                values[i] = m_values[i];
            } else if (Names(faults.alter, key)) {
                values[i] = AlteredValue(*m_catalogue[i], values[i]);
            }
        }
        // A report the configuring tool would drop as oversize would leave the unit
        // unreachable; refuse such values rather than store them.
        const std::size_t reportBytes = ReportPayloadOf(values).size();
        // Texts within their own limit can still swell in JSON, where a control byte such as 0x01
        // takes six characters. A report of exactly FRAME_MAX_PAYLOAD bytes passes.
        if (reportBytes > FRAME_MAX_PAYLOAD) {
            problems.push_back("the report would be " + std::to_string(reportBytes) +
                               " bytes, more than " + std::to_string(FRAME_MAX_PAYLOAD));
        }
    }
    if (problems.empty()) {
        m_values = std::move(values);
    }
    return problems;
}

std::string UnitParameters::StateJson() const {
    JsonTree state(cJSON_CreateObject());
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        const char* key = m_catalogue[i]->key;
        if (const auto* text = std::get_if<std::string>(&m_values[i])) {
            cJSON_AddStringToObject(state.get(), key, text->c_str());
        } else {
            cJSON_AddNumberToObject(state.get(), key, std::get<std::int32_t>(m_values[i]));
        }
    }
    const MallocText printed(cJSON_Print(state.get()));
    return printed ? std::string(printed.get()) + "\n" : std::string();
}

std::string UnitParameters::LoadStateJson(std::string_view json) {
    // The view needs no terminating zero, as its length is passed. Text that does not parse gives
    // a null tree, which the next check refuses.
    const JsonTree state(cJSON_ParseWithLength(json.data(), json.size()));
    if (!cJSON_IsObject(state.get())) {
        return "not a JSON object";
    }
    std::vector<ParameterValue> values = m_values;
    for (std::size_t i = 0; i < m_catalogue.size(); ++i) {
        const CSettingItem& item = *m_catalogue[i];
        // Names must match in letter case here, unlike in a save request, and members the
        // catalogue does not know are ignored.
        const cJSON* member = cJSON_GetObjectItemCaseSensitive(state.get(), item.key);
        if (member == nullptr) {
            continue;
        }
        if (std::string problem = ReadMember(item, member, TextSource::Utf8, values[i]);
            !problem.empty()) {
            // The first problem ends the load; what was read so far is dropped with the local
            // copy.
            return problem;
        }
    }
    const std::size_t reportBytes = ReportPayloadOf(values).size();
    if (reportBytes > FRAME_MAX_PAYLOAD) {
        return "its report would be " + std::to_string(reportBytes) + " bytes, more than " +
               std::to_string(FRAME_MAX_PAYLOAD);
    }
    m_values = std::move(values);
    return {};
}

// When the file cannot be opened, content stays as it was; when a later read fails, it may hold
// only the first part.
FileRead ReadWholeFile(const std::string& path, std::string& content, std::string& errorText) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errorText = std::strerror(errno);
        return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    }
    content.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            errorText = std::strerror(errno);
            ::close(fd);
            return FileRead::Failed;
        }
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return FileRead::Read;
}

bool WriteFileAtomically(const std::string& path, std::string_view content,
                         std::string& errorText) {
    // rename works only within one file system, hence the same folder. The process id keeps two
    // processes from sharing a temporary file.
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        errorText = temporary + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    int failure = 0;
    while (done < content.size() && failure == 0) {
        // write may take only part of the content; done marks where the next call goes on.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands in for it and the loop ends instead
            // of spinning.
            failure = n < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    // The data has to reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure != 0) {
        errorText = temporary + ": " + std::strerror(failure);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // The text is built before unlink, which may overwrite errno.
        errorText = path + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}
