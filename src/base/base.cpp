/*
 * Runs one route handler for a request. It answers 500 when the body could not be read or the
 * handler throws. Otherwise it sends the handler's status and body, if the handler gave a body.
 */
#include "base/base.h"

#include <exception>

#include "logging/log.h"
#include "utils/net.h"

namespace base {

void ServeRoute(std::string_view path, RouteHandler handler, const Request& request, ResponseWriter& writer) {
  if (!request.bodyError.empty()) {
    LOG_ERROR("Read request body failed:", path, request.bodyError);
    utils::SendResponse(&writer, 500, "Read request data failed.");
    return;
  }
  Router router{&writer, &request, request.body};
  Result result;
  try {
    result = handler(router);
  } catch (const std::exception& e) {
    LOG_ERROR("route handler failed:", path, e.what());
    utils::SendResponse(&writer, 500, utils::SerializeErrorData("服务器内部错误"));
    return;
  } catch (...) {
    LOG_ERROR("route handler failed:", path, "unknown exception");
    utils::SendResponse(&writer, 500, utils::SerializeErrorData("服务器内部错误"));
    return;
  }
  // A result without a body sends nothing here.
  if (result.body) utils::SendResponse(&writer, result.status, *result.body);
}

}  // namespace base
