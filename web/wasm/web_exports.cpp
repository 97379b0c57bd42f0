// The page's way into the core: plain C functions over UTF-8 texts and JSON, so that the page
// needs no generated glue that evaluates code (the page's Content-Security-Policy forbids it).
// Texts returned stay valid until the next call. The page installs its host object as
// Module.korvanHost before it calls korvan_start.

#include <emscripten/emscripten.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "escape/escape_notation.h"
#include "escape/escape_reading.h"
#include "link/cell_value.h"
#include "link/parameter_file.h"
#include "platform/code_page.h"
#include "platform/local_time.h"
#include "platform/utf8_text.h"
#include "web/wasm/web_session.h"

EM_JS(void, korvan_host_log, (const char* json),
      { Module.korvanHost.log(JSON.parse(UTF8ToString(json))); });
EM_JS(void, korvan_host_line, (const char* text, int stampLength, int announce),
      { Module.korvanHost.line(UTF8ToString(text), stampLength, announce); });
EM_JS(void, korvan_host_call, (const char* name, int argument),
      { Module.korvanHost[UTF8ToString(name)](argument); });
EM_JS(void, korvan_host_call_text, (const char* name, const char* text),
      { Module.korvanHost[UTF8ToString(name)](UTF8ToString(text)); });
EM_JS(void, korvan_host_open, (const char* portName, int baudRate),
      { Module.korvanHost.openPort(UTF8ToString(portName), baudRate); });
EM_JS(int, korvan_host_write, (const std::uint8_t* bytes, std::size_t count),
      { return Module.korvanHost.write(HEAPU8.slice(bytes, bytes + count)) ? 1 : 0; });

namespace {

struct JsonDelete {
    void operator()(cJSON* tree) const { cJSON_Delete(tree); }
};
using Json = std::unique_ptr<cJSON, JsonDelete>;

std::string g_result;

const char* Result(std::string text) {
    g_result = std::move(text);
    return g_result.c_str();
}

const char* Result(const Json& tree) {
    char* printed = cJSON_PrintUnformatted(tree.get());
    g_result = printed != nullptr ? printed : "null";
    cJSON_free(printed);
    return g_result.c_str();
}

std::u16string Wide(const char* utf8) {
    return Utf8ToUtf16(utf8 != nullptr ? std::string_view(utf8) : std::string_view());
}

std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text);
}

void AddText(cJSON* object, const char* name, const std::u16string& text) {
    cJSON_AddStringToObject(object, name, Narrow(text).c_str());
}

// A session line as the page takes it: the template, its arguments and which of them are the
// catalogue's words.
Json LineJson(const SessionLine& line) {
    Json object(cJSON_CreateObject());
    cJSON_AddStringToObject(object.get(), "template", line.text);
    cJSON* args = cJSON_AddArrayToObject(object.get(), "args");
    for (const std::u16string& arg : line.args) {
        cJSON_AddItemToArray(args, cJSON_CreateString(Narrow(arg).c_str()));
    }
    cJSON_AddNumberToObject(object.get(), "terms", line.catalogueTerms);
    return object;
}

// The log pane's stamp of now: "HH:MM:SS  ", empty when the local time cannot be told.
std::string PaneStamp() {
    const std::string stamp = LocalTimeStamp(std::chrono::system_clock::now());
    return stamp.size() >= 19 ? stamp.substr(11, 8) + "  " : std::string();
}

// The session's templates in the page's language, as the page handed them over; a template
// not here is shown as it is.
std::unordered_map<std::string, std::string> g_templates;

const char* PageTemplate(const char* text) {
    const auto found = g_templates.find(text);
    return found != g_templates.end() ? found->second.c_str() : text;
}

