#pragma once
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "logging/log.h"

namespace http {

// Decodes a request body into a request record; a failure is logged and returned, and the
// caller chooses the answer.
template <class T>
base::Expected<void> JsonParse(std::string_view data, T& target) {
  auto result = base::json::DecodeText(data, target);
  if (!result) LOG_ERROR("Parse request parameters failed: ", result.error());
  return result;
}

}  // namespace http
