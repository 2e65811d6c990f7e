#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace base {

ShortestDecimal Shortest(double v, bool single) {
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  ShortestDecimal d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string_view es = s.substr(e + 1);
  bool expNegative = !es.empty() && es.front() == '-';
  if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), d.exponent);
  if (expNegative) d.exponent = -d.exponent;
  return d;
}

std::string FixedText(const ShortestDecimal& d) {
  std::string out = d.negative ? "-" : "";
  int nd = static_cast<int>(d.digits.size());
  int dp = d.exponent + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

namespace {

// A float that few decimals write exactly enough (1.5, 0.75, 0.1: most sizes and offsets),
// found by trying one decimal, then two, up to six: the first count whose nearest value reads
// back as the same float gives the fewest digits, and of those the nearest, which is what
// the shortest form is. v × 10^k is exact in a double (24 bits times 5^k's 14 at most), and the
// read-back (a division, then the float) was checked against std::to_chars for every float
// this takes. False when it takes none, as for an integral value or one beyond its range.
bool appendFewDecimals(std::string& out, float f) {
  static constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  float a = std::fabs(f);
  if (!(a >= 1e-3f && a < 8388608.0f)) return false;  // from 2^23 on every float is integral
  for (int k = 1; k <= 6; ++k) {
    double n = std::nearbyint(static_cast<double>(a) * kPow10[k]);
    if (static_cast<float>(n / kPow10[k]) != a) continue;
    auto digits = static_cast<int64_t>(n);
    if (digits % 10 == 0) return false;  // fewer decimals would have read back already
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, digits);
    int nd = static_cast<int>(r.ptr - buf);
    if (std::signbit(f)) out += '-';
    if (nd > k) {
      out.append(buf, static_cast<size_t>(nd - k));
      out += '.';
      out.append(buf + (nd - k), static_cast<size_t>(k));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(k - nd), '0');
      out.append(buf, static_cast<size_t>(nd));
    }
    return true;
  }
  return false;
}

}  // namespace

void AppendFixed(std::string& out, double v, bool single) {
  // An integral value below 2^24 (a float) or 2^53 (a double) is its own shortest form: every
  // integer there is exact and its neighbours lie within one, so no shorter digits read back
  // as it. Widths, offsets and counts are mostly such values.
  double limit = single ? 16777216.0 : 9007199254740992.0;
  if (std::fabs(v) < limit && std::trunc(v) == v) {
    if (v == 0) {
      out += std::signbit(v) ? "-0" : "0";
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  if (single && appendFewDecimals(out, static_cast<float>(v))) return;
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  char digits[32];
  int nd = 0;
  for (char c : s.substr(0, e))
    if (c != '.' && nd < static_cast<int>(sizeof digits)) digits[nd++] = c;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  std::string_view es = s.substr(e + 1);
  bool expNegative = !es.empty() && es.front() == '-';
  if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
  int exponent = 0;
  std::from_chars(es.data(), es.data() + es.size(), exponent);
  if (expNegative) exponent = -exponent;
  // As FixedText lays the digits out.
  if (negative) out += '-';
  int dp = exponent + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, static_cast<size_t>(nd - dp));
  }
}

}  // namespace base
