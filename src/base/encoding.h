#pragma once
// Base64 (RFC 4648, standard alphabet with padding), as SMTP AUTH and the request
// signatures of object storage write it.
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view in);
// nullopt when `in` is not padded base64.
std::optional<std::string> Base64Decode(std::string_view in);

}  // namespace base
