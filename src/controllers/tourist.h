#pragma once
#include <boost/asio/awaitable.hpp>

#include "http/answer.h"
#include "http/http.h"

namespace controllers {

// The visitors' home page; also the answer to every path that nothing else claims.
boost::asio::awaitable<http::Answer> Home(const http::Request& request);
// The stand-alone 3-D test page.
boost::asio::awaitable<http::Answer> ModelTest(const http::Request& request);

}  // namespace controllers
