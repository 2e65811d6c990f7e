// The query decoder: pairs, percent-escapes, decimal integers and the filling of a record.
#include <charconv>
#include <cstdint>
#include <string>
#include <tuple>

#include "check.h"
#include "http/query.h"

namespace {

struct Listing {
  int64_t Page = 0;
  std::string Name;
  int64_t Type = 0;
  static constexpr auto Fields() {
    return std::tuple{base::Field{"page", &Listing::Page}, base::Field{"name", &Listing::Name},
                      base::Field{"type", &Listing::Type}};
  }
};

void checkInteger(std::string_view text) {
  auto n = http::ParseInt64(text);
  // The standard reader agrees wherever both read the whole text (it takes no "+").
  std::string_view plain = text.starts_with('+') && !text.substr(1).starts_with('-') ? text.substr(1) : text;
  int64_t expected = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), expected);
  bool standard = ec == std::errc{} && end == plain.data() + plain.size() && !plain.empty();
  FUZZ_CHECK(standard == n.has_value());
  if (n) {
    FUZZ_CHECK(*n == expected);
    FUZZ_CHECK(http::ParseInt64(std::to_string(*n)).value_or(0) == *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  http::QueryValues values = http::ParseQueryString(raw);
  // Written out again with every byte escaped, the pairs read back as they are.
  std::string again;
  for (const auto& [k, v] : values) {
    if (!again.empty()) again += '&';
    again += fuzz::EscapeAll(k) + "=" + fuzz::EscapeAll(v);
  }
  http::QueryValues reread = http::ParseQueryString(again);
  FUZZ_CHECK(reread == values);

  for (bool plus : {false, true}) {
    FUZZ_CHECK(http::Unescape(fuzz::EscapeAll(raw), plus) == std::string(raw));
    if (auto once = http::Unescape(raw, plus)) FUZZ_CHECK(once->size() <= raw.size());
  }

  checkInteger(raw.substr(0, 24));

  http::Request request;
  request.rawQuery = std::string(raw);
  Listing listing;
  auto filled = http::ParseQuery(request, listing);
  if (filled) FUZZ_CHECK(listing.Name == http::QueryFirst(values, "name").value_or(""));
  return 0;
}
