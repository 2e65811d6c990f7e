#pragma once
// What a route answers, as a value, and what a front proxy reports.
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
  bool framable = false;  // a visitor page: ResponseWriter::AllowFraming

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

  // What a client receives when `first` was under way before `later` was written: the
  // first status and header fields, with the later body (its type then comes from its bytes).
  static Answer Then(Answer first, const Answer& later);

  void WriteTo(ResponseWriter& writer) const;
};

}  // namespace http
