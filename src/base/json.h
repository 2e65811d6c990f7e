#pragma once
// JSON of the service, driven by the records' field tables (base/fields.h).
//
// Encoding writes records as objects in table order, lists as arrays (a std::optional
// list that is empty-handed is null, a plain vector is never null), maps with sorted
// keys, float as the shortest text that reads back as the same float, times as RFC 3339.
// Strings escape <, >, &, U+2028 and U+2029 so an answer is safe inside HTML, and bytes
// that are not UTF-8 become U+FFFD.
//
// Decoding is strict about types: integer members take only numbers without fraction or
// exponent, strings only strings, flags only true/false. Keys match members without regard
// to case (an exact match wins), unknown keys are ignored, absent keys and null leave a
// member as it was (null empties a list or an optional).
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/strings.h"
#include "base/time.h"

namespace base::json {

// ---------------------------------------------------------------- encoding

void AppendString(std::string& out, std::string_view s);
// false for NaN and infinities, which JSON cannot hold.
bool AppendFloat(std::string& out, double v, bool single);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// Appends the JSON text of `v`; false when a value cannot be encoded.
template <class T>
bool Append(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendFloat(out, static_cast<double>(v), std::is_same_v<T, float>);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, base::Timestamp>) {
    AppendString(out, base::Rfc3339(v));
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return Append(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      if (!Append(out, v[i])) return false;
    }
    out += ']';
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, item] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      if (!Append(out, item)) return false;
    }
    out += '}';
    return true;
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    out += '{';
    // A record's keys, each as it is written after a comma (`,"key":`), made once per type
    // (and never destroyed: a thread may still write an answer while the process exits).
    static const std::vector<std::string>& keys = *[] {
      auto* written = new std::vector<std::string>;
      ForEachField<T>([&](const auto& f) {
        std::string key = ",";
        AppendString(key, f.key);
        key += ':';
        written->push_back(std::move(key));
      });
      return written;
    }();
    size_t i = 0;
    return ForEachFieldWhile<T>([&](const auto& f) {
             const std::string& key = keys[i];
             out.append(key.data() + (i == 0), key.size() - (i == 0));  // no comma before the first
             ++i;
             return Append(out, v.*(f.member));
           }) &&
           (out += '}', true);
  }
}

template <class T>
std::optional<std::string> Encode(const T& v) {
  // The last text of this type, plus an eighth, is the room the next one starts with: an
  // answer is written without growing its string again and again.
  static thread_local size_t room = 0;
  std::string out;
  out.reserve(room);
  if (!Append(out, v)) return std::nullopt;
  room = std::min<size_t>(out.size() + out.size() / 8, 64 * 1024);
  return out;
}

// ---------------------------------------------------------------- decoding

// Parses one JSON document (nothing may follow it).
base::Expected<boost::json::value> Parse(std::string_view text);

std::string KindName(const boost::json::value& v);
base::Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type);
base::Expected<int64_t> ToInt64(const boost::json::value& v, std::string_view path);
base::Expected<uint64_t> ToUint64(const boost::json::value& v, std::string_view path);
base::Expected<double> ToDouble(const boost::json::value& v, std::string_view path, bool single);
// The member whose key equals `key`, else the first whose key equals it without regard to case.
template <Described T>
int FindField(std::string_view key);
std::string JoinPath(std::string_view path, std::string_view key);

template <class T>
base::Expected<void> Decode(const boost::json::value& v, T& out, std::string_view path = {});

template <Described T>
int FindField(std::string_view key) {
  int exact = -1, folded = -1, i = 0;
  ForEachField<T>([&](const auto& f) {
    if (exact < 0 && f.key == key) exact = i;
    if (folded < 0 && base::EqualFold(f.key, key)) folded = i;
    ++i;
  });
  return exact >= 0 ? exact : folded;
}

template <class T>
base::Expected<void> Decode(const boost::json::value& v, T& out, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(v, *out, path);
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return std::unexpected(TypeError(v, path, "bool"));
      out = v.get_bool();
      return {};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      auto n = ToInt64(v, path);
      if (!n) return std::unexpected(n.error());
      if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
        return std::unexpected(TypeError(v, path, "int"));
      out = static_cast<T>(*n);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      auto n = ToUint64(v, path);
      if (!n) return std::unexpected(n.error());
      if (*n > std::numeric_limits<T>::max()) return std::unexpected(TypeError(v, path, "uint"));
      out = static_cast<T>(*n);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      auto n = ToDouble(v, path, std::is_same_v<T, float>);
      if (!n) return std::unexpected(n.error());
      out = static_cast<T>(*n);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return std::unexpected(TypeError(v, path, "string"));
      out.assign(v.get_string().data(), v.get_string().size());
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return std::unexpected(TypeError(v, path, "array"));
      T items;
      items.reserve(v.get_array().size());
      for (const auto& element : v.get_array()) {
        items.emplace_back();
        if (auto r = Decode(element, items.back(), path); !r) return r;
      }
      out = std::move(items);
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return std::unexpected(TypeError(v, path, "object"));
      for (const auto& entry : v.get_object()) {
        std::string key(entry.key());
        if (auto r = Decode(entry.value(), out[key], JoinPath(path, key)); !r) return r;
      }
      return {};
    } else {
      static_assert(Described<T>, "no JSON form for this type");
      if (!v.is_object()) return std::unexpected(TypeError(v, path, "object"));
      for (const auto& entry : v.get_object()) {
        int index = FindField<T>(entry.key());
        if (index < 0) continue;
        base::Expected<void> result;
        int i = 0;
        ForEachField<T>([&](const auto& f) {
          if (i++ == index) result = Decode(entry.value(), out.*(f.member), JoinPath(path, f.key));
        });
        if (!result) return result;
      }
      return {};
    }
  }
}

// Parses `text` and decodes it into `out`.
template <class T>
base::Expected<void> DecodeText(std::string_view text, T& out) {
  auto doc = Parse(text);
  if (!doc) return std::unexpected(doc.error());
  return Decode(*doc, out);
}

}  // namespace base::json
