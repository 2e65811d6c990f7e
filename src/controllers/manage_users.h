#pragma once
// Administrators add, invite and delete users.
#include "http/context.h"

namespace controllers {

http::Result AddUser(http::Context& r);
http::Result DeleteUser(http::Context& r);

}  // namespace controllers
