#pragma once
// Filling request records from the URL query through their field tables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "http/http.h"

namespace http {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Pairs separated by "&", percent-decoded with "+" read as a blank; a pair that holds ";"
// or whose encoding is invalid is skipped.
QueryValues ParseQueryString(std::string_view raw);
// The first value given for `key`.
std::optional<std::string> QueryFirst(const QueryValues& values, std::string_view key);
// Percent-decoding; nullopt for an invalid escape.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

// A signed decimal of at most 64 bits: optional sign, then digits only.
base::Expected<int64_t> ParseInt64(std::string_view text);

// Only records can be filled from a query.
template <class T>
consteval bool shouldBeStruct() {
  return base::Described<T>;
}

// Fills each member of `target` in table order from the first value of its key: an integer
// from its decimal text (absent or empty: 0), a text as given (absent: empty). The first
// integer that does not convert ends the decoding with its error; members filled before it
// keep their new values.
template <class T>
base::Expected<void> ParseQuery(const http::Request& request, T& target) {
  static_assert(shouldBeStruct<T>(), "Input should be struct");
  QueryValues values = ParseQueryString(request.rawQuery);
  base::Expected<void> result;
  base::ForEachFieldWhile<T>([&](const auto& field) {
    using M = std::remove_reference_t<decltype(target.*(field.member))>;
    std::string value = QueryFirst(values, field.key).value_or("");
    if constexpr (std::is_same_v<M, int64_t>) {
      if (value.empty()) {
        target.*(field.member) = 0;
        return true;
      }
      auto n = ParseInt64(value);
      if (!n) {
        result = std::unexpected(n.error());
        return false;
      }
      target.*(field.member) = *n;
    } else if constexpr (std::is_same_v<M, std::string>) {
      target.*(field.member) = std::move(value);
    }
    return true;
  });
  return result;
}

}  // namespace http
