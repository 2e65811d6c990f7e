// Static files as the route table serves them: confined to their directory, kept and
// re-read when they change, listed with escaped names; and the file server's helpers.
#include "route_table_fixture.h"

namespace {

class FileServerTest : public RouterTest {};

}  // namespace

TEST_F(FileServerTest, StaticFilesStayInsideTheirDirectory) {
  Answer css = serve("/view/css/a.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.type, "text/css; charset=utf-8");
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(serve("/resources/model.glb").type, "model/gltf-binary");
  Answer index = serve("/resources/scene/");
  EXPECT_EQ(index.body, "<!DOCTYPE html><p>scene");
  EXPECT_EQ(index.type, "text/html; charset=utf-8");

  // Paths that reach the file server already cleaned: what is left of odd spellings are
  // literal names, which never climb out.
  for (const char* path : {"/view/css/..\\..\\secret.txt", "/view/css/%2e%2e/secret.txt", "/view/css/....//secret.txt",
                           "/resources/..%2fsecret.txt", "/view/css/missing.css"}) {
    Answer a = serve(path);
    EXPECT_NE(a.body.find("TOP-SECRET"), 0u) << path;
    EXPECT_TRUE(a.status == 404 || a.status == 301) << path << " " << a.status;
  }
  Answer nul = serve(std::string("/view/css/a.css\0.txt", 20));
  EXPECT_EQ(nul.status, 404);
}

// Small files are answered from memory; every change of the file shows in the next answer:
// a rewrite of the same size, a size change under the same time, a fresh file rewritten
// within the same instant, removal.
TEST_F(FileServerTest, AKeptFileAnswersItsChanges) {
  const fs::path file = dir_ / "work" / "view" / "css" / "kept.css";
  const auto now = fs::file_time_type::clock::now();
  struct Step {
    const char* content;  // nullptr: the file is removed
    std::chrono::seconds age;
  } steps[] = {
      {"one", std::chrono::hours(2)},     {"one", std::chrono::hours(2)},
      {"two", std::chrono::hours(1)},     {"three", std::chrono::hours(1)},
      {"three", std::chrono::hours(1)},   {"four!", std::chrono::seconds(0)},
      {"five!", std::chrono::seconds(0)}, {nullptr, {}},
  };
  for (const Step& s : steps) {
    if (s.content == nullptr) {
      fs::remove(file);
      EXPECT_EQ(serve("/view/css/kept.css").status, 404);
      continue;
    }
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << s.content;
    fs::last_write_time(file, now - s.age);
    Answer a = serve("/view/css/kept.css");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, s.content);
    EXPECT_EQ(a.type, "text/css; charset=utf-8");
  }
}

// An answer from memory points at the kept bytes: it still holds them whole after the file
// changed and the next request put the new version in their place. The plain answer's
// prepared headers are those that the answer built field by field carries.
TEST_F(FileServerTest, AnAnswerKeepsItsBytesWhenTheFileChanges) {
  const fs::path file = dir_ / "work" / "view" / "css" / "swap.css";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  auto answer = [](const char* name, const char* value) {
    http::Request req;
    req.method = "GET";
    req.path = "/view/css/swap.css";
    if (name) req.headers.Add(name, value);
    auto w = std::make_unique<http::ResponseWriter>();
    routers::Serve(req, *w);
    w->Finish();
    return w;
  };
  const std::string first(40 * 1024, 'a'), second(40 * 1024, 'b');
  std::ofstream(file, std::ios::binary) << first;
  fs::last_write_time(file, old);
  auto whole = answer(nullptr, nullptr), again = answer(nullptr, nullptr), part = answer("Range", "bytes=10-19");
  ASSERT_TRUE(again->Shared());  // the second one certainly came from memory
  auto built = answer("If-Modified-Since", "Thu, 01 Jan 1970 00:00:01 GMT");
  EXPECT_EQ(built->Status(), 200);
  EXPECT_EQ(built->BodyBytes(), first);
  EXPECT_EQ(again->SentHeaders().All(), built->SentHeaders().All());
  EXPECT_EQ(again->SentHeaders().Get("Content-Length"), std::to_string(first.size()));
  EXPECT_EQ(again->SentHeaders().Get("X-Content-Type-Options"), "nosniff");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << second;
  fs::last_write_time(file, old + std::chrono::hours(1));
  auto fresh = answer(nullptr, nullptr);
  EXPECT_EQ(fresh->BodyBytes(), second);
  EXPECT_EQ(whole->BodyBytes(), first);
  EXPECT_EQ(again->BodyBytes(), first);
  EXPECT_EQ(part->Status(), 206);
  EXPECT_EQ(part->BodyBytes(), first.substr(10, 10));
  EXPECT_EQ(part->SentHeaders().Get("Content-Length"), "10");
}

TEST_F(FileServerTest, DirectoryListingEscapesNames) {
  Answer list = serve("/view/css/sub/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.type, "text/html; charset=utf-8");
  EXPECT_NE(list.body.find("<a href=\"%3Cb%3E%26%22x%27.txt\">&lt;b&gt;&amp;&#34;x&#39;.txt</a>"), std::string::npos)
      << list.body;
  Answer top = serve("/view/css/");
  EXPECT_NE(top.body.find(">sub/</a>"), std::string::npos);
}

TEST(FileServer, Helpers) {
  EXPECT_EQ(http::CleanPath(""), "/");
  EXPECT_EQ(http::CleanPath("/a/b/../../.."), "/");
  EXPECT_EQ(http::CleanPath("/a//b/./c/"), "/a/b/c/");
  EXPECT_EQ(http::TypeByExtension("x/Y.PNG"), "image/png");
  EXPECT_EQ(http::TypeByExtension("noext"), "");
  EXPECT_EQ(http::DetectContentType("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(http::DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::DetectContentType(std::string("\x89PNG\r\n\x1a\n", 8)), "image/png");
  EXPECT_EQ(http::DetectContentType(std::string("\x01\x02", 2)), "application/octet-stream");
}
