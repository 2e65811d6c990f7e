#pragma once
// Records are described once: a static field table names each member's key (JSON key or
// query key) and, for stored records, its column and column definition. JSON decoding,
// query decoding, JSON encoding, row mapping and the schema all walk that one table.
//
//   struct EmailInfo {
//     std::string Email;
//     static constexpr auto Fields() { return std::tuple{base::Field{"email", &EmailInfo::Email}}; }
//   };
#include <string_view>
#include <tuple>
#include <type_traits>

namespace base {

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  std::string_view column{};   // stored records only
  std::string_view sqlType{};  // stored records only: the column definition after its name
};
template <class C, class M>
Field(std::string_view, M C::*) -> Field<C, M>;
template <class C, class M>
Field(std::string_view, M C::*, std::string_view, std::string_view) -> Field<C, M>;

template <class T>
concept Described = requires {
  T::Fields();
};

// Calls fn(field) for every field of T, in table order.
template <Described T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::Fields());
}

// Calls fn(field) in table order until it returns false; returns false if it stopped.
template <Described T, class Fn>
constexpr bool ForEachFieldWhile(Fn&& fn) {
  return std::apply([&](const auto&... f) { return (fn(f) && ...); }, T::Fields());
}

}  // namespace base
