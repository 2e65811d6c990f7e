#include "base/json.h"

#include <boost/json/parse.hpp>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/number.h"

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes a string carries as they are: all printable ones but the quote, the
// backslash and the three that HTML reads as markup.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not UTF-8.
size_t utf8Length(std::string_view s, size_t i, unsigned& code) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  unsigned min;
  // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms, and
  // no lead byte above 0xF4 can encode a code point of at most 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong forms (E0 80 80 decodes to 0, below 0x800), and surrogate halves are not
  // characters.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

size_t plainPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// head, s and tail (each end at most two bytes) appended as one piece: one growth of the
// string at most, and one copy of s.
void appendFramed(std::string& out, std::string_view head, std::string_view s, std::string_view tail) {
  size_t at = out.size();
  out.resize(at + head.size() + s.size() + tail.size());
  char* q = out.data() + at;
  for (char c : head) *q++ = c;
  // memcpy is skipped for an empty s, whose data may be null.
  if (!s.empty()) std::memcpy(q, s.data(), s.size());
  q += s.size();
  for (char c : tail) *q++ = c;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  size_t plain = plainPrefix(s);
  // Most texts (addresses, names, numbers written as text) need no escape: one copy.
  if (plain == s.size()) return appendFramed(out, "\"", s, "\"");
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t start = 0;  // bytes from start to i are copied unchanged
  auto flush = [&](size_t i) { out.append(s.data() + start, i - start); };
  // The scan resumes after the plain prefix. The pending run from start is copied only when an
  // escape or replacement is needed, or at the end.
  for (size_t i = plain; i < s.size();) {
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendEscape(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned code = 0;
    size_t n = utf8Length(s, i, code);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      // Only one byte is replaced, so the bytes after it are tested again as the start of a new
      // sequence.
      start = ++i;
      continue;
    }
    // These two are valid JSON but end a line in JavaScript, so they are escaped.
    if (code == 0x2028 || code == 0x2029) {
      flush(i);
      appendEscape(out, code);
      start = i + n;
    }
    // Any other valid sequence stays in the pending run and is copied unchanged.
    i += n;
  }
  flush(s.size());
  out += '"';
}

bool AppendFloat(std::string& out, double v, bool single) {
  // NaN and infinities have no JSON form: the result is false and nothing is written.
  if (std::isnan(v) || std::isinf(v)) return false;
  double a = std::fabs(v);
  bool scientific = false;
  if (a != 0) {
    // For a float field the bounds are tested on the float value, so rounding to float decides the
    // form.
    if (single) {
      float f = static_cast<float>(a);
      scientific = f < 1e-6f || f >= 1e21f;
    } else {
      scientific = a < 1e-6 || a >= 1e21;
    }
  }
  // A fixed form is laid out from the shortest digits, so 123456789f is written 123456790
  // rather than with every digit of its binary value.
  if (!scientific) {
    AppendFixed(out, v, single);
    return true;
  }
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string text(buf, r.ptr - buf);
  size_t n = text.size();
  // 1e-07 is written 1e-7.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out += text;
  return true;
}

base::Expected<boost::json::value> Parse(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  // Empty or blank input gets the same message as input that is cut short, rather than the
  // parser's own message.
  if (i == text.size()) return base::Fail(base::ErrorCategory::Invalid, "unexpected end of JSON input");
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) {
    if (ec == boost::json::error::incomplete)
      return base::Fail(base::ErrorCategory::Invalid, "unexpected end of JSON input");
    return base::Fail(base::ErrorCategory::Invalid, "invalid JSON: " + ec.message());
  }
  return v;
}

// The three numeric kinds all read "number".
std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  // Reached only for a kind outside the enumeration.
  return "value";
}

namespace {

// Integers print exactly; a double prints in AppendFloat's form.
std::string numberText(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  std::string s;
  AppendFloat(s, v.get_double(), false);
  return s;
}

}  // namespace

base::Error TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) what += " " + numberText(v);
  std::string msg = "json: cannot unmarshal " + what + " into ";
  // An empty path means the top-level value.
  msg += path.empty() ? std::string("value") : "field " + std::string(path);
  msg += " of type ";
  msg += type;
  return base::Error{std::move(msg), base::ErrorCategory::Invalid};
}

base::Expected<int64_t> ToInt64(const boost::json::value& v, std::string_view path) {
  if (v.is_int64()) return v.get_int64();
  // A uint64 above the int64 maximum, such as 9223372036854775808, fails.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.get_uint64());
  return std::unexpected(TypeError(v, path, "int64"));
}

base::Expected<uint64_t> ToUint64(const boost::json::value& v, std::string_view path) {
  if (v.is_uint64()) return v.get_uint64();
  // Negative integers fail.
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
  return std::unexpected(TypeError(v, path, "uint64"));
}

base::Expected<double> ToDouble(const boost::json::value& v, std::string_view path, bool single) {
  double d;
  // Integers above 2^53 may lose precision when converted.
  if (v.is_double())
    d = v.get_double();
  else if (v.is_int64())
    d = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    d = static_cast<double>(v.get_uint64());
  else
    return std::unexpected(TypeError(v, path, single ? "float32" : "float64"));
  // Not a number (the reader makes one of 0e400) and infinities fit no field and cannot be written.
  if (!std::isfinite(d) || (single && std::fabs(d) > std::numeric_limits<float>::max()))
    return std::unexpected(TypeError(v, path, single ? "float32" : "float64"));
  return d;
}

// ("", "user") gives "user", and ("user", "email") gives "user.email".
std::string JoinPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string s(path);
  s += '.';
  s += key;
  return s;
}

}  // namespace base::json
