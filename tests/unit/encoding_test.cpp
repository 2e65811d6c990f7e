/*
 * Checks the base encoders and decoders against fixed cases: URL-safe Base64 with optional
 * padding, hex, and percent encoding and decoding. The last test checks the error category of a
 * failed integer parse and of a bare Error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "http/query.h"

namespace {

TEST(EncodingTest, Base64UrlPaddingAndAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"QQ", std::string("A")},
      {"QQ==", std::string("A")},
      {"QUI", std::string("AB")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"-_8", std::string("\xfb\xff")},
      {"Q", std::nullopt},    // one character cannot end a group
      {"QQ=", std::nullopt},  // padding that does not complete the group
      {"QUI==", std::nullopt},
      {"+/8", std::nullopt},  // the standard alphabet is not the URL-safe one
      {"Q Q", std::nullopt},
      {"Q=Q", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64UrlDecode(c.text), c.bytes) << c.text;
    // Only unpadded cases that decode are encoded back. "QQ" and "QQ==" both decode to "A", and
    // the encoder is expected to give the unpadded text, so padded inputs cannot round-trip.
    if (c.bytes && c.text.find('=') == std::string::npos) {
      EXPECT_EQ(base::Base64UrlEncode(*c.bytes), c.text) << c.text;
    }
  }
}

TEST(EncodingTest, HexAndPercent) {
  EXPECT_EQ(base::HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  // The second argument lists the characters kept besides letters. Everything else, each UTF-8
  // byte of é included, becomes %XX in uppercase hex, so ~ survives only when it is listed.
  EXPECT_EQ(base::PercentEncode("a b/~é", "-_.~"), "a%20b%2F~%C3%A9");
  EXPECT_EQ(base::PercentEncode("a b/~", "/"), "a%20b/%7E");
  EXPECT_EQ(base::PercentDecode("a%20b+c%2f", true), std::optional<std::string>("a b c/"));
  EXPECT_EQ(base::PercentDecode("a+b", false), std::optional<std::string>("a+b"));
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_EQ(base::PercentDecode(bad, false), std::nullopt) << bad;
}

TEST(EncodingTest, DecodingErrorsAreInvalid) {
  auto n = http::ParseInt64("12x");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::ErrorCategory::Invalid));
  EXPECT_TRUE(base::Error{"x"}.Is(base::ErrorCategory::Unavailable));
}

}  // namespace
