#include "http/context.h"

#include <exception>

#include "http/answer.h"
#include "logging/log.h"

namespace http {

void ServeRoute(std::string_view path, const RouteHandler& handler, const Request& request, ResponseWriter& writer) {
  if (!request.bodyError.empty()) {
    LOG_ERROR("Read request body failed:", path, request.bodyError);
    http::SendResponse(&writer, 500, "Read request data failed.");
    return;
  }
  Context context{&writer, &request, request.body};
  Result result;
  try {
    result = handler(context);
  } catch (const std::exception& e) {
    LOG_ERROR("route handler failed:", path, e.what());
    http::SendResponse(&writer, 500, http::SerializeErrorData("服务器内部错误"));
    return;
  } catch (...) {
    LOG_ERROR("route handler failed:", path, "unknown exception");
    http::SendResponse(&writer, 500, http::SerializeErrorData("服务器内部错误"));
    return;
  }
  if (result.body) http::SendResponse(&writer, result.status, *result.body);
}

}  // namespace http
