// The static path cleaner and the file server behind it: whatever the request path, no file
// or listing outside the root is ever answered.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "check.h"
#include "http/file_server.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path top, root;
  ino_t outside = 0;
};

// top/outside.txt next to top/root/{index.html, a/b.txt, c/}.
const Tree& tree() {
  static const Tree t = [] {
    std::string pattern = (fs::temp_directory_path() / "venue-path-fuzz-XXXXXX").string();
    Tree t;
    t.top = ::mkdtemp(pattern.data());
    t.root = t.top / "root";
    fs::create_directories(t.root / "a");
    fs::create_directories(t.root / "c");
    std::ofstream(t.root / "index.html") << "<p>index</p>";
    std::ofstream(t.root / "a" / "b.txt") << "b";
    std::ofstream(t.top / "outside.txt") << "outside";
    struct stat st {};
    ::stat((t.top / "outside.txt").c_str(), &st);
    t.outside = st.st_ino;
    std::atexit([] { fs::remove_all(tree().top); });
    return t;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);

  std::string clean = http::CleanPath(p);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(http::CleanPath(clean) == clean);
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  std::string rooted = http::CleanPath("/" + std::string(p));
  FUZZ_CHECK(rooted.find("/../") == std::string::npos && !rooted.ends_with("/..") && rooted != "/..");
  FUZZ_CHECK(rooted.find("/./") == std::string::npos && !rooted.ends_with("/."));

  const Tree& t = tree();
  http::Request request;
  request.method = "GET";
  http::ResponseWriter writer;
  http::ServeFile(t.root.string(), p, "/static/" + std::string(p), request, writer);
  writer.Finish();
  if (const auto& file = writer.File()) {
    struct stat st {};
    FUZZ_CHECK(::fstat(*file->fd, &st) == 0);
    FUZZ_CHECK(st.st_ino != t.outside);
  }
  // Only a listing of the top folder would name the file or the root beside it.
  FUZZ_CHECK(writer.BodyBytes().find("outside") == std::string_view::npos);
  FUZZ_CHECK(writer.BodyBytes().find("root/") == std::string_view::npos);
  return 0;
}
