#include "media/url_matcher.h"

#include <re2/re2.h>

namespace media {
namespace {

// Characters that cannot stand in a written URL (see the header). RE2 reads the text as
// UTF-8, so a byte that is not valid UTF-8 matches no class and ends a URL as well.
#define VENUE_URL_STOPS                                                         \
  "\\x00-\\x20\\x7f\"<>\\\\^`{|}"                                               \
  "\\x{80}-\\x{a0}\\x{ab}\\x{bb}\\x{1680}\\x{2000}-\\x{200b}\\x{2018}\\x{2019}" \
  "\\x{201c}\\x{201d}\\x{2026}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"             \
  "\\x{3000}-\\x{3002}\\x{3008}-\\x{3011}\\x{3014}-\\x{301f}\\x{feff}"          \
  "\\x{ff01}\\x{ff08}\\x{ff09}\\x{ff0c}\\x{ff1a}\\x{ff1b}\\x{ff1f}"

// A URL before trailing punctuation is given back.
constexpr const char* kPattern = "(?i:https?)://[^" VENUE_URL_STOPS "/?#][^" VENUE_URL_STOPS "]*";

#undef VENUE_URL_STOPS

const RE2& urlPattern() {
  static const RE2 re(kPattern);
  return re;
}

bool closesSentence(char c) { return std::string_view(".,;:!?'").find(c) != std::string_view::npos; }

// Gives back what closes the surrounding sentence rather than the address.
std::string_view trimTrailing(std::string_view url) {
  size_t opens[2] = {0, 0}, closes[2] = {0, 0};  // "()" and "[]"
  for (char c : url) {
    if (c == '(') ++opens[0];
    if (c == ')') ++closes[0];
    if (c == '[') ++opens[1];
    if (c == ']') ++closes[1];
  }
  while (!url.empty()) {
    char last = url.back();
    int pair = last == ')' ? 0 : last == ']' ? 1 : -1;
    bool unbalanced = pair >= 0 && closes[pair] > opens[pair];
    if (!closesSentence(last) && !unbalanced) break;
    if (unbalanced) --closes[pair];
    url.remove_suffix(1);
  }
  return url;
}

}  // namespace

std::vector<std::string> FindUrls(std::string_view text) {
  std::vector<std::string> urls;
  const RE2& re = urlPattern();
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    std::string_view url = trimTrailing(std::string_view(match.data(), match.size()));
    size_t start = static_cast<size_t>(match.data() - text.data());
    // The scheme and "//" are never given back, so the scan always moves on.
    pos = start + url.size();
    if (url.substr(url.find("//") + 2).empty()) continue;
    urls.emplace_back(url);
  }
  return urls;
}

}  // namespace media
