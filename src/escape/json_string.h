#pragma once

#include <string>
#include <string_view>

// A string as the JSON library writes it: quotation mark, backslash and the C0 controls
// escaped, every other byte as it is; like the C string it would be given, it ends at a NUL.
// For lines written by the thousand a second, where building a JSON tree per line costs most.
void AppendJsonString(std::string& out, std::string_view text);
