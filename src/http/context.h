#pragma once
// What every route handler receives and returns.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// The request context: one request as a route handler sees it.
struct Context {
  ResponseWriter* Writer;  // a handler that renders a page or redirects writes here itself
  const Request* Req;
  std::string Data;  // the body, at most 1 MiB; empty when there is none
};

// A handler's status and body; no body means the handler has answered by itself.
struct Result {
  int status = 200;
  std::optional<std::string> body;
};

using RouteHandler = std::function<Result(Context&)>;

// The request wrapper: hands the body (cut at 1 MiB) to the handler and writes its result
// as a JSON answer. A body that could not be read is answered 500 without calling the
// handler; anything the handler throws is logged and answered 500.
void ServeRoute(std::string_view path, const RouteHandler& handler, const Request& request, ResponseWriter& writer);

}  // namespace http
