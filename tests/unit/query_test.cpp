/*
 * Checks that http::ParseQuery fills the members a type lists in Fields() from a request's raw
 * query, and that header lookup ignores case. A key's first usable value wins. Pairs holding ";"
 * or an invalid escape are skipped, and "+" decodes to a blank. An integer that does not parse
 * ends the parse with an error naming the decoded text.
 */
#include <gtest/gtest.h>

#include "http/answer.h"
#include "http/query.h"

using base::Field;

namespace {

// Each member is bound to its exact query key through Fields(), so "Type=5" or "TYPE=6" never
// reaches Type, whose key is "type".
struct MoreRequest {
  int64_t Type = 0, Filter = 0, StateFilter = 0, Page = 0, PageSize = 0;
  std::string Name;
  static constexpr auto Fields() {
    return std::tuple{Field{"type", &MoreRequest::Type},
                      Field{"filter", &MoreRequest::Filter},
                      Field{"state_filter", &MoreRequest::StateFilter},
                      Field{"page", &MoreRequest::Page},
                      Field{"page_size", &MoreRequest::PageSize},
                      Field{"name", &MoreRequest::Name}};
  }
};

http::Request withQuery(std::string q) {
  http::Request r;
  r.rawQuery = std::move(q);
  return r;
}

}  // namespace

TEST(ParseQuery, FillsMembersByTheirKeys) {
  struct Case {
    const char* query;
    int64_t type, page, pageSize;
    std::string name;
  } cases[] = {
      {"", 0, 0, 0, ""},
      {"type=2&page=%2B3&page_size=-1", 2, 3, -1, ""},
      {"page=", 0, 0, 0, ""},
      {"type=12&type=13", 12, 0, 0, ""},
      {"name=a+b%20c%E5%B1%95", 0, 0, 0, "a b c展"},
      {"type=1;page=2&page=4", 0, 4, 0, ""},         // a pair holding ";" is skipped
      {"name=%zz&name=ok&type=%34", 4, 0, 0, "ok"},  // invalid escapes are skipped
      {"page=-9223372036854775808", 0, INT64_MIN, 0, ""},
      {"Type=5&TYPE=6", 0, 0, 0, ""},  // query keys are exact
  };
  for (const auto& c : cases) {
    MoreRequest r;
    // Set to 99 so that the cases expecting 0 show that a member whose key is absent is reset on a
    // successful parse rather than kept.
    r.Type = 99;
    ASSERT_TRUE(http::ParseQuery(withQuery(c.query), r)) << c.query;
    EXPECT_EQ(r.Type, c.type) << c.query;
    EXPECT_EQ(r.Page, c.page) << c.query;
    EXPECT_EQ(r.PageSize, c.pageSize) << c.query;
    EXPECT_EQ(r.Name, c.name) << c.query;
  }
}

// "%2B3" parses as 3 in the first test, but "%2B" alone decodes to "+" with no digits and fails.
// "+3" fails because its "+" decodes to a blank.
TEST(ParseQuery, StopsAtTheFirstBadInteger) {
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"type=abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"page=3.0", R"(strconv.ParseInt: parsing "3.0": invalid syntax)"},
      {"page=9223372036854775808", R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"page=%2B", R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"page=1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"page=%201", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"page=+3", R"(strconv.ParseInt: parsing " 3": invalid syntax)"},  // "+" in a query is a blank
  };
  for (const auto& c : cases) {
    MoreRequest r;
    auto result = http::ParseQuery(withQuery(c.query), r);
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error().message, c.error);
  }
  // After the failure at page, Type and Filter hold their parsed values while PageSize and Name
  // keep what they had, although their keys come later in the query.
  MoreRequest r;
  r.PageSize = 7;
  r.Name = "before";
  ASSERT_FALSE(http::ParseQuery(withQuery("type=4&filter=1&page=x&page_size=5&name=n"), r));
  EXPECT_EQ(r.Type, 4);
  EXPECT_EQ(r.Filter, 1);
  EXPECT_EQ(r.PageSize, 7);
  EXPECT_EQ(r.Name, "before");
}

// Get returns the first value added under a name, whatever case the added names or the lookup use,
// and returns nothing while no header is set.
TEST(Headers, LookupIgnoresCaseAndKeepsTheFirst) {
  http::Request r;
  EXPECT_FALSE(r.headers.Get("X-Real-Ip"));
  r.headers.Add("x-real-ip", "10.0.0.7");
  r.headers.Add("X-Real-Ip", "10.0.0.8");
  EXPECT_EQ(*r.headers.Get("X-REAL-IP"), "10.0.0.7");
}
