#pragma once
// Failures travel as values: a function returns Expected<T> (or Expected<void>)
// and the caller decides what to log and answer. Nothing is thrown across modules.
// A caller that tells failures apart decides on the category, never on the message (no
// route does today: each route's answers are fixed per step, whatever the cause).
#include <expected>
#include <string>
#include <utility>

namespace base {

enum class ErrorCategory {
  Unavailable,  // a service, file or resource could not do its part (the default)
  NotFound,     // what was asked for does not exist
  Invalid,      // the input is malformed or out of range
  Conflict,     // the operation collides with what is already there
};

struct Error {
  std::string message;
  ErrorCategory category = ErrorCategory::Unavailable;

  bool Is(ErrorCategory c) const { return category == c; }
};

template <class T = void>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

inline std::unexpected<Error> Fail(ErrorCategory category, std::string message) {
  return std::unexpected(Error{std::move(message), category});
}

}  // namespace base
