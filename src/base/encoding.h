#pragma once
// The byte-to-text encodings: base64 (RFC 4648, standard alphabet with padding, as SMTP
// AUTH and the request signatures of object storage write it), its URL-safe form for
// tokens, hexadecimal, and percent-encoding.
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view in);
// nullopt when `in` is not padded base64.
std::optional<std::string> Base64Decode(std::string_view in);

// The URL-safe alphabet ("-" and "_") without padding.
std::string Base64UrlEncode(std::string_view in);
// The URL-safe alphabet; padding is optional, and when present it must complete the last
// group of four. nullopt for any other character.
std::optional<std::string> Base64UrlDecode(std::string_view in);

// Two lower-case hexadecimal digits per byte.
std::string HexEncode(std::string_view bytes);

// Every byte but ASCII letters, digits and the characters in `keep` becomes %XX (upper case).
std::string PercentEncode(std::string_view s, std::string_view keep);
// %XX becomes its byte (either case), and "+" a blank when `plusIsSpace`; nullopt for an
// invalid escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace);

}  // namespace base
