// The strict URL matcher that finds the media a record names: what it takes as a web address
// and what it leaves, and that long inputs cost linear time.
#include "media/url_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Urls = std::vector<std::string>;

TEST(UrlMatcher, Table) {
  const std::string a = "https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a.png";
  const std::string b = "http://b.oss-cn-hangzhou.aliyuncs.com/users/7/b%20c.mp4";
  struct Case {
    std::string text;
    Urls want;
  } cases[] = {
      // JSON detail texts: the quote ends a URL, and so does an escape.
      {R"([{"media":")" + a + R"(","detail":"…"}])", {a}},
      {R"([{"media":")" + a + R"(","detail":"见)" + b + R"(。"},{"media":")" + a + R"(","detail":""}])", {a, b, a}},
      {R"({"detail":"line\n)" + a + R"(\nnext"})", {a}},
      {R"({"detail":"say \")" + a + R"(\" twice"})", {a}},
      {"[]", {}},
      {"", {}},
      {"no address here, only www.example.com and b.oss-cn-hangzhou.aliyuncs.com/x.png", {}},
      // White space, delimiters, neighbouring text.
      {a + " " + b + "\t" + a, {a, b, a}},
      {"<img src=\"" + a + "\"><a href='" + b + "'>", {a, b}},
      {"见" + a + "，谢谢", {a}},
      {"（" + a + "）", {a}},
      {"「" + a + "」", {a}},
      {"See " + a + ". Then " + b + ", and " + a + "!", {a, b, a}},
      {"(see " + a + ")", {a}},
      {"https://en.wikipedia.org/wiki/Foo_(bar)", {"https://en.wikipedia.org/wiki/Foo_(bar)"}},
      {"https://x.test/it's%20(1).png", {"https://x.test/it's%20(1).png"}},
      {"https://x.test/a?q=1&r=2#frag", {"https://x.test/a?q=1&r=2#frag"}},
      {"https://x.test/图片.png 后", {"https://x.test/图片.png"}},
      {"https://[::1]:8080/x]", {"https://[::1]:8080/x"}},
      {"HTTPS://X.TEST/A", {"HTTPS://X.TEST/A"}},
      // Scheme rules.
      {"ftp://x.test/a mailto:a@b.test", {}},
      {"git+https://x.test/a xhttps://x.test/b 1http://x.test/c",
       {"https://x.test/a", "https://x.test/b", "http://x.test/c"}},
      {"\xff"
       "https://x.test/a",
       {"https://x.test/a"}},
      {"https:// x https:///x https://?x https://#x https://", {}},
      {"https://.", {}},
      // Without overlap: an address inside another one's path stays part of it.
      {"https://x.test/r?u=https://y.test/a", {"https://x.test/r?u=https://y.test/a"}},
      {"https://x.test/a\"https://y.test/b", {"https://x.test/a", "https://y.test/b"}},
      // Bytes that are not UTF-8 end an address.
      {"https://x.test/a\xff"
       "b",
       {"https://x.test/a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(media::FindUrls(c.text), c.want) << c.text;
}

TEST(UrlMatcher, LongInputsStayLinear) {
  // A long run without a stop, many schemes without a host, many trailing dots: each must
  // finish at once (a backtracking matcher would take minutes here).
  std::string run = "https://x.test/" + std::string(200000, 'a');
  EXPECT_EQ(media::FindUrls(run), Urls{run});
  std::string schemes;
  for (int i = 0; i < 20000; ++i) schemes += "https:// ";
  EXPECT_TRUE(media::FindUrls(schemes).empty());
  std::string dots = "https://x.test/a" + std::string(200000, '.');
  EXPECT_EQ(media::FindUrls(dots), Urls{"https://x.test/a"});
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "https://x.test/" + std::to_string(i) + " ";
  EXPECT_EQ(media::FindUrls(many).size(), 20000u);
}

}  // namespace
