/*
 * Writes the settings as a JSON parameter file, reads such a file back against the catalogue, and
 * words the outcome for the log. Reading is a chain of steps in one FileReader: parse the tree,
 * check format and version, read each member, then combine option labels with their indexes. The
 * first step that fails fills m_error and ends the chain, and the caller gets that error with no
 * values. Values travel as pairs of catalogue position and cell text, so they only make sense
 * against the catalogue they were read with.
 */
#include "link/parameter_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>

#include "escape/escape_notation.h"
#include "escape/shown_text.h"
#include "link/cell_value.h"
#include "link/device_messages.h"
#include "platform/code_page.h"
#include "platform/utf8_text.h"

namespace {

constexpr char kFormatKey[] = "format";
constexpr char kVersionKey[] = "version";
constexpr char kTimeKey[] = "time";
// The unit's own identity: written for the reader, never imported.
constexpr char kSerialNumberKey[] = "sn";

// A value quoted in a message is cut here, so one line stays one line.
constexpr std::size_t kFoundLimit = 40;

// Widens byte by byte, which is right for ASCII only; the bytes of a longer UTF-8 sequence would
// each become a unit of their own.
std::u16string Ascii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string FormatInt(std::int64_t value) {
    return Ascii(std::to_string(value));
}

// A cell text ends at its first NUL, as Save reads it.
std::u16string_view UpToNul(const std::u16string& text) {
    const std::u16string_view view(text);
    return view.substr(0, view.find(u'\0'));
}

// Steps from one sequence to the next; a length of 0 is taken as a place where no valid sequence
// starts. An empty text passes.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The value as the file wrote it, for the message.
std::string FoundText(const cJSON* value) {
    const MallocText printed(cJSON_PrintUnformatted(value));
    // JSON already writes the C0 controls and the backslash in its notation; ShownText takes
    // what it leaves raw (DEL, C1, the bidirectional controls).
    ShownTextOptions shown;
    shown.doubleBackslash = false;
    std::string text = printed ? ShownText(printed.get(), shown) : std::string();
    if (text.size() > kFoundLimit) {
        std::size_t cut = kFoundLimit;
        // A UTF-8 continuation byte has the form 10xxxxxx. If byte 40 is one, the cut moves back
        // to the character's first byte, and the whole character is dropped: one that fills bytes
        // 39 to 41 gives a cut at 39. The three dots come on top of the limit.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
            --cut;  // never in the middle of a character
        }
        text = text.substr(0, cut) + "...";
    }
    return text;
}

// Where the text's first escaped NUL (\u0000) starts; npos when it has none.
std::size_t EscapedNul(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        // Here i + 2 is at most the text's size, so substr cannot throw, and a text that ends too
        // early just fails to match.
        if (text[i + 1] == 'u' && text.substr(i + 2, 4) == "0000") {
            return i;
        }
        // Without this step an escaped backslash followed by the plain letters u0000 would be
        // taken for a NUL: its second backslash would seem to start the escape.
        ++i;  // the escaped character is no start of another escape
    }
    return std::string_view::npos;
}

// Looks at the value and not at its spelling, so 5000, 5000.0 and 5e3 are the same whole number.
// cJSON_IsNumber is false for a null pointer, so a missing member gives nullopt like one of the
// wrong type.
std::optional<std::int64_t> WholeNumber(const cJSON* value) {
    if (!cJSON_IsNumber(value)) {
        return std::nullopt;
    }
    const double number = value->valuedouble;
    if (!std::isfinite(number) || std::trunc(number) != number) {
        return std::nullopt;
    }
    // Beyond 2^53 every double is whole; such a number is simply far out of any range.
    constexpr double kExact = 9007199254740992.0;
    // The clamp comes before the cast because converting a double such as 1e300 to a 64-bit
    // integer is undefined behaviour.
    return static_cast<std::int64_t>(std::clamp(number, -kExact, kExact));
}

