#include "http/answer.h"

#include "base/json.h"
#include "logging/log.h"

namespace http {

using base::Field;

namespace {
struct ErrorInfo {
  std::string Error;
  static constexpr auto Fields() { return std::tuple{Field{"error", &ErrorInfo::Error}}; }
};
}  // namespace

void SendResponse(http::ResponseWriter* writer, int status, std::string_view body) {
  if (writer == nullptr) {
    LOG_ERROR("response writer is missing; the answer is dropped");
    return;
  }
  writer->Header().Set("Content-Type", "application/json");
  writer->WriteHeader(status);
  writer->Write(body);
}

std::string SerializeErrorData(std::string_view message) {
  if (message.empty()) return "{}";
  return base::json::Encode(ErrorInfo{std::string(message)}).value_or("{}");
}

std::string RemoteIp(const http::Request& request) {
  auto ip = request.headers.Get("X-Real-Ip");
  if (ip && !ip->empty()) return std::string(*ip);
  return "127.0.0.1";
}

}  // namespace http
