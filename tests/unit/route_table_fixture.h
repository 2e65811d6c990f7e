/*
 * Builds a throwaway directory tree under the system temp directory, makes its work subdirectory
 * the working directory, and registers two prefix mounts and four exact routes in the router's
 * shared table once per suite. serve wraps a path, query, body and body error in a GET request,
 * runs it through routers::Serve and finishes the writer. It then gathers the status, Location,
 * Content-Type and body into the local Answer. The mounts name relative directories, so serve
 * belongs between suite set-up and tear-down.
 */
#pragma once
// The route table run from a scratch working directory holding a small page tree and a
// secret one level above the served directories; shared by the router's and the file
// server's tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "http/context.h"
#include "http/file_server.h"
#include "routers/router.h"

namespace fs = std::filesystem;

namespace {

http::Answer echoHandler(const http::Request& r) {
  return http::Answer::Json(201, "{\"len\":" + std::to_string(r.body.size()) + "}");
}
http::Answer silentHandler(const http::Request&) { return http::Answer::Empty(); }
http::Answer throwingHandler(const http::Request&) { throw std::runtime_error("boom"); }
http::Answer homeHandler(const http::Request&) { return http::Answer::Page("home"); }

// The test-side summary of one response, distinct from http::Answer; location and type are empty
// when the header was not sent.
struct Answer {
  int status;
  std::string location, type, body;
};

// body and bodyError are set directly on the request, so a test can fake a failed body read
// without any socket.
Answer serve(const std::string& path, const std::string& query = "", std::string body = "",
             std::string bodyError = "") {
  http::Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = query;
  req.body = std::move(body);
  req.bodyError = std::move(bodyError);
  http::ResponseWriter w;
  routers::Serve(req, w);
  w.Finish();
  std::string content(w.BodyBytes());
  // A file body replaces whatever BodyBytes held; pread reads length bytes at offset without
  // moving the descriptor's position, and a failed or empty read leaves content empty.
  if (w.File()) {
    content.resize(w.File()->length);
    ssize_t n = ::pread(*w.File()->fd, content.data(), content.size(), static_cast<off_t>(w.File()->offset));
    content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return {w.Status(), std::string(w.SentHeaders().Get("Location").value_or("")),
          std::string(w.SentHeaders().Get("Content-Type").value_or("")), content};
}

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    old_ = fs::current_path();
    // The process id in the name keeps two test binaries running at once from sharing a tree.
    dir_ = fs::temp_directory_path() / ("router_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "work" / "view" / "css" / "sub");
    fs::create_directories(dir_ / "work" / "resources" / "scene");
    // Both copies lie outside view/css and resources, so only a path that escapes a mount could
    // reach them.
    std::ofstream(dir_ / "secret.txt") << "TOP-SECRET";
    std::ofstream(dir_ / "work" / "secret.txt") << "TOP-SECRET";
    std::ofstream(dir_ / "work" / "view" / "css" / "a.css") << "body{}";
    std::ofstream(dir_ / "work" / "view" / "css" / "sub" / "<b>&\"x'.txt") << "odd";
    std::ofstream(dir_ / "work" / "resources" / "scene" / "index.html") << "<!DOCTYPE html><p>scene";
    std::ofstream(dir_ / "work" / "resources" / "model.glb") << "glTF";
    fs::current_path(dir_ / "work");
    routers::addPrefix("/view/css/", "view/css");
    routers::addPrefix("/resources/", "resources");
    routers::addRouter("/", homeHandler);
    routers::addRouter("/echo", echoHandler);
    routers::addRouter("/silent", silentHandler);
    routers::addRouter("/throw", throwingHandler);
  }
  static void TearDownTestSuite() {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Shared by every test of the suite; old_ lets tear-down step out of the tree before deleting
  // it.
  static inline fs::path old_, dir_;
};

}  // namespace
