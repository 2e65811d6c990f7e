/*
 * Parses query strings into ordered key/value pairs, finds a key's first value, and reads signed
 * 64-bit decimals, with error texts in the form of Go's strconv.
 */
#include "http/query.h"

#include <limits>

#include "base/encoding.h"

namespace http {
namespace {

// Backslash-escapes quotes and backslashes so the text can sit inside quotes, as a"b → "a\"b".
std::string quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  return base::PercentDecode(s, plusIsSpace);
}

QueryValues ParseQueryString(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pairs, as from "a=1&&b=2", are skipped, and so is a whole pair that contains ';'.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A key without '=' gets an empty value.
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto k = Unescape(key, true);
    if (!k) continue;
    auto v = Unescape(value, true);
    if (!v) continue;
    values.emplace_back(std::move(*k), std::move(*v));
  }
  return values;
}

std::optional<std::string> QueryFirst(const QueryValues& values, std::string_view key) {
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return std::nullopt;
}

base::Expected<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto syntax = [&] {
    return base::Fail(base::ErrorCategory::Invalid, "strconv.ParseInt: parsing " + quote(text) + ": invalid syntax");
  };
  if (s.empty()) return syntax();
  uint64_t magnitude = 0;
  bool overflow = false;
  // A negative number may reach 2^63, a positive one only 2^63 − 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return syntax();
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The test runs before multiplying. For "9223372036854775808", magnitude is 922337203685477580
    // when d is 8, and (limit − 8) / 10 is 922337203685477579, so it overflows. The loop goes on,
    // so a later non-digit still gives a syntax error.
    if (magnitude > (limit - d) / 10)
      overflow = true;
    else
      magnitude = magnitude * 10 + d;
  }
  if (overflow)
    return base::Fail(base::ErrorCategory::Invalid,
                      "strconv.ParseInt: parsing " + quote(text) + ": value out of range");
  if (negative)
    return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace http
