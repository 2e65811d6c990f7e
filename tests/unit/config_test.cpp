/*
 * Checks the configuration decoder and its helpers on inline JSON text: which keys fill which
 * fields, how a wrong type or bad value fails the whole decode with a message, how exhibition
 * styles give a room's number of positions, how origins and listen addresses are judged, and which
 * settings are reported as still holding development or example values.
 */
#include <gtest/gtest.h>

#include "config/config.h"

// Section and field names match regardless of case, and "net" fills NetType; of the two spellings
// of MaxIdle, the 6 is kept over the 5, while unknown fields and sections are skipped without
// error.
TEST(Config, DecodingRules) {
  auto c = config::DecodeConfig(R"({
    "APP": {"HttpPort": "8080", "net": "http", "extra": 1},
    "mysql": {"maxidle": 5, "MaxIdle": 6},
    "smtp": {"port": 465, "host": "mail"},
    "unknown_section": {"x": [1, 2]}
  })");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->App.HttpPort, "8080");
  EXPECT_EQ(c->App.NetType, "http");
  EXPECT_EQ(c->Mysql.MaxIdle, 6);
  EXPECT_EQ(c->Smtp.Port, 465);
  EXPECT_TRUE(c->Role.Administrators.empty());  // no role section: nobody is an administrator
  EXPECT_TRUE(c->Redis.Address.empty());
}

// Each text fails alone: a string for an integer, a fraction for an integer, a string for a list,
// an array for a section, a number for a string field, truncated JSON and empty text.
TEST(Config, WrongTypesFailTheWholeFile) {
  const char* bad[] = {
      R"({"smtp": {"port": "25"}})",
      R"({"mysql": {"maxconn": 1.5}})",
      R"({"role": {"administrators": "a@x"}})",
      R"({"app": []})",
      R"({"app": {"httpport": 8080}})",
      R"({"app": {)",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(config::DecodeConfig(text)) << text;
  auto e = config::DecodeConfig(R"({"smtp": {"port": "25"}})");
  // The message names the failing field by its lower-case section.field path and the target type
  // as int64.
  EXPECT_EQ(e.error().message, "json: cannot unmarshal string into field smtp.port of type int64");
}

// Style keys are JSON strings read as integers, negative ones included; for the repeated room
// index 2 the first entry (6) wins over the later 99, and a missing room, a missing style or an
// empty list gives 0.
TEST(Config, NumberOfPosition) {
  auto e = config::DecodeExhibitionConfig(R"({
    "styles": {"1": [{"index": 1, "number_of_position": 8}, {"index": 2, "number_of_position": 6},
                     {"index": 2, "number_of_position": 99}],
               "-3": [{"index": 1, "number_of_position": 4}],
               "5": []},
    "preview_page_size": 6, "page_size": 12})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->PreviewPageSize, 6);
  struct Case {
    int64_t style, room, want;
  } cases[] = {{1, 1, 8}, {1, 2, 6}, {1, 3, 0}, {2, 1, 0}, {-3, 1, 4}, {5, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(config::NumberOfPosition(*e, c.style, c.room), c.want) << c.style << "/" << c.room;
  // A room index written as a string fails the whole exhibition config.
  EXPECT_FALSE(config::DecodeExhibitionConfig(R"({"styles": {"1": [{"index": "1"}]}})"));
}

// A valid origin comes back with a lower-case scheme and no trailing slash, and a port written
// out, even the default 443, is kept.
TEST(Config, OriginsAreSchemeHostAndPortOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"https://gallery.example", "https://gallery.example"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://[::1]:443", "https://[::1]:443"},
  };
  for (auto [in, out] : good) {
    auto o = config::NormalizeOrigin(in);
    ASSERT_TRUE(o) << in << ": " << o.error().message;
    EXPECT_EQ(*o, out);
  }
  // Refused: no scheme, a path, a wildcard host, other schemes, port 0 or an empty port, a query,
  // no host, a keyword such as 'self', two origins in one string, and a bracketed host that is not
  // IPv6.
  for (const char* bad : {"gallery.example", "https://gallery.example/x", "https://*.example", "ftp://a.example",
                          "https://a.example:0", "https://a.example:", "https://a.example?x", "https://", "'self'",
                          "https://a.example https://b.example", "https://[zz]"})
    EXPECT_FALSE(config::NormalizeOrigin(bad)) << bad;
  // One bad entry in frame_ancestors fails the whole file, and the message quotes that entry.
  auto c = config::DecodeConfig(R"({"app": {"frame_ancestors": ["https://a.example", "https://b.example/x"]}})");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message,
            R"(app.frame_ancestors: "https://b.example/x" is not an origin (scheme://host[:port], http or https))");
}

TEST(Config, ListenAddressOnLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},         {"0.0.0.0", false},   {"::", false}, {"192.0.2.7", false}, {"venue.example", false},
      {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"[::1]", true},      {"localhost", true},
  };
  for (auto [address, loopback] : cases) {
    config::AppConfig app;
    app.ListenAddress = address;
    EXPECT_EQ(config::ListensOnLoopbackOnly(app), loopback) << address;
  }
  auto c = config::DecodeConfig(R"({"app": {"listen_address": "127.0.0.1"}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->App.ListenAddress, "127.0.0.1");
}

