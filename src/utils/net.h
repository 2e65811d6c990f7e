#pragma once
// Writing JSON answers and reading what a front proxy reports.
#include <string>
#include <string_view>

#include "base/http.h"

namespace utils {

// Writes a complete answer labelled application/json; a missing writer is logged and skipped.
void SendResponse(base::ResponseWriter* writer, int status, std::string_view body);

// {"error": message}, or {} for an empty message.
std::string SerializeErrorData(std::string_view message);

// The address in X-Real-Ip when a front proxy set it, else 127.0.0.1.
std::string RemoteIp(const base::Request& request);

}  // namespace utils
