#pragma once
// Administrators add, invite and delete users.
#include "base/base.h"

namespace controllers {

base::Result AddUser(base::Router& r);
base::Result DeleteUser(base::Router& r);

}  // namespace controllers
