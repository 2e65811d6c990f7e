#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace utils {

// The JSON document of an answer; nullopt when the value cannot be encoded.
template <class T>
std::optional<std::string> Serialize(const T& data) {
  return json::Encode(data);
}

inline bool StringArrayContains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <class T>
bool IntArrayContains(const std::vector<T>& list, T n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace utils
