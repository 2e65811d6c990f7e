// The URL matcher: every address found is written in the text, in order and without
// overlap, starts with its scheme, holds no character that ends a URL, gives back what
// closes a sentence, and is found again on its own.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "check.h"
#include "media/url_matcher.h"

namespace {

bool hasScheme(std::string_view url) {
  return base::EqualFold(url.substr(0, 7), "http://") || base::EqualFold(url.substr(0, 8), "https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t from = 0;
  for (const std::string& url : media::FindUrls(text)) {
    size_t at = text.find(url, from);
    FUZZ_CHECK(at != std::string_view::npos);
    from = at + url.size();
    FUZZ_CHECK(hasScheme(url));
    std::string_view rest = std::string_view(url).substr(url.find("//") + 2);
    FUZZ_CHECK(!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#');
    for (unsigned char c : url)
      FUZZ_CHECK(c > 0x20 && c != 0x7f && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos);
    FUZZ_CHECK(std::string_view(".,;:!?'").find(url.back()) == std::string_view::npos);
    auto alone = media::FindUrls(url);
    FUZZ_CHECK(alone.size() == 1 && alone.front() == url);
  }
  return 0;
}
