#include "base/strings.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace base {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // ASCII letters only, as the "C" locale's tolower folds them, without a call per byte.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]" || h == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace base