class JsPageHost final : public PageHost {
public:
    void Log(const SessionLine& line) override {
        if (line.catalogueTerms == 0) {
            // Most lines (a unit's stream of trace lines above all) are the page's to show
            // as they are: one text, formatted and stamped here, and one call. A screen reader
            // hears the exchange's steps, not the trace lines.
            const std::string stamp = PaneStamp();
            const std::string text =
                stamp + Narrow(FormatSessionLine(SessionLine{PageTemplate(line.text), line.args}));
            korvan_host_line(text.c_str(), static_cast<int>(stamp.size()),
                             std::string_view(line.text) != "%1" ? 1 : 0);
            return;
        }
        // A line naming the catalogue's words: the page puts those into its language first.
        const Json json = LineJson(line);
        char* printed = cJSON_PrintUnformatted(json.get());
        if (printed != nullptr) {
            korvan_host_log(printed);
            cJSON_free(printed);
        }
    }
    void SetConnectEnabled(bool enabled) override {
        korvan_host_call("setConnectEnabled", enabled ? 1 : 0);
    }
    void SetSaveEnabled(bool enabled) override {
        korvan_host_call("setSaveEnabled", enabled ? 1 : 0);
    }
    void StartTimer(int periodMs) override { korvan_host_call("startTimer", periodMs); }
    void StopTimer() override { korvan_host_call("stopTimer", 0); }
    void StateChanged(SessionState state) override {
        korvan_host_call_text("stateChanged", SessionStateName(state));
    }
    void ReportedValuesChanged() override { korvan_host_call("reportedValuesChanged", 0); }
    void ExchangeEnded(SessionOutcome outcome) override {
        korvan_host_call_text("exchangeEnded", SessionOutcomeName(outcome));
    }
    void UnitReported() override { korvan_host_call("unitReported", 0); }
    void SaveRefused() override { korvan_host_call("saveRefused", 0); }
    void RefreshGrid() override { korvan_host_call("refreshGrid", 0); }
    void OpenPort(const std::u16string& portName, std::int32_t baudRate) override {
        korvan_host_open(Narrow(portName).c_str(), baudRate);
    }
    void ClosePort() override { korvan_host_call("closePort", 0); }
    bool Write(const std::uint8_t* bytes, std::size_t count) override {
        return korvan_host_write(bytes, count) != 0;
    }
};

JsPageHost g_host;
std::unique_ptr<WebSession> g_session;

const char* CellKind(const CSettingItem& item) {
    switch (item.cellClass) {
        case CellClass::CGridCellNumeric:
            return "number";
        case CellClass::CGridCellCombo:
            return "choice";
        case CellClass::CGridCellCustom:
            return "escaped";
        case CellClass::CGridCell:
            break;
    }
    return "text";
}

const char* PieceKind(EscapePieceKind kind) {
    switch (kind) {
        case EscapePieceKind::Text:
            return "text";
        case EscapePieceKind::Backslash:
            return "backslash";
        case EscapePieceKind::CarriageReturn:
            return "cr";
        case EscapePieceKind::LineFeed:
            return "lf";
        case EscapePieceKind::SerialNumber:
            return "serial";
        case EscapePieceKind::Imsi:
            return "imsi";
        case EscapePieceKind::Ccid:
            return "ccid";
        case EscapePieceKind::Byte:
            return "byte";
    }
    return "text";
}

SerialOpenError OpenErrorNamed(std::string_view name) {
    if (name == "NoSuchDevice") {
        return SerialOpenError::NoSuchDevice;
    }
    if (name == "Busy") {
        return SerialOpenError::Busy;
    }
    if (name == "PermissionDenied") {
        return SerialOpenError::PermissionDenied;
    }
    return SerialOpenError::Other;
}

SerialLossReason LossReasonNamed(std::string_view name) {
    if (name == "WriteStalled") {
        return SerialLossReason::WriteStalled;
    }
    if (name == "Failed") {
        return SerialLossReason::Failed;
    }
    return SerialLossReason::Unplugged;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void korvan_start() {
    InitActiveCodePage();
    g_session = std::make_unique<WebSession>(g_host);
}

// [{key, label, explanation, kind, colour, options, min, max}, ...] in catalogue order.
EMSCRIPTEN_KEEPALIVE const char* korvan_catalogue() {
    Json list(cJSON_CreateArray());
    for (const auto& item : g_session->Items()) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "key", item->key);
        AddText(entry, "label", item->label);
        AddText(entry, "explanation", item->explanation);
        cJSON_AddStringToObject(entry, "kind", CellKind(*item));
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", ColorRefRed(item->rowColour),
                      ColorRefGreen(item->rowColour), ColorRefBlue(item->rowColour));
        cJSON_AddStringToObject(entry, "colour", colour);
        cJSON* options = cJSON_AddArrayToObject(entry, "options");
        for (const std::u16string& option : item->options) {
            cJSON_AddItemToArray(options, cJSON_CreateString(Narrow(option).c_str()));
        }
        if (item->type == ST_NUMBER) {
            cJSON_AddNumberToObject(entry, "min", static_cast<double>(item->minNumber));
            cJSON_AddNumberToObject(entry, "max", static_cast<double>(item->maxNumber));
        }
        cJSON_AddItemToArray(list.get(), entry);
    }
    return Result(list);
}

