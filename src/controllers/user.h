#pragma once
// Signing in with a mailed code, and signing out.
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/fields.h"
#include "http/answer.h"
#include "http/http.h"

namespace controllers {

struct EmailInfo {
  std::string Email;
  static constexpr auto Fields() { return std::tuple{base::Field{"email", &EmailInfo::Email}}; }
};

// Without a body: the sign-in page. With one: signs in with an address and its code. A
// caller already signed in goes to the console before any body is read.
boost::asio::awaitable<http::Answer> Login(const http::Request& request);
boost::asio::awaitable<http::Answer> Logout(const http::Request& request);
// Mails a fresh six-digit code to a known address (or a configured administrator's).
boost::asio::awaitable<http::Answer> GetVerificationCode(const http::Request& request, const EmailInfo& req);

}  // namespace controllers
