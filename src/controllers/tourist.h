#pragma once
#include "http/answer.h"

namespace controllers {

// The visitors' home page; also the answer to every path that nothing else claims.
http::Answer Home();
// The stand-alone 3-D test page.
http::Answer ModelTest();

}  // namespace controllers