EMSCRIPTEN_KEEPALIVE void korvan_connect(const char* portName, const char* baudText) {
    g_session->Connect(Wide(portName), ParseDecimal(Wide(baudText)));
}

EMSCRIPTEN_KEEPALIVE void korvan_tick() {
    g_session->Tick();
}

EMSCRIPTEN_KEEPALIVE void korvan_save() {
    g_session->Save();
}

EMSCRIPTEN_KEEPALIVE void korvan_set_verify(int on) {
    g_session->Session().SetVerifyAfterSave(on != 0);
}

EMSCRIPTEN_KEEPALIVE void korvan_feed(const std::uint8_t* bytes, std::size_t count) {
    g_session->Feed(bytes, count);
}

// name: NoSuchDevice, Busy, PermissionDenied or anything else for a reason the page cannot tell.
EMSCRIPTEN_KEEPALIVE void korvan_open_failed(const char* name) {
    g_session->OpenFailed(OpenErrorNamed(name));
}

// name: Unplugged, Failed or WriteStalled.
EMSCRIPTEN_KEEPALIVE void korvan_port_lost(const char* name) {
    g_session->PortLost(LossReasonNamed(name));
}

EMSCRIPTEN_KEEPALIVE const char* korvan_state() {
    return SessionStateName(g_session->Session().State());
}

EMSCRIPTEN_KEEPALIVE const char* korvan_value(int item) {
    return Result(Narrow(g_session->Value(static_cast<std::size_t>(item))));
}

EMSCRIPTEN_KEEPALIVE void korvan_set_value(int item, const char* text) {
    g_session->SetValue(static_cast<std::size_t>(item), Wide(text));
}

// The items whose value differs from the unit's last report, as a JSON array.
EMSCRIPTEN_KEEPALIVE const char* korvan_changed_items() {
    Json list(cJSON_CreateArray());
    for (std::size_t item : g_session->Session().ChangedItems()) {
        cJSON_AddItemToArray(list.get(), cJSON_CreateNumber(static_cast<double>(item)));
    }
    return Result(list);
}

// The value column as a parameter file, stamped with the local time.
EMSCRIPTEN_KEEPALIVE const char* korvan_export() {
    std::vector<std::u16string> values;
    for (std::size_t i = 0; i < g_session->Items().size(); ++i) {
        values.push_back(g_session->Value(i));
    }
    return Result(WriteParameterFile(g_session->Items(), values,
                                     IsoLocalTime(std::chrono::system_clock::now())));
}

// Reads a parameter file's bytes into the value column, all or nothing:
// {"ok": true, "count": n, "serial": "..."} or {"ok": false, "line": {template, args, terms}}.
EMSCRIPTEN_KEEPALIVE const char* korvan_import(const char* bytes, std::size_t count) {
    const ParameterFileContents contents =
        ReadParameterFile(g_session->Items(), std::string_view(bytes, count));
    Json result(cJSON_CreateObject());
    if (contents.error.problem != ParameterFileProblem::None) {
        cJSON_AddBoolToObject(result.get(), "ok", false);
        cJSON_AddItemToObject(result.get(), "line",
                              LineJson(ParameterFileErrorLine(contents.error)).release());
        return Result(result);
    }
    // Told before the values change: the unit's own serial number is the one in the grid now.
    const SessionLine serialLine = ImportedSerialNumberLine(contents, g_session->Value(0));
    for (const auto& [item, text] : contents.values) {
        g_session->SetValue(item, text);
    }
    g_session->RefreshGrid();
    cJSON_AddBoolToObject(result.get(), "ok", true);
    if (*serialLine.text != '\0') {
        cJSON_AddItemToObject(result.get(), "serialLine", LineJson(serialLine).release());
    }
    cJSON_AddNumberToObject(result.get(), "count", static_cast<double>(contents.values.size()));
    AddText(result.get(), "serial", contents.serialNumber);
    return Result(result);
}

