#pragma once
// Writing JSON answers and reading what a front proxy reports.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/http.h"

namespace http {

// Writes a complete answer labelled application/json; a missing writer is logged and skipped.
void SendResponse(http::ResponseWriter* writer, int status, std::string_view body);

// {"error": message}, or {} for an empty message.
std::string SerializeErrorData(std::string_view message);

// The JSON document of an answer; nullopt when the value cannot be encoded.
template <class T>
std::optional<std::string> Serialize(const T& data) {
  return base::json::Encode(data);
}

// The address in X-Real-Ip when a front proxy set it, else 127.0.0.1.
std::string RemoteIp(const http::Request& request);

}  // namespace http
