#pragma once
#include "base/base.h"

namespace controllers {

// The visitors' home page; also the answer to every path that nothing else claims.
base::Result Home(base::Router& r);
// The stand-alone 3-D test page.
base::Result ModelTest(base::Router& r);

}  // namespace controllers
