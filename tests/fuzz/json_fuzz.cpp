// JSON binding: decoding a request record of every member kind, and encoding it again.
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
    return std::tuple{base::Field{"flag", &Record::Flag},     base::Field{"id", &Record::Id},
                      base::Field{"user_id", &Record::UserId}, base::Field{"style", &Record::Style},
                      base::Field{"small", &Record::Small},   base::Field{"price", &Record::Price},
                      base::Field{"ratio", &Record::Ratio},   base::Field{"name", &Record::Name},
                      base::Field{"tags", &Record::Tags},     base::Field{"order", &Record::Order},
                      base::Field{"counts", &Record::Counts}, base::Field{"items", &Record::Items},
                      base::Field{"cover", &Record::Cover}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A decoded record encodes to a text that decodes to a record encoding the same way.
  Record record;
  if (base::json::DecodeText(text, record)) {
    auto encoded = base::json::Encode(record);
    FUZZ_CHECK(encoded.has_value());
    Record again;
    FUZZ_CHECK(base::json::DecodeText(*encoded, again).has_value());
    FUZZ_CHECK(base::json::Encode(again) == encoded);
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
