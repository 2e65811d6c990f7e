#include "http/answer.h"

#include <zlib.h>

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
// Smaller answers go out as they are: a few hundred bytes saved would not pay for the work.
constexpr size_t kCompressFrom = 1024;

// Pages carry no secret, and a shared JSON answer (one with an ETag) is the same for every
// client; any other answer may hold something of one caller's beside what a request put there,
// and its compressed length would leak it (BREACH), so it goes out as it is.
bool compressible(const Answer& a, std::string_view type) {
  return type.starts_with("text/html") || (a.etag && type.starts_with("application/json"));
}

// The bytes as one gzip member; nullopt when zlib fails or the result would not be smaller.
std::optional<std::string> gzipped(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&z, Z_FINISH);
  size_t written = z.total_out;
  deflateEnd(&z);
  if (done != Z_STREAM_END || written >= bytes.size()) return std::nullopt;
  out.resize(written);
  return out;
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
  std::optional<std::string> packed;
  if (AcceptsGzip(request.headers)) packed = gzipped(*body);
  writeFields(*this, writer);
  writer.Header().Set("Vary", "Accept-Encoding");
  if (!packed) {
    writer.WriteHeader(status);
    writer.Write(*body);
    return;
  }
  writer.Header().Set("Content-Type", type);
  writer.Header().Set("Content-Encoding", "gzip");
  if (etag && !etag->starts_with("W/")) writer.Header().Set("ETag", "W/" + *etag);
  writer.WriteHeader(status);
  writer.Write(*packed);
}

}  // namespace http
