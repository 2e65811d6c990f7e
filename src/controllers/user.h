#pragma once
// Signing in with a mailed code, and signing out.
#include "http/context.h"

namespace controllers {

// Without a body: the sign-in page. With one: signs in with an address and its code.
http::Result Login(http::Context& r);
http::Result Logout(http::Context& r);
// Mails a fresh six-digit code to a known address (or a configured administrator's).
http::Result GetVerificationCode(http::Context& r);

}  // namespace controllers