// For an index setting each option is preceded by the number the file has to hold, as in 0=A、1=B;
// for other types the option text is itself the choice.
std::u16string JoinOptions(const CSettingItem& item) {
    std::u16string joined;
    for (std::size_t i = 0; i < item.options.size(); ++i) {
        if (!joined.empty()) {
            joined += u"、";
        }
        if (item.type == ST_OPTION_INDEX) {
            joined += FormatInt(static_cast<std::int64_t>(i)) + u"=";
        }
        joined += item.options[i];
    }
    return joined;
}

// Leaves *index untouched when no item has the key, so a caller that presets it to kNoItem can
// hand it to Fail without looking at the result.
const CSettingItem* FindItem(const SettingCatalogue& items, std::string_view key,
                             std::size_t* index) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (key == items[i]->key) {
            *index = i;
            return items[i].get();
        }
    }
    return nullptr;
}

// Holds the state of a single read. Read moves m_contents out and nothing resets the other
// members, so each file needs a reader of its own. The catalogue is held by reference and must
// outlive the reader.
class FileReader {
public:
    explicit FileReader(const SettingCatalogue& items) : m_items(items) {}

    ParameterFileContents Read(std::string_view fileText) {
        // The order is needed: CheckFormat looks up members of the object ParseTree has ensured,
        // ReadMembers passes over the format and version already checked, and CombineLabels must
        // know all indexes, as a label may stand before its index in the file. On failure a fresh
        // object is returned, so values collected before the problem do not get out.
        if (!ParseTree(fileText) || !CheckFormat() || !ReadMembers() || !CombineLabels()) {
            ParameterFileContents refused;
            refused.error = m_error;
            return refused;
        }
        // Values were gathered in file order, with those given by label alone at the end. No
        // position occurs twice, because repeated keys are refused and a label adds a value only
        // where no index did, so comparing the positions is enough.
        std::sort(m_contents.values.begin(), m_contents.values.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return std::move(m_contents);
    }

private:
    // Returns false in every case, so that a check can end with return Fail(...). Only the
    // problem, key and label are set here; details such as found, expected, range and position
    // must be filled in by the caller before the call.
    bool Fail(ParameterFileProblem problem, std::string key, std::size_t item = kNoItem) {
        m_error.problem = problem;
        // A key the file made up is the file's text: shown, never obeyed, wherever it is told.
        m_error.key = ShownText(key);
        if (item != kNoItem) {
            m_error.label = m_items[item]->label;
        }
        return false;
    }

    bool ParseTree(std::string_view fileText) {
        // Only the part before the first NUL byte is parsed. That parse is still needed, since it
        // may find an error that comes before the NUL.
        const std::size_t nul = fileText.find('\0');
        const std::string text(fileText.substr(0, nul));
        const char* end = nullptr;
        // The JSON library ends a string at an escaped NUL, which would cut the text without a
        // word: like a NUL byte, it is no JSON of ours.
        const std::size_t escapedNul = EscapedNul(text);
        // The length counts the terminator: the library then checks that only white space
        // follows the value.
        m_tree.reset(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, true));
        // If the shortened text did not parse, end already points at the earlier error, and that
        // is the one to report.
        if (m_tree && nul != std::string_view::npos) {
            m_tree.reset();  // a NUL byte is no JSON; report the line it is on
            end = text.c_str() + text.size();
        }
        // Runs only while the tree still stands, so a syntax error or a NUL byte is reported in
        // preference to an escaped NUL.
        if (m_tree && escapedNul != std::string::npos) {
            m_tree.reset();
            end = text.c_str() + escapedNul;
        }
        if (!m_tree) {
            m_error.problem = ParameterFileProblem::NotJson;
            const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
            m_error.position =
                blank && nul == std::string_view::npos
                    ? 0
                    : 1 + static_cast<std::size_t>(
                              std::count(text.c_str(), end != nullptr ? end : text.c_str(), '\n'));
            return false;
        }
        if (!cJSON_IsObject(m_tree.get())) {
            // The position stays 0, which ParameterFileErrorLine words as a file that is not a
            // JSON object, without a line number.
            m_error.problem = ParameterFileProblem::NotJson;
            return false;
        }
        return true;
    }