// Whether the unit takes a text whole: {"problem": "None"|"TooLong"|"NotInCodePage", "bytes",
// "limit", "position", "character", "codePage"}.
EMSCRIPTEN_KEEPALIVE const char* korvan_check_line(const char* text) {
    const LineTextCheck check = CheckLineText(Wide(text));
    Json result(cJSON_CreateObject());
    const char* problem = check.problem == LineTextProblem::TooLong         ? "TooLong"
                          : check.problem == LineTextProblem::NotInCodePage ? "NotInCodePage"
                                                                            : "None";
    cJSON_AddStringToObject(result.get(), "problem", problem);
    cJSON_AddNumberToObject(result.get(), "bytes", static_cast<double>(check.bytes));
    cJSON_AddNumberToObject(result.get(), "limit", static_cast<double>(TEXT_BUFFER_BYTES - 1));
    cJSON_AddNumberToObject(result.get(), "position", static_cast<double>(check.position));
    AddText(result.get(), "character", check.character);
    cJSON_AddStringToObject(result.get(), "codePage", ActiveCodePageName().c_str());
    return Result(result);
}

// Whether a value typed into the item's cell may stand: {"ok": true}, or {"ok": false,
// "line": the reason as a line}.
EMSCRIPTEN_KEEPALIVE const char* korvan_check_value(int item, const char* text) {
    Json result(cJSON_CreateObject());
    const auto index = static_cast<std::size_t>(item);
    if (item < 0 || index >= g_session->Items().size()) {
        cJSON_AddBoolToObject(result.get(), "ok", false);
        return Result(result);
    }
    const CSettingItem& setting = *g_session->Items()[index];
    const CellValueCheck check = CheckCellValue(setting, Wide(text));
    cJSON_AddBoolToObject(result.get(), "ok", check.problem == CellValueProblem::None);
    if (check.problem != CellValueProblem::None) {
        cJSON_AddItemToObject(result.get(), "line",
                              LineJson(CellValueProblemLine(check, setting.label)).release());
    }
    return Result(result);
}

// How a cell shows a value: as it is, or in the escape notation when it cannot as it is.
EMSCRIPTEN_KEEPALIVE const char* korvan_cell_shown(const char* text) {
    return Result(Narrow(CellShownText(Wide(text))));
}

// 0, or the 1-based position of the first malformed escape sequence.
EMSCRIPTEN_KEEPALIVE int korvan_validate_escaped(const char* text) {
    return ValidateEscapedText(Wide(text));
}

// [{"kind": "text", "text": "..."} | {"kind": "cr"} | {"kind": "byte", "byte": 7} ...].
EMSCRIPTEN_KEEPALIVE const char* korvan_read_escaped(const char* text) {
    Json list(cJSON_CreateArray());
    for (const EscapePiece& piece : ReadEscapedText(Wide(text))) {
        cJSON* entry = cJSON_CreateObject();
        cJSON_AddStringToObject(entry, "kind", PieceKind(piece.kind));
        if (piece.kind == EscapePieceKind::Text) {
            AddText(entry, "text", piece.text);
        } else if (piece.kind == EscapePieceKind::Byte) {
            cJSON_AddNumberToObject(entry, "byte", piece.byte);
        }
        cJSON_AddItemToArray(list.get(), entry);
    }
    return Result(list);
}

// A template with its arguments (a JSON array of texts) filled in as the session's lines are.
EMSCRIPTEN_KEEPALIVE const char* korvan_format_line(const char* templateText, const char* args) {
    const Json list(cJSON_Parse(args));
    SessionLine line{templateText, {}};
    const cJSON* arg = nullptr;
    cJSON_ArrayForEach(arg, list.get()) {
        line.args.push_back(cJSON_IsString(arg) ? Wide(arg->valuestring) : std::u16string());
    }
    return Result(Narrow(FormatSessionLine(line)));
}

// The log pane's stamp of now: "HH:MM:SS  ", empty when the local time cannot be told.
EMSCRIPTEN_KEEPALIVE const char* korvan_pane_stamp() {
    return Result(PaneStamp());
}

// A session template in the page's language, for the lines the core formats for the page.
EMSCRIPTEN_KEEPALIVE void korvan_set_template(const char* text, const char* translation) {
    g_templates[text] = translation;
}

EMSCRIPTEN_KEEPALIVE int korvan_set_code_page(const char* name) {
    return SetActiveCodePage(name != nullptr ? name : "") ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE const char* korvan_code_page() {
    return Result(ActiveCodePageName());
}

// How long the page lets a write of count bytes take before it counts the port as stalled.
EMSCRIPTEN_KEEPALIVE int korvan_write_timeout_ms(std::size_t count, int baudRate) {
    return SerialWriteTimeoutMs(count, baudRate);
}

EMSCRIPTEN_KEEPALIVE int korvan_parse_decimal(const char* text) {
    return ParseDecimal(Wide(text));
}

}  // extern "C"
