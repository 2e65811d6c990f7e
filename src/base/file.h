#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// strerror text in lower case: "no such file or directory".
std::string ErrnoText(int err);

// The whole file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Expected<std::string> ReadFile(const std::string& path);

}  // namespace base
