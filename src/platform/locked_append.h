#pragma once

#include <string>
#include <string_view>

// Appends row to the file at path (UTF-8), creating it when missing. The file is locked
// against every other caller of this function, in this process or another, for the length of
// the call: the header goes in first when the file is empty, so it is written exactly once,
// and the header and the row go in one write at the end of the file, so rows of concurrent
// writers never mix. False, with the system's reason in *why, when it could not.
[[nodiscard]] bool AppendLocked(const std::string& path, std::string_view header,
                                std::string_view row, std::string* why = nullptr);