    // Before any key: a file of another kind is refused as such, not for its first key.
    bool CheckFormat() {
        const cJSON* format = cJSON_GetObjectItemCaseSensitive(m_tree.get(), kFormatKey);
        // The type test comes first because it also covers a missing member; only a string has a
        // valuestring to compare.
        if (!cJSON_IsString(format) ||
            std::string_view(format->valuestring) != PARAMETER_FILE_FORMAT) {
            m_error.found = format != nullptr ? FoundText(format) : std::string();
            return Fail(ParameterFileProblem::NotThisFormat, kFormatKey);
        }
        const cJSON* version = cJSON_GetObjectItemCaseSensitive(m_tree.get(), kVersionKey);
        const std::optional<std::int64_t> number = WholeNumber(version);
        // A missing version, 0, a negative number, a fraction or a string is no usable version. A
        // larger whole number such as 2 is dealt with separately below, so that the user is told
        // to get a newer program.
        if (!number || *number < 1) {
            m_error.found = version != nullptr ? FoundText(version) : std::string();
            return Fail(ParameterFileProblem::NotThisFormat, kVersionKey);
        }
        if (*number > PARAMETER_FILE_VERSION) {
            m_error.found = FoundText(version);
            return Fail(ParameterFileProblem::NewerVersion, kVersionKey);
        }
        return true;
    }

    bool ReadMembers() {
        std::set<std::string> seen;
        for (const cJSON* member = m_tree->child; member != nullptr; member = member->next) {
            const std::string key = member->string != nullptr ? member->string : "";
            // Comes before the header keys are passed over, so a second format or version is
            // refused too; the lookup in CheckFormat returns the first match and would not notice
            // another. For a key that is no parameter, index stays kNoItem and the error carries
            // no label.
            if (!seen.insert(key).second) {
                std::size_t index = kNoItem;
                FindItem(m_items, key, &index);
                return Fail(ParameterFileProblem::DuplicateKey, key, index);
            }
            // The first two were checked in CheckFormat. The time is for the reader alone: its
            // value is not looked at, whatever its type.
            if (key == kFormatKey || key == kVersionKey || key == kTimeKey) {
                continue;
            }
            std::size_t index = kNoItem;
            // Parameters are tried before labels, so a parameter whose own key happened to end in
            // the suffix would still be read as a parameter.
            if (const CSettingItem* item = FindItem(m_items, key, &index)) {
                if (!ReadParameter(*item, index, member)) {
                    return false;
                }
                continue;
            }
            if (key.ends_with(PARAMETER_FILE_LABEL_SUFFIX)) {
                // sizeof counts the terminating NUL, hence the - 1: the suffix is 6 characters, so
                // rsopt_label with its 11 leaves the 5 of rsopt.
                const std::string owner =
                    key.substr(0, key.size() - (sizeof PARAMETER_FILE_LABEL_SUFFIX - 1));
                const CSettingItem* item = FindItem(m_items, owner, &index);
                // A label is accepted only for an index setting; beside any other type it falls
                // through and is refused as an unknown key.
                if (item != nullptr && item->type == ST_OPTION_INDEX) {
                    if (!ReadLabel(*item, index, key, member)) {
                        return false;
                    }
                    continue;
                }
            }
            return Fail(ParameterFileProblem::UnknownKey, key);
        }
        return true;
    }

    bool ReadText(std::size_t index, const std::string& key, const cJSON* member,
                  std::u16string& text) {
        if (!cJSON_IsString(member) || member->valuestring == nullptr) {
            m_error.found = FoundText(member);
            return Fail(ParameterFileProblem::NotText, key, index);
        }
        const std::string_view bytes(member->valuestring);
        // Checked before the conversion, so that text in another encoding is refused instead of
        // being imported garbled. found is left empty here, as the bytes could not be shown as
        // text, and the message names only the key.
        if (!IsUtf8(bytes)) {
            return Fail(ParameterFileProblem::NotUtf8, key, index);
        }
        text = Utf8ToUtf16(bytes);
        return true;
    }

