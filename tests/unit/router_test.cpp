/*
 * Drives the fixture's routes through serve to check exact route matching with "/" catching the
 * rest, the answers made for empty replies, failed body reads and thrown exceptions, and the 301
 * redirects for unclean paths. The last test loads the venue's real table in a forked child and
 * asks which requests stay on the loop.
 */
#include "route_table_fixture.h"

#include <cstdio>
#include <cstdlib>

TEST_F(RouterTest, ExactRoutesAndTheCatchAll) {
  EXPECT_EQ(serve("/echo", "", "abc").body, "{\"len\":3}");
  EXPECT_EQ(serve("/echo").status, 201);
  EXPECT_EQ(serve("/echo").type, "application/json");
  // Matching is exact and case-sensitive: a trailing slash, a deeper path or other letter case all
  // fall through to the "/" handler.
  for (const char* path : {"/echo/", "/echo/x", "/favicon.ico", "/manage/dashboard/", "/ECHO"}) {
    Answer a = serve(path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body, "home") << path;
  }
}

TEST_F(RouterTest, WrapperAnswers) {
  Answer silent = serve("/silent");
  EXPECT_EQ(silent.status, 200);
  EXPECT_EQ(silent.body, "");

  // The body error decides the answer: echo would have given 201, but the request gets 500 with
  // the fixed message.
  Answer broken = serve("/echo", "", "partial", "unexpected EOF");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.type, "application/json");
  EXPECT_EQ(broken.body, "Read request data failed.");

  Answer thrown = serve("/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.type, "application/json");
}

TEST_F(RouterTest, UncleanPathsAreRedirected) {
  struct Case {
    const char *path, *query, *location;
  } cases[] = {
      {"/view/css", "", "/view/css/"},
      {"/resources", "a=1", "/resources/?a=1"},
      {"/a/../echo", "", "/echo"},
      {"//echo", "x=1&y=2", "/echo?x=1&y=2"},
      {"/./echo", "", "/echo"},
      {"/view/css/../../secret.txt", "", "/secret.txt"},
      {"/view/css/./sub//", "", "/view/css/sub/"},
      {"/view/css/sub", "", "/view/css/sub/"},      // a directory without its slash
      {"/view/css/a.css/", "", "/view/css/a.css"},  // a file with a slash
      {"/x/..", "", "/"},
      {"/x/\xe5\xb1\x95/..//y z", "", "/x/y%20z"},
  };
  // Each unclean path is redirected to its cleaned form with the query appended after "?", e.g.
  // "//echo" with "x=1&y=2" gives "/echo?x=1&y=2"; whether a trailing slash is added or removed
  // follows whether the target is a directory or a file.
  for (const auto& c : cases) {
    Answer a = serve(c.path, c.query);
    EXPECT_EQ(a.status, 301) << c.path;
    EXPECT_EQ(a.location, c.location) << c.path;
  }
}

// The venue's own table: every page and every path no route claims is answered on the
// connection's loop, none on the handler pool. In a child process, so that this table never
// mixes with the fixture's.
TEST(VenueRouteTable, EveryPageRunsOnTheLoop) {
  // _Exit ends the child without running destructors; exit code 1 means a page went to the handler
  // pool, 2 means a mounted file stayed on the loop, and only 0 passes.
  EXPECT_EXIT(
      {
        routers::InitRouter();
        for (const char* path :
             {"/", "/test", "/exhibition", "/manage/dashboard", "/manage/dashboard/exhibitions",
              "/manage/dashboard/users", "/manage/dashboard/settings", "/manage/manage_exhibitions",
              "/manage/manage_users", "/manage/settings", "/exhibition/detail", "/user/login", "/no/such/page"}) {
          http::Request request;
          request.method = "GET";
          request.path = path;
          if (!routers::OnLoop(request)) {
            std::fprintf(stderr, "on the handler pool: %s\n", path);
            std::_Exit(1);
          }
        }
        http::Request file;
        file.method = "GET";
        file.path = "/view/css/site.css";
        std::_Exit(routers::OnLoop(file) ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
