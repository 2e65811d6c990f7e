#pragma once
// Protocol-neutral parts of turning bytes into a http::Request and a finished
// http::ResponseWriter into header fields, shared by HTTP/1.1 and HTTP/2.
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.h"

namespace server {

struct RequestTarget {
  std::string path;  // percent-decoded
  std::string rawQuery;
};

// Splits a request target in origin form ("/a%20b?x=1"), absolute form
// ("http://host/a?x=1") or asterisk form ("*"). nullopt when the target is none of these
// or its path holds an invalid percent-escape.
std::optional<RequestTarget> ParseTarget(std::string_view target);

// "%41b" -> "Ab"; nullopt on "%" not followed by two hex digits. "+" stays "+".
std::optional<std::string> PercentDecode(std::string_view text);

struct WireResponse {
  int status = 200;
  // Fields in the handler's order, then Date and Content-Length when they apply. Names
  // are lower case for HTTP/2. Never holds Connection, Keep-Alive or Transfer-Encoding:
  // framing and connection handling belong to the protocol engine. The texts point into
  // the writer's headers (which must outlive this), into `owned`, or at constants; the
  // Date is valid until this thread prepares an answer in a later second.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::forward_list<std::string> owned;  // names and values that had to change on the way
  bool sendBody = false;                 // false for HEAD and for 1xx/204/304
  bool closeRequested = false;           // the handler set "Connection: close"
};

// `writer` must be finished. `head` is true for a HEAD request.
WireResponse PrepareResponse(const http::ResponseWriter& writer, bool head, bool http2);

// "OK" for 200; "status code 599" for codes without a registered phrase.
std::string ReasonPhrase(int status);

}  // namespace server