    // A text the cell could not show as it is, or that the unit would receive cut or with '?'
    // in it, is refused here by the cells' own rule, so that what is verified later is what
    // the file asked for.
    bool FitsTheCell(std::size_t index, const std::string& key, const cJSON* member,
                     const std::u16string& text, bool escaped) {
        const CellValueCheck check = CheckCellText(text, escaped);
        if (check.problem == CellValueProblem::None) {
            return true;
        }
        m_error.found = FoundText(member);
        m_error.position = check.position;
        switch (check.problem) {
            // None has already returned above, and NotWholeNumber is not held against a text, so
            // both count as fitting.
            case CellValueProblem::None:
            case CellValueProblem::NotWholeNumber:
                return true;
            case CellValueProblem::BadEscape:
                return Fail(ParameterFileProblem::BadEscape, key, index);
            case CellValueProblem::ControlCharacter:
                m_error.expected = check.character;
                return Fail(ParameterFileProblem::ControlCharacter, key, index);
            case CellValueProblem::TooLong:
                return Fail(ParameterFileProblem::TextTooLong, key, index);
            case CellValueProblem::NotInCodePage:
                m_error.expected = ShownText(check.character);
                return Fail(ParameterFileProblem::NotInCodePage, key, index);
        }
        return true;
    }

    // Checks one member by its item's type and stores it as cell text. An index is also noted for
    // CombineLabels, and the serial number goes to a field of its own. On false, m_error has been
    // filled.
    bool ReadParameter(const CSettingItem& item, std::size_t index, const cJSON* member) {
        const std::string key = item.key;
        switch (item.type) {
            case ST_NUMBER: {
                const std::optional<std::int64_t> number = WholeNumber(member);
                if (!number) {
                    m_error.found = FoundText(member);
                    return Fail(ParameterFileProblem::NotWholeNumber, key, index);
                }
                const ParameterRange range{item.minNumber, item.maxNumber};
                // Both ends belong to the range.
                if (*number < range.low || *number > range.high) {
                    m_error.found = FoundText(member);
                    m_error.range = range;
                    return Fail(ParameterFileProblem::OutOfRange, key, index);
                }
                // Formatting the number anew gives the cell one plain spelling, so 5e3 in the file
                // becomes 5000.
                m_contents.values.emplace_back(index, FormatInt(*number));
                return true;
            }
            case ST_OPTION_VALUE: {
                const std::optional<std::int64_t> number = WholeNumber(member);
                // Compares numbers rather than texts, so 1.152e5 matches the option 115200. When
                // the member is no whole number nothing matches, none_of is true and the function
                // returns, so *number below is read only when it holds a value.
                const auto matches = [&](const std::u16string& option) {
                    return number && ParseDecimal(option) == *number;
                };
                if (std::none_of(item.options.begin(), item.options.end(), matches)) {
                    m_error.found = FoundText(member);
                    m_error.expected = JoinOptions(item);
                    return Fail(ParameterFileProblem::NotAnOption, key, index);
                }
                m_contents.values.emplace_back(index, FormatInt(*number));
                return true;
            }
            case ST_OPTION_INDEX: {
                const std::optional<std::int64_t> number = WholeNumber(member);
                // Tested while the number is still signed, since -1 converted to size_t would
                // become a huge index. With three options, 0 to 2 pass; with none, every index is
                // refused.
                if (!number || *number < 0 ||
                    *number >= static_cast<std::int64_t>(item.options.size())) {
                    m_error.found = FoundText(member);
                    m_error.expected = JoinOptions(item);
                    return Fail(ParameterFileProblem::NotAnOption, key, index);
                }
                // The value keeps only the option's text, so the index is noted separately for
                // CombineLabels to compare with a label.
                m_indexes.emplace_back(index, static_cast<std::size_t>(*number));
                m_contents.values.emplace_back(index,
                                               item.options[static_cast<std::size_t>(*number)]);
                return true;
            }
            case ST_TEXT:
            default: {
                std::u16string text;
                if (!ReadText(index, key, member, text)) {
                    return false;
                }
                // The serial number is never written, so it need not fit a cell: it is only told,
                // through ShownText.
                if (key != kSerialNumberKey &&
                    !FitsTheCell(index, key, member, text,
                                 item.cellClass == CellClass::CGridCellCustom)) {
                    return false;
                }
                // The flag tells a file with an empty serial number from one that has no such
                // member; the text alone could not.
                if (key == kSerialNumberKey) {
                    m_contents.serialNumber = std::move(text);
                    m_contents.hasSerialNumber = true;
                } else {
                    m_contents.values.emplace_back(index, std::move(text));
                }
                return true;
            }
        }
    }

