#pragma once
// Every signed-in user may change his own display name.
#include "base/base.h"

namespace controllers {

base::Result UpdateUser(base::Router& r);

}  // namespace controllers
