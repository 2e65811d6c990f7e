#include "http/answer.h"

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"
#include "http/file_server.h"
#include "http/gzip.h"

namespace http {

using base::Field;

namespace {
struct ErrorInfo {
  std::string Error;
  static constexpr auto Fields() { return std::tuple{Field{"error", &ErrorInfo::Error}}; }
};
// Smaller answers go out as they are: a few hundred bytes saved would not pay for the work.
constexpr size_t kCompressFrom = 1024;

// Pages carry no secret, and a shared JSON answer (one with an ETag) is the same for every
// client; any other answer may hold something of one caller's beside what a request put there,
// and its compressed length would leak it (BREACH), so it goes out as it is.
bool compressible(const Answer& a, std::string_view type) {
  return type.starts_with("text/html") || (a.etag && type.starts_with("application/json"));
}

// Every header field of the answer but its body's.
void writeFields(const Answer& a, ResponseWriter& writer) {
  for (const std::string& cookie : a.cookies) writer.Header().Add("Set-Cookie", cookie);
  if (a.location) writer.Header().Set("Location", *a.location);
  if (a.contentType) writer.Header().Set("Content-Type", *a.contentType);
  if (a.framable) writer.AllowFraming();
  if (a.disposition) writer.Header().Set("Content-Disposition", *a.disposition);
  if (a.cacheControl) writer.Header().Set("Cache-Control", *a.cacheControl);
  if (a.etag) writer.Header().Set("ETag", *a.etag);
  if (a.byLanguage) writer.Header().Set("Vary", "Accept-Language");
}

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
  writeFields(*this, writer);
  writer.WriteHeader(status);
  if (body) writer.Write(*body);
}

void Answer::WriteTo(ResponseWriter& writer, const Request& request) const {
  // A download stays the file it names.
  if (!body || body->size() < kCompressFrom || disposition) return WriteTo(writer);
  // A page's type is read from its first bytes, which are no longer readable once packed.
  std::string type = contentType ? *contentType : DetectContentType(*body);
  if (!compressible(*this, type)) return WriteTo(writer);
  PackedAnswers::Packed packed;
  if (AcceptsGzip(request.headers)) packed = SharedPackedAnswers().Get(base::StableHash64(*body), *body);
  writeFields(*this, writer);
  writer.Header().Set("Vary", byLanguage ? "Accept-Encoding, Accept-Language" : "Accept-Encoding");
  if (!packed) {
    writer.WriteHeader(status);
    writer.Write(*body);
    return;
  }
  writer.Header().Set("Content-Type", type);
  writer.Header().Set("Content-Encoding", "gzip");
  if (etag && !etag->starts_with("W/")) writer.Header().Set("ETag", "W/" + *etag);
  writer.WriteHeader(status);
  writer.WriteShared(SharedBody{packed, *packed});
}

}  // namespace http
