#include "http/context.h"

#include <exception>

#include "logging/log.h"

namespace http {

void ServeRoute(std::string_view path, const RouteHandler& handler, const Request& request, ResponseWriter& writer) {
  if (!request.bodyError.empty()) {
    LOG_ERROR("Read request body failed:", path, request.bodyError);
    Answer::Json(500, "Read request data failed.").WriteTo(writer);
    return;
  }
  Answer answer;
  try {
    answer = handler(request);
  } catch (const std::exception& e) {
    LOG_ERROR("route handler failed:", path, e.what());
    answer = Answer::Error(500, "服务器内部错误");
  } catch (...) {
    LOG_ERROR("route handler failed:", path, "unknown exception");
    answer = Answer::Error(500, "服务器内部错误");
  }
  answer.WriteTo(writer);
}

boost::asio::awaitable<void> ServeRouteAsync(std::string_view path, const AsyncRouteHandler& handler,
                                             const Request& request, ResponseWriter& writer) {
  if (!request.bodyError.empty()) {
    LOG_ERROR("Read request body failed:", path, request.bodyError);
    Answer::Json(500, "Read request data failed.").WriteTo(writer);
    co_return;
  }
  Answer answer;
  try {
    answer = co_await handler(request);
  } catch (const std::exception& e) {
    LOG_ERROR("route handler failed:", path, e.what());
    answer = Answer::Error(500, "服务器内部错误");
  } catch (...) {
    LOG_ERROR("route handler failed:", path, "unknown exception");
    answer = Answer::Error(500, "服务器内部错误");
  }
  answer.WriteTo(writer);
}

}  // namespace http
