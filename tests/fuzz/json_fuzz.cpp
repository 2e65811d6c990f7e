// JSON binding: decoding a request record of every member kind, and encoding it again.
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "check.h"

namespace {

struct Inner {
  std::string Media;
  std::vector<int64_t> Ids;
  static constexpr auto Fields() {
    return std::tuple{base::Field{"media", &Inner::Media}, base::Field{"ids", &Inner::Ids}};
  }
};

struct Record {
  bool Flag = false;
  int64_t Id = 0;
  uint64_t UserId = 0;
  int32_t Style = 0;
  uint8_t Small = 0;
  double Price = 0;
  float Ratio = 0;
  std::string Name;
  std::vector<std::string> Tags;
  std::optional<std::vector<int64_t>> Order;
  std::map<std::string, int64_t> Counts;
  std::vector<Inner> Items;
  std::optional<Inner> Cover;
  static constexpr auto Fields() {
    return std::tuple{base::Field{"flag", &Record::Flag},      base::Field{"id", &Record::Id},
                      base::Field{"user_id", &Record::UserId}, base::Field{"style", &Record::Style},
                      base::Field{"small", &Record::Small},    base::Field{"price", &Record::Price},
                      base::Field{"ratio", &Record::Ratio},    base::Field{"name", &Record::Name},
                      base::Field{"tags", &Record::Tags},      base::Field{"order", &Record::Order},
                      base::Field{"counts", &Record::Counts},  base::Field{"items", &Record::Items},
                      base::Field{"cover", &Record::Cover}};
  }
};

// Two decoded documents alike, numbers that are not integers within a few units in the last
// place: Boost.JSON 1.81 reads long or large decimals to within an ulp or two, not exactly, so
// a double written in its shortest form may read back one ulp away.
bool Alike(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() || b.is_double()) {
    if (!a.is_number() || !b.is_number()) return false;
    double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (const auto& member : p) {
      const auto* other = q.if_contains(member.key());
      if (!other || !Alike(member.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (!Alike(p[i], q[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A decoded record encodes to a text that decodes to a record encoding the same way (its
  // non-integer numbers to within the reader's precision).
  Record record;
  if (base::json::DecodeText(text, record)) {
    auto encoded = base::json::Encode(record);
    FUZZ_CHECK(encoded.has_value());
    Record again;
    FUZZ_CHECK(base::json::DecodeText(*encoded, again).has_value());
    auto reencoded = base::json::Encode(again);
    FUZZ_CHECK(reencoded.has_value());
    if (*reencoded != *encoded) {
      auto first = base::json::Parse(*encoded), second = base::json::Parse(*reencoded);
      FUZZ_CHECK(first.has_value() && second.has_value() && Alike(*first, *second));
    }
  }

  // Any bytes become a JSON string. Text that is UTF-8 reads back as it was; other bytes
  // read back as U+FFFD, and what was read back is written and read again unchanged.
  std::string quoted;
  base::json::AppendString(quoted, text);
  FUZZ_CHECK(quoted.find('<') == std::string::npos && quoted.find('>') == std::string::npos);
  auto parsed = base::json::Parse(quoted);
  FUZZ_CHECK(parsed.has_value() && parsed->is_string());
  std::string decoded(parsed->get_string());
  if (quoted.find("\\ufffd") == std::string::npos) FUZZ_CHECK(decoded == text);
  std::string requoted;
  base::json::AppendString(requoted, decoded);
  auto reparsed = base::json::Parse(requoted);
  FUZZ_CHECK(reparsed.has_value() && reparsed->is_string() && std::string_view(reparsed->get_string()) == decoded);
  return 0;
}
