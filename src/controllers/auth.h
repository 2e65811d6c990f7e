#pragma once
#include "http/context.h"

namespace controllers {

// Short-lived credentials with which the browser uploads media under the caller's folder.
http::Result AliyunSts(http::Context& r);

}  // namespace controllers