// DevelopmentSettings names, in a fixed order that does not follow the input, the settings still
// holding development or placeholder values; the development file's database password and key
// secret are not reported, while its mode, localhost URLs and administrators are.
TEST(Config, DevelopmentSettingsAreNamed) {
  // What scripts/run writes for this machine, and the shipped example as it is.
  auto development = config::DecodeConfig(R"({
    "app": {"mode": "development"},
    "mysql": {"dbpwd": "x7Gq2"},
    "role": {"administrators": ["admin@venue.local"]},
    "aliyun_oss": {"endpoint": "localhost:9000", "sts_endpoint": "http://127.0.0.1:9001",
                   "access_key_id": "LTAIlocalAbc", "access_key_secret": "s3cr3t"},
    "others": {"manage_login_url": "http://localhost:8080/user/login", "public_base_url": "http://localhost:8080"}})");
  ASSERT_TRUE(development);
  EXPECT_EQ(config::DevelopmentSettings(*development),
            (std::vector<std::string_view>{"app.mode", "aliyun_oss.endpoint", "aliyun_oss.sts_endpoint",
                                           "aliyun_oss.access_key_id", "role.administrators", "others.public_base_url",
                                           "others.manage_login_url"}));
  auto example = config::DecodeConfig(R"({
    "app": {"mode": "release"}, "mysql": {"dbpwd": "change-me"}, "smtp": {"password": "change-me"},
    "role": {"administrators": ["admin@example.com"]},
    "aliyun_oss": {"endpoint": "oss-cn-hangzhou.aliyuncs.com", "access_key_id": "change-me",
                   "access_key_secret": "change-me"},
    "others": {"public_base_url": "https://venue.example.com"}})");
  ASSERT_TRUE(example);
  EXPECT_EQ(config::DevelopmentSettings(*example),
            (std::vector<std::string_view>{"mysql.dbpwd", "smtp.password", "aliyun_oss.access_key_id",
                                           "aliyun_oss.access_key_secret", "role.administrators"}));
  auto production = config::DecodeConfig(R"({
    "app": {"mode": "Release"}, "mysql": {"dbpwd": "Vq9-long"}, "smtp": {"password": "p"},
    "role": {"administrators": ["curator@museum.cn"]},
    "aliyun_oss": {"endpoint": "https://oss-cn-hangzhou.aliyuncs.com", "sts_endpoint": "sts.aliyuncs.com",
                   "access_key_id": "LTAI5tReal", "access_key_secret": "real"},
    "others": {"public_base_url": "https://venue.museum.cn", "manage_login_url": "https://venue.museum.cn/user/login"}})");
  ASSERT_TRUE(production);
  // A mixed-case "Release" mode, an https OSS endpoint and a bare STS host all pass as production
  // values, so nothing is reported.
  EXPECT_TRUE(config::DevelopmentSettings(*production).empty());
}
