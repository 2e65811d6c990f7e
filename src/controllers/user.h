#pragma once
// Signing in with a mailed code, and signing out.
#include "base/base.h"

namespace controllers {

// Without a body: the sign-in page. With one: signs in with an address and its code.
base::Result Login(base::Router& r);
base::Result Logout(base::Router& r);
// Mails a fresh six-digit code to a known address (or a configured administrator's).
base::Result GetVerificationCode(base::Router& r);

}  // namespace controllers
