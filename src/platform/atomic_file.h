#pragma once

#include <string>
#include <string_view>

// Writes content to path (UTF-8) through a temporary file in the same folder and a rename, so
// a full disk or a crash never leaves half a file. False, with the system's reason in *why,
// when it could not; the old file is then untouched. A new file is readable and writable by
// its owner only (on POSIX; a parameter file holds the access-point password); a replaced
// file keeps its permissions.
[[nodiscard]] bool WriteFileAtomically(const std::string& path, std::string_view content,
                                       std::string* why = nullptr);
