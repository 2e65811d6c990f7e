// The configuration reader: both files decode or fail with an error, never worse, and what
// decodes writes out and reads back as the same settings.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "check.h"
#include "config/config.h"

namespace {

template <class T>
void roundTrip(const T& decoded, base::Expected<T> (*decode)(std::string_view)) {
  auto text = base::json::Encode(decoded);
  FUZZ_CHECK(text.has_value());
  auto again = decode(*text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(base::json::Encode(*again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto conf = config::DecodeConfig(text)) roundTrip(*conf, config::DecodeConfig);
  if (auto exhibition = config::DecodeExhibitionConfig(text)) {
    roundTrip(*exhibition, config::DecodeExhibitionConfig);
    for (int64_t style : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, INT64_MAX})
      for (int64_t room : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{5}, INT64_MIN})
        FUZZ_CHECK(exhibition->Styles.contains(std::to_string(style)) ||
                   config::NumberOfPosition(*exhibition, style, room) == 0);
  }
  return 0;
}
