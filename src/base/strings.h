#pragma once
// Small text and list helpers shared by every layer.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// ASCII comparison without regard to letter case (header names, configuration keys).
bool EqualFold(std::string_view a, std::string_view b);

// localhost, a name under .localhost, 127.0.0.0/8 or ::1 (bare or in brackets): addresses
// that never leave this machine.
bool IsLoopbackHost(std::string_view host);

inline bool StringArrayContains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class T>
bool IntArrayContains(const std::vector<T>& list, T n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace base
