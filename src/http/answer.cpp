#include "http/answer.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"
#include "http/file_server.h"

namespace http {

using base::Field;

namespace {
struct ErrorInfo {
  std::string Error;
  static constexpr auto Fields() { return std::tuple{Field{"error", &ErrorInfo::Error}}; }
};
}  // namespace

std::string SerializeErrorData(std::string_view message) {
  if (message.empty()) return "{}";
  return base::json::Encode(ErrorInfo{std::string(message)}).value_or("{}");
}

Answer Answer::Json(int status, std::string document) {
  Answer a;
  a.status = status;
  a.contentType = "application/json";
  a.body = std::move(document);
  return a;
}

Answer Answer::Error(int status, std::string_view message) { return Json(status, SerializeErrorData(message)); }

Answer Answer::Page(std::string text) {
  Answer a;
  a.body = std::move(text);
  return a;
}

Answer Answer::Redirect(std::string_view location, int status) {
  Answer a;
  a.status = status;
  a.location = std::string(location);
  return a;
}

Answer Answer::Empty() { return Answer{}; }

Answer Answer::WithCookie(std::string cookie) && {
  cookies.push_back(std::move(cookie));
  return std::move(*this);
}

Answer Answer::Shareable(const Request& request, int64_t maxAgeSeconds) && {
  if (status != 200 || maxAgeSeconds < 0 || !body || (request.method != "GET" && request.method != "HEAD"))
    return std::move(*this);
  // The same answer has the same tag in every process behind a balancer.
  etag = fmt::format("\"{:016x}-{:x}\"", base::StableHash64(*body), body->size());
  cacheControl = fmt::format("public, max-age={}", maxAgeSeconds);
  if (NoneMatch(request.headers, *etag)) {
    status = 304;
    body.reset();
    contentType.reset();
  }
  return std::move(*this);
}

Answer Answer::Then(Answer first, const Answer& later) {
  first.body = later.body;
  return first;
}

void Answer::WriteTo(ResponseWriter& writer) const {
  for (const std::string& cookie : cookies) writer.Header().Add("Set-Cookie", cookie);
  if (location) writer.Header().Set("Location", *location);
  if (contentType) writer.Header().Set("Content-Type", *contentType);
  if (framable) writer.AllowFraming();
  if (disposition) writer.Header().Set("Content-Disposition", *disposition);
  if (cacheControl) writer.Header().Set("Cache-Control", *cacheControl);
  if (etag) writer.Header().Set("ETag", *etag);
  writer.WriteHeader(status);
  if (body) writer.Write(*body);
}

}  // namespace http
