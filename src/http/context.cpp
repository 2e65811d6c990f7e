#include "http/context.h"

#include <exception>

#include "logging/log.h"

namespace http {
namespace {

// A body that could not be read is answered before any handler sees it; false when the body
// was read. The log line names the caller's `site`.
bool answeredBrokenBody(const logging::Site& site, std::string_view path, const Request& request,
                        ResponseWriter& writer) {
  if (request.bodyError.empty()) return false;
  logging::Logp(logging::Level::Error, site, "Read request body failed:", path, request.bodyError);
  Answer::Json(500, "Read request data failed.").WriteTo(writer);
  return true;
}

// The answer to a handler that threw; the log line names the caller's `site`.
Answer handlerThrew(const logging::Site& site, std::string_view path, const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    logging::Logp(logging::Level::Error, site, "route handler failed:", path, e.what());
  } catch (...) {
    logging::Logp(logging::Level::Error, site, "route handler failed:", path, "unknown exception");
  }
  return Answer::Error(500, "服务器内部错误");
}

}  // namespace

void ServeRoute(std::string_view path, const RouteHandler& handler, const Request& request, ResponseWriter& writer) {
  if (answeredBrokenBody(LOG_SITE, path, request, writer)) return;
  Answer answer;
  try {
    answer = handler(request);
  } catch (...) {
    answer = handlerThrew(LOG_SITE, path, std::current_exception());
  }
  answer.WriteTo(writer, request);
}

boost::asio::awaitable<void> ServeRouteAsync(std::string_view path, const AsyncRouteHandler& handler,
                                             const Request& request, ResponseWriter& writer) {
  if (answeredBrokenBody(LOG_SITE, path, request, writer)) co_return;
  Answer answer;
  try {
    answer = co_await handler(request);
  } catch (...) {
    answer = handlerThrew(LOG_SITE, path, std::current_exception());
  }
  answer.WriteTo(writer, request);
}

}  // namespace http
