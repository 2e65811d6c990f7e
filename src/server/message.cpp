/*
 * Parses request targets into a decoded path and a raw query, and turns a finished response writer
 * into a WireResponse of filtered, cleaned fields, plus Date and Content-Length, and a body
 * decision. Any name or value that must change is copied into the response's forward_list, whose
 * elements never move, so views into earlier copies stay valid. The Date text is cached per thread
 * and reformatted once a second.
 */
#include "server/message.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>

#include "base/strings.h"
#include "base/time.h"

namespace server {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Assumes isHex already passed: 'B' lowers to 'b', giving 'b' - 'a' + 10 = 11.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Which bytes may appear in a field name, looked up once per byte.
struct TokenTable {
  bool ok[256] = {};
  TokenTable() {
    for (int c = 0; c < 256; ++c) ok[c] = isTokenChar(static_cast<char>(c));
  }
};

// The table is built on the first call only; an empty name is rejected.
bool validFieldName(std::string_view name) {
  static const TokenTable table;
  if (name.empty()) return false;
  for (char c : name)
    if (!table.ok[static_cast<unsigned char>(c)]) return false;
  return true;
}

// A value with CR, LF or NUL would end the field early (response splitting); such bytes
// become blanks, as other servers do. The value is used as it is when nothing changes.
std::string_view cleanValue(std::string_view value, std::forward_list<std::string>& owned) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Returns a view into the caller's text when no byte must change, so nothing is copied.
  if (std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }))
    return value;
  // Inserting at the front leaves earlier strings in place, so views already returned stay valid.
  std::string& out = owned.emplace_front(value);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

// Accepts one to 19 ASCII digits, leading zeros included: "007" passes; "", "+5" and "1.0" do not.
bool isDecimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The name in lower case, as HTTP/2 sends it; as it is when it already is.
std::string_view lower(std::string_view s, std::forward_list<std::string>& owned) {
  if (std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return s;
  std::string& out = owned.emplace_front(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits on commas, trims blanks and compares without case, so "keep-alive, Close" contains
// "close"; empty items never match a non-empty token.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (base::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Rejects an escape with fewer than two characters after it: "a%4" fails because i + 2 equals
    // the size.
    if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/', which from here on cannot be told apart from a literal
    // slash.
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

std::optional<RequestTarget> ParseTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", ""};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t sep = rest.find("://");
    if (sep == std::string_view::npos || !validScheme(rest.substr(0, sep))) return std::nullopt;
    rest.remove_prefix(sep + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  size_t q = rest.find('?');
  auto path = PercentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  RequestTarget out{std::move(*path), {}};
  // The query is not decoded; a bare trailing "?" gives the same empty query as none.
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  return out;
}

namespace {

// The Date field changes once a second; each thread formats it once per second, not per answer.
const std::string& currentHttpDate() {
  // Starting at -1 makes the first call on each thread format the date.
  thread_local int64_t second = -1;
  thread_local std::string text;
  base::Timestamp now = base::Now();
  int64_t s = now.ms / 1000;
  if (s != second) {
    second = s;
    text = base::HttpDate(base::Timestamp{s * 1000});
  }
  return text;
}

}  // namespace

WireResponse PrepareResponse(const http::ResponseWriter& writer, bool head, bool http2) {
  WireResponse out;
  out.status = writer.Status();
  // A status outside 100..999 becomes 500.
  if (out.status < 100 || out.status > 999) out.status = 500;
  bool bodyAllowed = !(out.status < 200 || out.status == 204 || out.status == 304);

  std::optional<std::string_view> declaredLength;
  bool hasDate = false;
  const auto& all = writer.SentHeaders().All();
  // Two extra slots for the Date and Content-Length fields appended after the loop.
  out.fields.reserve(all.size() + 2);
  for (const auto& [name, value] : all) {
    if (!validFieldName(name)) continue;
    if (base::EqualFold(name, "Connection")) {
      // The Connection field itself is never forwarded; only a close token is kept.
      if (hasToken(value, "close")) out.closeRequested = true;
      continue;
    }
    if (base::EqualFold(name, "Keep-Alive") || base::EqualFold(name, "Transfer-Encoding")) continue;
    if (http2 && (base::EqualFold(name, "Proxy-Connection") || base::EqualFold(name, "Upgrade"))) continue;
    if (base::EqualFold(name, "Content-Length")) {
      std::string_view v = cleanValue(value, out.owned);
      // Only the first decimal Content-Length counts; it is re-added below only in the cases that
      // allow it.
      if (!declaredLength && isDecimal(v)) declaredLength = v;
      continue;
    }
    if (base::EqualFold(name, "Date")) hasDate = true;
    out.fields.emplace_back(http2 ? lower(name, out.owned) : std::string_view(name), cleanValue(value, out.owned));
  }
  // Points at this thread's cached text, not at a copy.
  if (!hasDate) out.fields.emplace_back(http2 ? "date" : "Date", currentHttpDate());

  // A HEAD handler may state the length of the body it did not write; any other body
  // is framed by what was actually written.
  std::optional<std::string_view> length;
  uint64_t written = writer.BodyLength();
  // 1xx and 204 get no length; a 304 keeps the one the handler declared, if any.
  if (!bodyAllowed) {
    if (out.status == 304) length = declaredLength;
  } else if (head && written == 0) {
    length = declaredLength;
  } else {
    // E.g. a HEAD handler that wrote 12 bytes gets "Content-Length: 12" and no body; a GET that
    // wrote nothing gets "0".
    length = out.owned.emplace_front(std::to_string(written));
  }
  if (length) out.fields.emplace_back(http2 ? "content-length" : "Content-Length", *length);
  out.sendBody = bodyAllowed && !head && written > 0;
  return out;
}

std::string ReasonPhrase(int status) {
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast marks codes it does not know with text starting with '<', so 599 becomes "status code
  // 599".
  if (reason.empty() || reason.front() == '<') return "status code " + std::to_string(status);
  return std::string(reason);
}

}  // namespace server
