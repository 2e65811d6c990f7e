/*
 * Tests a reflective JSON codec in which each record lists its keys and members in a static
 * Fields() tuple. Encode walks that list to write text, and DecodeText fills an existing record
 * from text. The cases cover string escaping and UTF-8 repair, the shortest float text, strict
 * types, case-insensitive keys where an exact match wins, null handling and error wording. Two
 * sweeps compare the fast fixed-notation writer AppendFixed with FixedText of Shortest for the
 * same value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/number.h"
#include "base/strings.h"
#include "http/answer.h"

using base::Field;
using base::json::DecodeText;
using base::json::Encode;

namespace {

struct Inner {
  std::string media;
  std::string detail;
  static constexpr auto Fields() { return std::tuple{Field{"media", &Inner::media}, Field{"detail", &Inner::detail}}; }
};

struct Sample {
  int64_t id = 0;
  uint64_t owner = 0;
  float width = 0;
  bool flag = false;
  std::string title;
  std::vector<int64_t> ids;
  std::optional<std::vector<Inner>> details;
  std::map<std::string, std::vector<Inner>> groups;
  int64_t lower = 0;
  int64_t upper = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &Sample::id},           Field{"owner", &Sample::owner},
                      Field{"width", &Sample::width},     Field{"flag", &Sample::flag},
                      Field{"title", &Sample::title},     Field{"ids", &Sample::ids},
                      Field{"details", &Sample::details}, Field{"groups", &Sample::groups},
                      Field{"a", &Sample::lower},         Field{"A", &Sample::upper}};
  }
};

// Encodes one string as a quoted JSON value. value() is taken directly because malformed bytes
// become U+FFFD rather than failing.
std::string str(std::string_view s) { return Encode(std::string(s)).value(); }

}  // namespace

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"quote\" back\\ nl\n cr\r tab\t", R"("quote\" back\\ nl\n cr\r tab\t")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"展览点赞失败!", "\"展览点赞失败!\""},
      {"emoji 😀", "\"emoji 😀\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe5\xb1", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonEncode, ErrorBodies) {
  EXPECT_EQ(http::SerializeErrorData("展览点赞失败!"), "{\"error\":\"展览点赞失败!\"}");
  // An empty message gives an empty object, not an "error" key holding an empty string.
  EXPECT_EQ(http::SerializeErrorData(""), "{}");
  EXPECT_EQ(http::SerializeErrorData("a<b"), R"({"error":"a\u003cb"})");
}

TEST(JsonEncode, FloatsTakeTheShortestForm) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {{1.0f, "1"},
               {0.1f, "0.1"},
               {0.5f, "0.5"},
               {-2.25f, "-2.25"},
               {0.0f, "0"},
               {1e-7f, "1e-7"},
               {123456789.0f, "123456790"},
               {1e21f, "1e+21"},
               {3.4e38f, "3.4e+38"},
               {0.000001f, "0.000001"}};
  // Floats get the fewest digits that read back as the same float. 123456789.0f is stored as
  // 123456792, which prints as "123456790". The exponent form appears below 1e-6 and from 1e21 up.
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in).value(), c.out) << c.in;
  EXPECT_EQ(Encode(0.1).value(), "0.1");
  EXPECT_EQ(Encode(-0.0f).value(), "-0");
  // 2^24 + 1 is not a float, so it is already 16777216 before encoding; the same holds for 2^53 +
  // 1 as a double.
  EXPECT_EQ(Encode(16777217.0f).value(), "16777216");
  EXPECT_EQ(Encode(9007199254740993.0).value(), "9007199254740992");
  EXPECT_FALSE(Encode(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(Encode(std::vector<double>{1, INFINITY}).has_value());
}

TEST(JsonEncode, RecordsListsAndMaps) {
  Sample s;
  s.id = -3;
  s.owner = 18446744073709551615ull;
  s.width = 1;
  s.title = "t";
  EXPECT_EQ(Encode(s).value(), R"({"id":-3,"owner":18446744073709551615,"width":1,"flag":false,"title":"t","ids":[],)"
                               R"("details":null,"groups":{},"a":0,"A":0})");
  s.details.emplace();
  s.groups["b"] = {Inner{"m", "d"}};
  s.groups["a"] = {};
  std::string out = Encode(s).value();
  EXPECT_NE(out.find(R"("details":[])"), std::string::npos);
  // Map keys come out in key order, "a" before "b", whatever the insertion order.
  EXPECT_NE(out.find(R"("groups":{"a":[],"b":[{"media":"m","detail":"d"}]})"), std::string::npos);
}

TEST(JsonDecode, KeysMatchWithoutRegardToCaseExactWins) {
  Sample s;
  ASSERT_TRUE(DecodeText(R"({"ID": 5, "Title": "x", "unknown": [1, {"y": 2}]})", s));
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.title, "x");

  Sample t;
  // With both "a" and "A" declared, "A" fills only upper, the member whose key matches exactly,
  // and lower keeps 0.
  ASSERT_TRUE(DecodeText(R"({"A": 7})", t));
  EXPECT_EQ(t.upper, 7);
  EXPECT_EQ(t.lower, 0);
}

TEST(JsonDecode, AbsentAndNullLeaveMembersAlone) {
  Sample s;
  s.id = 9;
  s.title = "keep";
  s.details.emplace(1);
  s.ids = {1};
  // null keeps the scalar and string values as they were, but resets the optional to empty and
  // clears the list.
  ASSERT_TRUE(DecodeText(R"({"id": null, "title": null, "details": null, "ids": null})", s));
  EXPECT_EQ(s.id, 9);
  EXPECT_EQ(s.title, "keep");
  EXPECT_FALSE(s.details.has_value());
  EXPECT_TRUE(s.ids.empty());
  ASSERT_TRUE(DecodeText("null", s));
  EXPECT_EQ(s.id, 9);
}

TEST(JsonDecode, TypesAreStrict) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"id": 12})", true},
      {R"({"id": -9223372036854775808})", true},
      {R"({"id": 9223372036854775808})", false},
      {R"({"id": 1.5})", false},
      {R"({"id": 10.0})", false},
      {R"({"id": 1e3})", false},
      {R"({"id": "5"})", false},
      {R"({"id": true})", false},
      {R"({"owner": -1})", false},
      {R"({"owner": 18446744073709551615})", true},
      {R"({"width": 1})", true},
      {R"({"width": 0.25})", true},
      {R"({"width": 1e39})", false},
      {R"({"width": 0e400})", false},  // the reader makes not-a-number of it
      {R"({"width": "1"})", false},
      {R"({"flag": 1})", false},
      {R"({"flag": true})", true},
      {R"({"title": 5})", false},
      {R"({"ids": [1, 2.5]})", false},
      {R"({"ids": {}})", false},
      {R"({"details": [{"MEDIA": "m", "x": 1}]})", true},
      {R"({"details": [{"media": 3}]})", false},
      {R"({"groups": {"1": [{"detail": "d"}]}})", true},
      {R"([1, 2])", false},
      {R"("text")", false},
      {R"({"id": 1} trailing)", false},
      {R"({"id": 1,})", false},
      {"", false},
      {"   ", false},
      {"{", false},
  };
  // Each body goes into a fresh record, and only success is checked. Integers refuse fractions and
  // exponents even when the value is whole (10.0, 1e3), and refuse values out of range. Floats
  // accept integers but not values beyond float range. Trailing text or a trailing comma fails the
  // whole body.
  for (const auto& c : cases) {
    Sample s;
    EXPECT_EQ(DecodeText(c.body, s).has_value(), c.ok) << c.body;
  }
}

TEST(JsonDecode, ErrorTexts) {
  Sample s;
  // The messages follow a fixed wording. A nested path joins the map key and the member with dots,
  // groups.2.media, and shows no list index.
  EXPECT_EQ(DecodeText("", s).error().message, "unexpected end of JSON input");
  EXPECT_EQ(DecodeText(R"({"id": "5"})", s).error().message,
            "json: cannot unmarshal string into field id of type int64");
  EXPECT_EQ(DecodeText(R"({"groups": {"2": [{"media": 1}]}})", s).error().message,
            "json: cannot unmarshal number 1 into field groups.2.media of type string");
}

TEST(JsonDecode, RoundTripOfEncodedRecord) {
  Sample s;
  s.id = 42;
  s.width = 0.1f;
  s.title = "标题 😀 <b>";
  s.details = std::vector<Inner>{{"https://x/a.png", "说明"}};
  Sample back;
  ASSERT_TRUE(DecodeText(Encode(s).value(), back));
  EXPECT_EQ(back.id, 42);
  EXPECT_EQ(back.width, 0.1f);
  EXPECT_EQ(back.title, s.title);
  ASSERT_TRUE(back.details.has_value());
  EXPECT_EQ((*back.details)[0].detail, "说明");
}

TEST(Tools, Contains) {
  EXPECT_TRUE(base::StringArrayContains({"a@x", "b@x"}, "b@x"));
  EXPECT_FALSE(base::StringArrayContains({"a@x"}, "A@x"));
  EXPECT_TRUE(base::IntArrayContains<uint64_t>({4, 9}, 9));
  EXPECT_FALSE(base::IntArrayContains<uint64_t>({}, 1));
}

// The fixed form is written straight into the answer; it must read as the shortest digits
// laid out, for any float or double that is not written with an exponent.
TEST(JsonEncode, FixedFormIsTheShortestDigitsLaidOut) {
  std::mt19937_64 bits(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t b = bits();
    float f;
    // Scales the top 53 bits by 2^-(b mod 64) to spread doubles over many magnitudes. The low 32
    // bits double as a float's bits, so f can be any float, NaN and infinities included.
    double d = std::ldexp(static_cast<double>(b >> 11), -static_cast<int>(b % 64));
    auto low = static_cast<uint32_t>(b);
    std::memcpy(&f, &low, sizeof f);
    for (auto [v, single] :
         {std::pair<double, bool>{f, true}, {d, false}, {-d, false}, {static_cast<float>(d), true}}) {
      double a = std::fabs(v);
      // Only values written without an exponent are compared. Non-finite values and magnitudes
      // below 1e-6 or at or above 1e21 are skipped, while zero is kept.
      if (!std::isfinite(v) || (a != 0 && (a < 1e-6 || a >= 1e21))) continue;
      std::string fast;
      base::AppendFixed(fast, v, single);
      ASSERT_EQ(fast, base::FixedText(base::Shortest(v, single))) << v << (single ? " as float" : "");
    }
  }
}

// A float with few decimals is laid out without std::to_chars; every float in stretches where
// that path starts, ends or meets ties (2097152.25 lies halfway between two one-decimal
// values, and its float's neighbours are a quarter away) reads as the shortest digits.
TEST(JsonEncode, FewDecimalsAreTheShortestDigitsLaidOut) {
  for (float from : {0.0009f, 0.1f, 1.5f, 0.75f, 12345.678f, 2097152.0f, 8388000.0f}) {
    uint32_t start;
    std::memcpy(&start, &from, sizeof start);
    // Walks 2^17 consecutive bit patterns upward from each start, so every stretch covers the
    // floats just above that value, each also negated.
    for (uint32_t b = start; b < start + (1u << 17); ++b) {
      float f;
      std::memcpy(&f, &b, sizeof f);
      for (float v : {f, -f}) {
        std::string fast;
        base::AppendFixed(fast, v, true);
        ASSERT_EQ(fast, base::FixedText(base::Shortest(v, true))) << v;
      }
    }
  }
}

namespace {
struct OddKeys {
  int64_t a = 1, b = 2;
  static constexpr auto Fields() { return std::tuple{Field{"a<b", &OddKeys::a}, Field{"q\"", &OddKeys::b}}; }
};
}  // namespace

// A record's keys are written once per type and kept; they are escaped as any text is.
TEST(JsonEncode, KeysAreEscapedAsText) {
  // Keys go through the same escaping as values. The vector case shows that the kept key texts are
  // reused unchanged for every element.
  EXPECT_EQ(Encode(OddKeys{}).value(), R"({"a\u003cb":1,"q\"":2})");
  EXPECT_EQ(Encode(std::vector<OddKeys>(2)).value(), R"([{"a\u003cb":1,"q\"":2},{"a\u003cb":1,"q\"":2}])");
}
