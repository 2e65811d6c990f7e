#pragma once
// Every signed-in user may change his own display name.
#include "http/context.h"

namespace controllers {

http::Result UpdateUser(http::Context& r);

}  // namespace controllers
