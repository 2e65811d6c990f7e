#pragma once
// The route table: five static prefixes served from directories, exact paths answered
// through the request wrapper, and "/" for every other path.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "http/http.h"

namespace routers {

// Registers `path` as an exact path answered by `handler` through the request wrapper
// (routers/route.h declares a handler with its access and input).
void addRouter(std::string path, http::RouteHandler handler);
// The same for a route that runs on the connection's event loop (see LoopHandler in route.h).
void addRouter(std::string path, http::AsyncRouteHandler handler);
// Serves files from `dir` (relative to the working directory) under `prefix`, which ends in "/".
void addPrefix(std::string prefix, std::string dir);

// Start-up step 7: the static prefixes, then the routes.
void InitRouter();
// Start-up: whether the Strict-Transport-Security that every HTTPS answer carries also
// covers subdomains.
void SetStrictTransportSecurity(bool includeSubdomains);

// The listener's handler: path cleaning, exact routes, static prefixes, the catch-all.
void Serve(http::Request& request, http::ResponseWriter& writer);

// True when `request` is for a route that runs on the connection's event loop: ServeOnLoop
// answers it there, without a thread hand-off.
bool OnLoop(const http::Request& request);
boost::asio::awaitable<void> ServeOnLoop(http::Request& request, http::ResponseWriter& writer);

// True when Serve answers `request` without a route handler (a static file, a redirect or
// a 400), i.e. with nothing slower than a look at the disk.
bool AnswersAtOnce(const http::Request& request);

}  // namespace routers
