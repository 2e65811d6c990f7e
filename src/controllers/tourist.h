#pragma once
#include "http/answer.h"
#include "http/http.h"

namespace controllers {

// The visitors' home page; also the answer to every path that nothing else claims.
http::Answer Home(const http::Request& request);
// The stand-alone 3-D test page.
http::Answer ModelTest(const http::Request& request);

}  // namespace controllers
