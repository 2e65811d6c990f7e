#pragma once
// Failures travel as values: a function returns Expected<T> (or Expected<void>)
// and the caller decides what to log and answer. Nothing is thrown across modules.
#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string message;
};

template <class T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

}  // namespace base