    // Only records which option the label names. Whether it supplies the value or merely confirms
    // an index is not known until all members have been read.
    bool ReadLabel(const CSettingItem& item, std::size_t index, const std::string& key,
                   const cJSON* member) {
        std::u16string label;
        if (!ReadText(index, key, member, label)) {
            return false;
        }
        // The label must equal an option's text exactly; case and spaces count.
        const auto found = std::find(item.options.begin(), item.options.end(), label);
        if (found == item.options.end()) {
            m_error.found = FoundText(member);
            m_error.expected = JoinOptions(item);
            return Fail(ParameterFileProblem::NotAnOption, key, index);
        }
        // The printed value is stored now because CombineLabels no longer has the member at hand
        // when it reports a mismatch.
        m_labels.push_back({index, static_cast<std::size_t>(found - item.options.begin()), key,
                            FoundText(member)});
        return true;
    }

    // A label alone names the choice; beside an index it must name the same one, so that an
    // edit of either half is never silently lost.
    bool CombineLabels() {
        for (const LabelMember& label : m_labels) {
            const auto index = std::find_if(m_indexes.begin(), m_indexes.end(),
                                            [&](const auto& i) { return i.first == label.item; });
            const CSettingItem& item = *m_items[label.item];
            // No index in the file: the label alone supplies the value. If there is one,
            // ReadParameter has already added the value, and adding it again would give the item
            // two entries.
            if (index == m_indexes.end()) {
                m_contents.values.emplace_back(label.item, item.options[label.option]);
            } else if (index->second != label.option) {
                // With index 1 in the file and a label that names option 2, the error shows the
                // label as found and the text of option 1 as expected.
                m_error.found = label.found;
                m_error.expected = item.options[index->second];
                return Fail(ParameterFileProblem::LabelMismatch, label.key, label.item);
            }
        }
        return true;
    }

    // The largest size_t, which is no position in a catalogue, stands for a key that belongs to no
    // item.
    static constexpr std::size_t kNoItem = static_cast<std::size_t>(-1);

    // A label waiting for CombineLabels: item is a position in the catalogue, option one in that
    // item's options, and the two strings are there only for the error message.
    struct LabelMember {
        std::size_t item;
        std::size_t option;
        std::string key;
        std::string found;
    };

    const SettingCatalogue& m_items;
    JsonTree m_tree;
    ParameterFileError m_error;
    ParameterFileContents m_contents;
    std::vector<std::pair<std::size_t, std::size_t>> m_indexes;  // item, option index
    std::vector<LabelMember> m_labels;
};

}  // namespace

