#pragma once
// What a route answers, as a value, and what a front proxy reports.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/http.h"

namespace http {

// {"error": message}, or {} for an empty message.
std::string SerializeErrorData(std::string_view message);

// The JSON document of an answer; nullopt when the value cannot be encoded.
template <class T>
std::optional<std::string> Serialize(const T& data) {
  return base::json::Encode(data);
}

// A route's whole answer. Handlers return one; the request wrapper writes it, in one place.
struct Answer {
  int status = 200;
  std::vector<std::string> cookies;        // Set-Cookie fields, in order
  std::optional<std::string> location;     // a redirect's target
  std::optional<std::string> contentType;  // none: derived from the body's first bytes
  std::optional<std::string> disposition;  // Content-Disposition, for a download
  std::optional<std::string> body;
  std::optional<std::string> cacheControl, etag;  // set by Shareable only
  bool framable = false;                          // a visitor page: ResponseWriter::AllowFraming
  bool byLanguage = false;                        // the body follows the request's Accept-Language (Vary)

  // A JSON document labelled application/json.
  static Answer Json(int status, std::string document);
  // {"error": message} ({} for an empty message).
  static Answer Error(int status, std::string_view message);
  // A 200 with the JSON document of `value`; a 200 without a body when it cannot be encoded.
  template <class T>
  static Answer Of(const T& value) {
    auto document = Serialize(value);
    return document ? Json(200, std::move(*document)) : Empty();
  }
  // A rendered page: 200, its type taken from its first bytes.
  static Answer Page(std::string text);
  // A redirect to a path of this site.
  static Answer Redirect(std::string_view location, int status = 302);
  // A 200 without a body.
  static Answer Empty();

  Answer WithCookie(std::string cookie) &&;

  // This answer, when it is a 200 to a GET or HEAD, as one that every client sees alike:
  // browsers and shared caches may keep it `maxAgeSeconds` (Cache-Control: public), and it
  // carries a strong ETag of its body; a request whose If-None-Match names that tag gets 304
  // without a body. Any other answer, or a negative age, is returned as it is.
  Answer Shareable(const Request& request, int64_t maxAgeSeconds) &&;

  // What a client receives when `first` was under way before `later` was written: the
  // first status and header fields, with the later body (its type then comes from its bytes).
  static Answer Then(Answer first, const Answer& later);

  void WriteTo(ResponseWriter& writer) const;
  // The same for an answer to `request`: a page or a shared JSON answer (Shareable) of a
  // kilobyte or more goes out gzipped when the request's Accept-Encoding allows it, and says it
  // varies with that field either way. Its ETag then turns weak: the bytes differ, the answer
  // does not. Other answers go out as they are.
  void WriteTo(ResponseWriter& writer, const Request& request) const;
};

}  // namespace http
