#pragma once
// The shortest decimal text of a float: the fewest digits that read back as the same value.
#include <string>

namespace base {

struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading zero; at least one digit
  int exponent = 0;    // the power of ten of the first digit
};

// A finite, non-zero value's shortest digits, as a float when `single`, else as a double.
ShortestDecimal Shortest(double v, bool single);

// The digits laid out without an exponent (0.00123, 1230, 12.3), sign included.
std::string FixedText(const ShortestDecimal& d);

// FixedText(Shortest(v, single)) appended to `out`, built on the stack: a JSON answer writes
// several per row. A finite value only.
void AppendFixed(std::string& out, double v, bool single);

}  // namespace base
