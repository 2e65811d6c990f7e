#pragma once
// The request wrapper: what every route handler receives and returns.
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/answer.h"
#include "http/http.h"

namespace http {

// A route handler sees the request (its body cut at kMaxBodyBytes) and returns its answer.
using RouteHandler = std::function<Answer(const Request&)>;

// Calls the handler and writes its answer. A body that could not be read is answered 500
// without calling the handler; anything the handler throws is logged and answered 500.
void ServeRoute(std::string_view path, const RouteHandler& handler, const Request& request, ResponseWriter& writer);

// A route handler that is a coroutine: it runs on the connection's own event loop and awaits
// the database there instead of holding a thread.
using AsyncRouteHandler = std::function<boost::asio::awaitable<Answer>(const Request&)>;

// ServeRoute for such a handler; the request and writer must outlive the await.
boost::asio::awaitable<void> ServeRouteAsync(std::string_view path, const AsyncRouteHandler& handler,
                                             const Request& request, ResponseWriter& writer);

}  // namespace http