std::string WriteParameterFile(const SettingCatalogue& items,
                               const std::vector<std::u16string>& values,
                               const std::string& isoTime) {
    // cJSON appends each member at the end of the object, so the order of the calls is the order
    // in the file.
    JsonTree file(cJSON_CreateObject());
    cJSON_AddStringToObject(file.get(), kFormatKey, PARAMETER_FILE_FORMAT);
    cJSON_AddNumberToObject(file.get(), kVersionKey, PARAMETER_FILE_VERSION);
    cJSON_AddStringToObject(file.get(), kTimeKey, isoTime.c_str());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const CSettingItem& item = *items[i];
        // A list shorter than the catalogue counts as empty texts for the rest, so every item
        // still gets its member.
        const std::u16string text = i < values.size() ? values[i] : std::u16string();
        switch (item.type) {
            case ST_NUMBER:
            case ST_OPTION_VALUE:
                cJSON_AddNumberToObject(file.get(), item.key, ParseDecimal(text));
                break;
            case ST_OPTION_INDEX: {
                // As Save sends it: the highest equal option, or 0 when none is equal.
                std::size_t index = 0;
                // The condition tests o before lowering it, so the unsigned counter runs from size
                // - 1 down to 0 and ends without wrapping: three options are tried as 2, 1, 0.
                for (std::size_t o = item.options.size(); o-- > 0;) {
                    if (item.options[o] == text) {
                        index = o;
                        break;
                    }
                }
                cJSON_AddNumberToObject(file.get(), item.key, static_cast<double>(index));
                const std::string labelKey = std::string(item.key) + PARAMETER_FILE_LABEL_SUFFIX;
                // Taken from the chosen option and not from the cell, so the label agrees with the
                // index even when the cell's text matched nothing and 0 was written. An item
                // without options gets an empty label.
                const std::u16string label =
                    index < item.options.size() ? item.options[index] : std::u16string();
                cJSON_AddStringToObject(file.get(), labelKey.c_str(), Utf16ToUtf8(label).c_str());
                break;
            }
            // The serial number has no branch of its own here; it is set apart only on reading.
            case ST_TEXT:
            default:
                cJSON_AddStringToObject(file.get(), item.key, Utf16ToUtf8(UpToNul(text)).c_str());
                break;
        }
    }
    const MallocText printed(cJSON_Print(file.get()));
    // A written file ends in a line break and so is not empty; an empty result means that the JSON
    // could not be printed.
    return printed ? JsonWithControlsEscaped(printed.get()) + "\n" : std::string();
}

ParameterFileContents ReadParameterFile(const SettingCatalogue& items, std::string_view fileText) {
    return FileReader(items).Read(fileText);
}

