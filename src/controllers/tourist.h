#pragma once
#include "http/context.h"

namespace controllers {

// The visitors' home page; also the answer to every path that nothing else claims.
http::Result Home(http::Context& r);
// The stand-alone 3-D test page.
http::Result ModelTest(http::Context& r);

}  // namespace controllers
