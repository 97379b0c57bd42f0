#pragma once

#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The table of cases the window's, korvan-cli's and the page's tests all run: one input each
// and its one outcome (tests/cases/value_rules.json says what each field holds).
struct ValueCase {
    std::string name;
    // Input: exactly one of a file (its bytes), a typed value, or a report.
    bool isFile = false;
    std::string fileBytes;
    bool isTyped = false;
    std::string cellKey;
    std::string typed;
    bool isReport = false;
    std::map<std::string, std::string> report;  // UTF-8 texts
    std::string codePage = "UTF-8";
    // Outcome.
    bool accepted = false;
    std::map<std::string, std::string> values;  // accepted: what the cells hold
    std::map<std::string, std::string> shown;   // accepted: how a cell shows a value
    std::string line;                           // the log line or the editor's reason
    std::string problem;                        // refused, a file: the core's problem
    std::string key;                            // refused, a file: the key named
    std::vector<std::string> names;             // refused, a file: what every face names
    std::map<std::string, std::string> faces;   // a face that cannot show the row: why
};

namespace value_cases_detail {

inline std::string Text(const cJSON* object, const char* name) {
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(member) ? std::string(member->valuestring) : std::string();
}

inline std::map<std::string, std::string> Texts(const cJSON* object, const char* name) {
    std::map<std::string, std::string> texts;
    const cJSON* members = cJSON_GetObjectItemCaseSensitive(object, name);
    for (const cJSON* m = members != nullptr ? members->child : nullptr; m != nullptr;
         m = m->next) {
        if (cJSON_IsString(m)) {
            texts[m->string] = m->valuestring;
        }
    }
    return texts;
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

}  // namespace value_cases_detail

// Every row of the table at path; empty (and the reason in *why) when it cannot be read.
inline std::vector<ValueCase> LoadValueCases(const std::string& path, std::string* why) {
    using namespace value_cases_detail;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> tree(cJSON_Parse(text.str().c_str()),
                                                         cJSON_Delete);
    const cJSON* rows = cJSON_GetObjectItemCaseSensitive(tree.get(), "rows");
    if (!cJSON_IsArray(rows)) {
        *why = path + ": no table of cases";
        return {};
    }
    std::vector<ValueCase> cases;
    for (const cJSON* row = rows->child; row != nullptr; row = row->next) {
        ValueCase c;
        c.name = Text(row, "name");
        const cJSON* input = cJSON_GetObjectItemCaseSensitive(row, "input");
        if (const std::string page = Text(input, "codePage"); !page.empty()) {
            c.codePage = page;
        }
        if (cJSON_GetObjectItemCaseSensitive(input, "file") != nullptr) {
            c.isFile = true;
            c.fileBytes = Text(input, "file");
        } else if (cJSON_GetObjectItemCaseSensitive(input, "fileHex") != nullptr) {
            c.isFile = true;
            c.fileBytes = FromHex(Text(input, "fileHex"));
        } else if (cJSON_GetObjectItemCaseSensitive(input, "cell") != nullptr) {
            c.isTyped = true;
            c.cellKey = Text(input, "cell");
            c.typed = Text(input, "typed");
        } else {
            c.isReport = true;
            c.report = Texts(input, "report");
        }
        const cJSON* accepted = cJSON_GetObjectItemCaseSensitive(row, "accepted");
        const cJSON* refused = cJSON_GetObjectItemCaseSensitive(row, "refused");
        c.accepted = accepted != nullptr;
        const cJSON* outcome = c.accepted ? accepted : refused;
        c.values = Texts(outcome, "values");
        c.shown = Texts(outcome, "shown");
        c.line = Text(outcome, "line");
        c.problem = Text(outcome, "problem");
        c.key = Text(outcome, "key");
        const cJSON* names = cJSON_GetObjectItemCaseSensitive(outcome, "names");
        for (const cJSON* n = names != nullptr ? names->child : nullptr; n != nullptr;
             n = n->next) {
            c.names.emplace_back(cJSON_IsString(n) ? n->valuestring : "");
        }
        c.faces = Texts(row, "faces");
        if (c.name.empty() || (accepted == nullptr) == (refused == nullptr)) {
            *why = path + ": a row without a name or without its one outcome";
            return {};
        }
        cases.push_back(std::move(c));
    }
    return cases;
}