SessionLine ParameterFileErrorLine(const ParameterFileError& error) {
    // The key went through ShownText in Fail, so it can be placed in the message as it is. For a
    // parameter the label follows in brackets.
    std::u16string name = Utf8ToUtf16(error.key);
    if (!error.label.empty()) {
        name += u"（" + error.label + u"）";
    }
    const std::u16string found = Utf8ToUtf16(error.found);
    switch (error.problem) {
        case ParameterFileProblem::None:
            break;
        case ParameterFileProblem::NotJson:
            // Covers both a blank file and valid JSON whose outermost value is not an object.
            if (error.position == 0) {
                return {"参数文件有误：文件不是 JSON 对象，参数没有导入。", {}};
            }
            return {"参数文件有误：第%1行附近不是有效的 JSON，参数没有导入。",
                    {FormatInt(static_cast<std::int64_t>(error.position))}};
        case ParameterFileProblem::NotThisFormat:
            return {
                "参数文件有误：%1 不对，这不是本程序的参数文件（应有 \"format\": \"%2\" 和 "
                "\"version\": %3），参数没有导入。",
                {name, Ascii(PARAMETER_FILE_FORMAT), FormatInt(PARAMETER_FILE_VERSION)},
                CatalogueTermArg(1)};
        case ParameterFileProblem::NewerVersion:
            return {
                "参数文件有误：文件版本（version）%1 比本程序能读的版本 %2 新，请用新版程序导入，"
                "参数没有导入。",
                {found, FormatInt(PARAMETER_FILE_VERSION)}};
        case ParameterFileProblem::UnknownKey:
            return {"参数文件有误：%1 不是设备参数，参数没有导入。", {name}, CatalogueTermArg(1)};
        case ParameterFileProblem::DuplicateKey:
            return {"参数文件有误：%1 出现了不止一次，参数没有导入。", {name}, CatalogueTermArg(1)};
        case ParameterFileProblem::NotWholeNumber:
            return {"参数文件有误：%1 应为整数，文件中是 %2，参数没有导入。",
                    {name, found},
                    CatalogueTermArg(1)};
        case ParameterFileProblem::OutOfRange:
            return {"参数文件有误：%1 应在 %2 到 %3 之间，文件中是 %4，参数没有导入。",
                    {name, FormatInt(error.range.low), FormatInt(error.range.high), found},
                    CatalogueTermArg(1)};
        // The numbers given to CatalogueTermArg follow the argument list: 1 is the name and 2 the
        // option texts. Whoever reorders the arguments must change them too.
        case ParameterFileProblem::NotAnOption:
            return {"参数文件有误：%1 应为以下之一：%2，文件中是 %3，参数没有导入。",
                    {name, error.expected, found},
                    CatalogueTermArg(1) | CatalogueTermArg(2)};
        case ParameterFileProblem::LabelMismatch:
            return {"参数文件有误：%1 与序号不符：序号对应“%2”，文件中是 %3，参数没有导入。",
                    {name, error.expected, found},
                    CatalogueTermArg(1) | CatalogueTermArg(2)};
        case ParameterFileProblem::NotText:
            return {"参数文件有误：%1 应为带引号的文本，文件中是 %2，参数没有导入。",
                    {name, found},
                    CatalogueTermArg(1)};
        case ParameterFileProblem::NotUtf8:
            return {
                "参数文件有误：%1 不是 UTF-8 文本，请把文件存为 UTF-8 编码后再导入，"
                "参数没有导入。",
                {name},
                CatalogueTermArg(1)};
        case ParameterFileProblem::BadEscape:
            return {"参数文件有误：%1 第%2个字符处有误！参数没有导入。",
                    {name, FormatInt(static_cast<std::int64_t>(error.position))},
                    CatalogueTermArg(1)};
        // For this problem position holds the text's length in bytes and not a place in it, which
        // is why it fills the %2 of a size.
        case ParameterFileProblem::TextTooLong:
            return {"参数文件有误：%1 有 %2 字节，设备最多收 %3 字节，参数没有导入。",
                    {name, FormatInt(static_cast<std::int64_t>(error.position)),
                     FormatInt(static_cast<std::int64_t>(TEXT_BUFFER_BYTES - 1))},
                    CatalogueTermArg(1)};
        case ParameterFileProblem::ControlCharacter:
            return {"参数文件有误：%1 第%2个字符是控制字符 %3，单元格无法如实显示，参数没有导入。",
                    {name, FormatInt(static_cast<std::int64_t>(error.position)), error.expected},
                    CatalogueTermArg(1)};
        case ParameterFileProblem::NotInCodePage:
            return {"参数文件有误：%1 第%2个字符“%3”无法用 %4 编码发给设备，参数没有导入。",
                    {name, FormatInt(static_cast<std::int64_t>(error.position)), error.expected,
                     Ascii(ActiveCodePageName())},
                    CatalogueTermArg(1)};
    }
    // Reached for None, where the empty template means there is nothing to tell. The switch has no
    // default, so a problem added without a case would end here as well.
    return {"", {}};
}

SessionLine ImportedSerialNumberLine(const ParameterFileContents& contents,
                                     std::u16string_view unitSerial) {
    // An empty serial number covers both a missing member and an empty one, so hasSerialNumber is
    // not needed. The comparison uses the text as read from the file; ShownText is applied only
    // for the message, as it may change the text.
    if (contents.serialNumber.empty() || contents.serialNumber == unitSerial) {
        return {"", {}};
    }
    return {"参数文件来自序列号 %1 的设备；序列号属于设备本身，没有导入。",
            {ShownText(contents.serialNumber)}};
}
