#pragma once
#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "http/answer.h"

namespace controllers {

// Short-lived credentials with which the browser uploads media under the caller's folder.
boost::asio::awaitable<http::Answer> AliyunSts(const auth::JWTCustomClaims& claims);

}  // namespace controllers
