// The listener end to end: a real server::Server on a loopback port, spoken to over raw
// sockets (HTTP/1.x, where every byte on the wire matters), through the curl command line
// (TLS and HTTP/2) and with hand-made HTTP/2 frames where curl cannot misbehave enough.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../integration/test_support.h"
#include "base/strings.h"
#include "gtest/gtest.h"
#include "http/http.h"
#include "server/server.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// 1048576 bytes, the body cap the HTTP/1 and HTTP/2 tests expect.
constexpr size_t kMiB = 1 << 20;

// ---- the handler the test servers run ----

// Letters so that bodies stay printable in the echo; position i holds 'a' + i % 26.
std::string patternBytes(size_t n, size_t from = 0) {
  // With from, the result equals a slice of a longer pattern: patternBytes(10, 12345) matches
  // bytes 12345 to 12354 of patternBytes(12355).
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Returns the raw, undecoded value of the first "key=" part, or an empty string when none matches.
// Checking the '=' right after the key keeps key "off" from matching "offset=3"; e.g.
// "off=5&len=1000" with key "len" gives "1000".
std::string queryValue(const std::string& rawQuery, std::string_view key) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    if (part.starts_with(key) && part.size() > key.size() && part[key.size()] == '=')
      return std::string(part.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// The file that /file serves ranges of.
const std::string& servedFile() {
  // A function-local static, so the 300000-byte file is written on the first call and unlinked at
  // exit; the largest range read, 777 plus 250000, stays inside it.
  struct File {
    std::string path =
        (fs::temp_directory_path() / ("venue-server-test-" + std::to_string(::getpid()) + ".bin")).string();
    File() { std::ofstream(path, std::ios::binary) << patternBytes(300000); }
    ~File() { ::unlink(path.c_str()); }
  };
  static const File file;
  return file.path;
}

// Lets a test see whether requests really run side by side: each /gather request of a
// group waits until `n` of them are inside the handler at once. The wait is bounded only
// so that a broken server fails the test instead of hanging it.
struct Gathering {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, int> arrived;

  // Each arrival bumps its group's count and wakes all waiters so earlier arrivals recheck; it
  // returns false only on the 30-second timeout. Counts are never reset, so once a group has
  // reached n, later joins of it return true at once.
  bool Join(const std::string& group, int n) {
    std::unique_lock lock(mutex);
    ++arrived[group];
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived[group] >= n; });
  }
};

Gathering& gathering() {
  static Gathering g;
  return g;
}

// Every path any handler call has seen.
struct SeenPaths {
  std::mutex mutex;
  std::vector<std::string> paths;

  // Guarded by the mutex because handler calls run on several worker threads.
  void Add(const std::string& path) {
    std::lock_guard lock(mutex);
    paths.push_back(path);
  }
  bool Has(const std::string& path) {
    std::lock_guard lock(mutex);
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
};

SeenPaths& seenPaths() {
  static SeenPaths seen;
  return seen;
}

// Every call records its path before anything else, so a path missing from seenPaths never reached
// the handler; /file, /status and /gather are special, and any other path gets the JSON echo.
void handle(http::Request& req, http::ResponseWriter& w) {
  seenPaths().Add(req.path);
  if (req.path == "/file") {
    int fd = ::open(servedFile().c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is closed when the last copy of the shared_ptr goes away, not when handle
    // returns.
    std::shared_ptr<int> owned(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    w.Header().Set("Content-Type", "application/octet-stream");
    // std::stoull throws when off or len is missing, since queryValue then yields an empty string.
    w.SendFile(http::FileBody{owned, std::stoull(queryValue(req.rawQuery, "off")),
                              std::stoull(queryValue(req.rawQuery, "len"))});
    return;
  }
  if (req.path == "/status") {
    // The 7-byte "ignored" body is why the bodyless-status test expects Content-Length 7 for 200
    // and 404 but none for 204 and 304.
    w.WriteHeader(std::stoi(queryValue(req.rawQuery, "code")));
    w.Write("ignored");
    return;
  }
  if (req.path == "/gather") {
    bool together = gathering().Join(queryValue(req.rawQuery, "group"), std::stoi(queryValue(req.rawQuery, "n")));
    w.Write(together ? "together" : "alone");
    return;
  }
  json::array headers;
  for (const auto& [name, value] : req.headers.All())
    headers.push_back(json::array{json::string(name), json::string(value)});
  // The last 8 bytes, or the whole body when it has 8 or fewer, so tests can check where a cut
  // body ends.
  size_t tailFrom = req.body.size() > 8 ? req.body.size() - 8 : 0;
  // parseEcho reads back exactly these keys.
  json::object echo{
      {"method", req.method},
      {"target", req.target},
      {"path", req.path},
      {"query", req.rawQuery},
      {"proto", req.proto},
      {"remote", req.remoteAddr},
      {"tls", req.tls},
      {"len", req.body.size()},
      {"tail", req.body.substr(tailFrom)},
      {"bodyError", req.bodyError},
      {"headers", std::move(headers)},
  };
  w.Header().Set("Content-Type", "application/json");
  w.Write(json::serialize(echo));
}

// ---- a server in a background thread ----

class RunningServer {
 public:
  // Loopback only, unless `everyAddress`.
  explicit RunningServer(server::ServerOptions options = {}, bool everyAddress = false) {
    options.host = everyAddress ? "0.0.0.0" : "127.0.0.1";
    // Port "0" lets the system pick a free port; Listen reports the one it got.
    options.port = "0";
    options.ioThreads = 2;
    // 32 workers leave room for the 16 requests the gathering test holds in the handler at once.
    options.workers = 32;
    server_ = std::make_unique<server::Server>(options, handle);
    auto port = server_->Listen();
    // On failure no thread is started and Error carries the message; the fixtures assert it is
    // empty.
    if (!port) {
      error_ = port.error().message;
      return;
    }
    port_ = *port;
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~RunningServer() {
    // Stop comes first because Run would otherwise keep the join waiting.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  std::unique_ptr<server::Server> server_;
  uint16_t port_ = 0;
  std::string error_;
  std::thread thread_;
};

// ---- a raw HTTP/1.x client ----

struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First field whose name matches without regard to case.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::EqualFold(k, name)) return v;
    return std::nullopt;
  }
};

// What /echo reports about the request it saw.
struct Echo {
  std::string method, target, path, query, proto, remote, tail, bodyError;
  bool tls = false;
  size_t len = 0;
  http::Headers headers;
};

// On text that is not a JSON object it records a non-fatal failure and returns an empty Echo, so
// the calling test goes on and fails its own checks.
Echo parseEcho(std::string_view text) {
  Echo e;
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  if (ec || !parsed.is_object()) {
    ADD_FAILURE() << "not an echo: " << text.substr(0, 200);
    return e;
  }
  const json::object& o = parsed.as_object();
  auto str = [&](const char* key) { return std::string(o.at(key).as_string()); };
  e.method = str("method");
  e.target = str("target");
  e.path = str("path");
  e.query = str("query");
  e.proto = str("proto");
  e.remote = str("remote");
  e.tail = str("tail");
  e.bodyError = str("bodyError");
  e.tls = o.at("tls").as_bool();
  e.len = o.at("len").to_number<size_t>();
  // Each field arrives as a [name, value] pair and is added in wire order, so Values and All keep
  // that order.
  for (const auto& field : o.at("headers").as_array())
    e.headers.Add(std::string(field.as_array()[0].as_string()), std::string(field.as_array()[1].as_string()));
  return e;
}

class Conn {
 public:
  // To 127.0.0.1, or to ::1 when `ipv6`.
  explicit Conn(uint16_t port, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a guard against a server that never answers; no test depends on timing.
    timeval guard{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      // A failed connect only clears connected_; tests that care check Connected.
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
  }
  ~Conn() { ::close(fd_); }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  // False when the server stopped taking bytes (it may have answered and closed).
  bool Send(std::string_view data) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a write to a closed
    // peer into a false return instead of SIGPIPE.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One response; `head` for the answer to a HEAD request (a length but no body).
  std::optional<Response> Read(bool head = false) {
    size_t end;
    // Only whole heads are parsed; bytes past this response stay in buf_ for the next Read, which
    // is what lets pipelined answers be read one by one.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    std::string_view text(buf_.data(), end);
    size_t eol = text.find("\r\n");
    r.statusLine = std::string(text.substr(0, eol));
    // The code starts after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 204 No Content" gives
    // 204.
    r.status = std::atoi(r.statusLine.c_str() + 9);
    while (eol != std::string_view::npos) {
      text.remove_prefix(eol + 2);
      eol = text.find("\r\n");
      std::string_view line = text.substr(0, eol);
      // Each field line is split at its first colon and leading spaces are dropped from the value.
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    // 1xx covers the interim 100 Continue, which has no body and leaves the final answer in the
    // buffer or still to come.
    bool bodyless = head || r.status < 200 || r.status == 204 || r.status == 304;
    if (bodyless) return r;
    if (auto length = r.Header("Content-Length")) {
      size_t n = std::stoull(*length);
      while (buf_.size() < n)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server has closed the connection with nothing more to read.
  bool AtEof() { return buf_.empty() && !fill(); }

 private:
  // One recv of at most 64 KiB appended to buf_; false when the peer closed or the call failed.
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string get(std::string_view target, std::string_view extra = "") {
  // extra must end each of its fields with CRLF; the final CRLF closes the head, so get("/a") is
  // "GET /a HTTP/1.1\r\nHost: test\r\n\r\n".
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string chunked(std::string_view body, size_t pieces) {
  std::string out;
  // The +1 keeps the count at or below pieces: 1000 bytes in 7 pieces gives step 143, six chunks
  // of 143 and one of 142, then the zero chunk.
  size_t step = body.size() / pieces + 1;
  for (size_t at = 0; at < body.size(); at += step) {
    std::string_view piece = body.substr(at, step);
    char size[32];
    // Chunk sizes are written in lower-case hex, as the chunked encoding requires.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// ---- HTTP/1.x over plain TCP ----

class Http1Test : public ::testing::Test {
 protected:
  // One server serves the whole suite; every test opens its own connections to it.
  static void SetUpTestSuite() { server_ = new RunningServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(server_->Error(), ""); }
  static uint16_t port() { return server_->Port(); }

  static RunningServer* server_;
};
RunningServer* Http1Test::server_ = nullptr;

TEST_F(Http1Test, RequestPartsReachTheHandler) {
  Conn c(port());
  ASSERT_TRUE(c.Connected());
  // X-One is sent twice in different spellings with x-two between them, so the echo shows four
  // fields in all.
  c.Send("GET /a%20b/c%2Fd?x=1&y=%41 HTTP/1.1\r\nHost: test\r\nX-One: 1\r\nx-two: 2\r\nX-ONE: 3\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->Header("Date"));
  Echo echo = parseEcho(r->body);
  EXPECT_EQ(echo.method, "GET");
  EXPECT_EQ(echo.target, "/a%20b/c%2Fd?x=1&y=%41");
  EXPECT_EQ(echo.path, "/a b/c/d");
  EXPECT_EQ(echo.query, "x=1&y=%41");
  EXPECT_EQ(echo.proto, "HTTP/1.1");
  EXPECT_EQ(echo.tls, false);
  EXPECT_TRUE(echo.remote.starts_with("127.0.0.1:")) << echo.remote;
  // Fields of one name keep their order and spelling (fields of different names may be
  // regrouped, as in most servers).
  EXPECT_EQ(echo.headers.Values("x-one"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_EQ(echo.headers.Get("X-Two"), "2");
  EXPECT_EQ(echo.headers.All().front(), (std::pair<std::string, std::string>{"Host", "test"}));
  EXPECT_EQ(echo.headers.All().size(), 4u);
}

TEST_F(Http1Test, KeepAliveFollowsTheRequest) {
  struct Case {
    std::string version;
    std::string connection;  // request field, "" for none
    bool staysOpen;
    std::optional<std::string> answered;  // Connection field of the answer
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1", "", true, std::nullopt},
      {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.0", "", false, "close"},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version + " " + tc.connection);
    Conn c(port());
    std::string request = "GET /echo " + tc.version + "\r\nHost: test\r\n";
    if (!tc.connection.empty()) request += "Connection: " + tc.connection + "\r\n";
    c.Send(request + "\r\n");
    auto first = c.Read();
    ASSERT_TRUE(first);
    // The first 8 characters of the status line are the version, which must mirror the request's.
    EXPECT_EQ(first->statusLine.substr(0, 8), tc.version);
    EXPECT_EQ(parseEcho(first->body).proto, tc.version);
    EXPECT_EQ(first->Header("Connection"), tc.answered);
    if (tc.staysOpen) {
      c.Send(get("/second"));
      auto second = c.Read();
      ASSERT_TRUE(second);
      EXPECT_EQ(parseEcho(second->body).path, "/second");
    } else {
      // A closed connection shows up as no buffered bytes and a failing recv.
      EXPECT_TRUE(c.AtEof());
    }
  }
}

TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  Conn c(port());
  // All four requests leave in one write before any answer is read, including a file answer in the
  // middle.
  c.Send(get("/first") + post("/second", "abc") + get("/file?off=0&len=10") + get("/fourth"));
  auto first = c.Read();
  auto second = c.Read();
  auto third = c.Read();
  auto fourth = c.Read();
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_EQ(parseEcho(first->body).path, "/first");
  EXPECT_EQ(parseEcho(second->body).path, "/second");
  EXPECT_EQ(parseEcho(second->body).len, 3);
  EXPECT_EQ(third->body, patternBytes(10));
  EXPECT_EQ(parseEcho(fourth->body).path, "/fourth");
}

TEST_F(Http1Test, BodiesAreCutAtOneMebibyteAndTheConnectionGoesOn) {
  struct Case {
    std::string name;
    size_t size;
    bool chunkedEncoding;
  };
  const std::vector<Case> cases = {
      {"small", 1000, false},
      {"exactly the limit", kMiB, false},
      {"twice the limit", 2 * kMiB, false},
      {"chunked, small", 1000, true},
      {"chunked, twice the limit", 2 * kMiB, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port());
    std::string body = patternBytes(tc.size);
    std::string request = "POST /upload HTTP/1.1\r\nHost: test\r\n";
    if (tc.chunkedEncoding)
      request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 7);
    else
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // Sending on its own thread lets the test read the answer while up to 2 MiB is still going
    // out; with one thread both ends could stall on full socket buffers.
    std::thread sender([&] { c.Send(request); });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    Echo echo = parseEcho(r->body);
    // Only the first MiB reaches the handler: for 2 MiB the tail is pattern bytes kMiB-8 to kMiB,
    // for 1000 it is bytes 992 to 999.
    size_t kept = std::min(tc.size, kMiB);
    EXPECT_EQ(echo.len, kept);
    EXPECT_EQ(echo.tail, body.substr(kept - 8, 8));
    EXPECT_EQ(echo.bodyError, "");

    // The connection must still take a request after the cut, so the server has to read past the
    // rest of the oversized body.
    c.Send(get("/next"));
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(parseEcho(next->body).path, "/next");
  }
}

TEST_F(Http1Test, ABodyThatBreaksOffIsStillDispatched) {
  struct Case {
    std::string name;
    std::string request;
    bool halfClose;
    size_t kept;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"peer stops after half the declared length",
       "POST /b HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n" + patternBytes(50), true, 50, "unexpected EOF"},
      {"peer stops inside a chunked body",
       "POST /b HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", true, 5, "unexpected EOF"},
      {"malformed chunk size",
       "POST /b HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\nzz\r\n", false, 5,
       "malformed chunked encoding"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port());
    c.Send(tc.request);
    // The half-close gives the server end of input; without it the server would keep waiting for
    // the missing bytes.
    if (tc.halfClose) c.ShutdownWrite();
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    Echo echo = parseEcho(r->body);
    EXPECT_EQ(echo.len, tc.kept);
    EXPECT_EQ(echo.bodyError, tc.error);
    EXPECT_TRUE(c.AtEof());
  }
}

TEST_F(Http1Test, MalformedRequestsGet400AndAreClosed) {
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"not a request line", "GARBAGE\r\n\r\n"},
      {"field without colon", "GET / HTTP/1.1\r\nHost test\r\n\r\n"},
      {"invalid percent-escape", "GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n"},
      {"truncated percent-escape", "GET /a%4 HTTP/1.1\r\nHost: test\r\n\r\n"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: test\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n"},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port());
    // Sending and half-closing on a second thread lets the server answer and close while the test
    // is already reading.
    std::thread sender([&] {
      c.Send(tc.request);
      c.ShutdownWrite();
    });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.AtEof());
  }
  {
    // A head that has not ended after 1 MiB is too large, like any head past the limit.
    Conn c(port());
    std::thread sender([&] {
      // The head holds more than 1 MiB without its blank line, so the size limit trips before the
      // head ends and the answer is 431, not 400.
      c.Send("GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(kMiB + 10, 'x') + "\r\n\r\n");
      c.ShutdownWrite();
    });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.AtEof());
  }
  // A new connection after all the refusals shows the listener kept serving.
  Conn after(port());
  after.Send(get("/still-serving"));
  auto r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Http1Test, ExpectContinueIsAnsweredBeforeTheBody) {
  Conn c(port());
  // Only the head is sent; the 100 Continue must arrive before the client sends the 5 body bytes.
  c.Send("POST /c HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  c.Send("hello");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(parseEcho(r->body).len, 5);
  EXPECT_EQ(parseEcho(r->body).tail, "hello");
}

// Each answer is followed by another request on the same connection: a stray body byte
// would garble the next status line.
TEST_F(Http1Test, HeadAndBodylessStatusesSendNoBody) {
  struct Case {
    std::string request;
    bool head;
    int status;
    std::optional<std::string> length;
  };
  const std::vector<Case> cases = {
      {"HEAD /file?off=5&len=1000", true, 200, "1000"},   {"HEAD /status?code=200", true, 200, "7"},
      {"GET /status?code=204", false, 204, std::nullopt}, {"GET /status?code=304", false, 304, std::nullopt},
      {"GET /status?code=404", false, 404, "7"},
  };
  Conn c(port());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    c.Send(tc.request + " HTTP/1.1\r\nHost: test\r\n\r\n");
    // head tells Read not to wait for a body the Content-Length would otherwise promise.
    auto r = c.Read(tc.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("Content-Length"), tc.length);
    c.Send(get("/after"));
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(parseEcho(next->body).path, "/after");
  }
}

TEST_F(Http1Test, FileBodyStreamsItsRange) {
  Conn c(port());
  // 200000 bytes cannot arrive in one 64 KiB fill, so Read loops until the whole range is
  // buffered.
  c.Send(get("/file?off=12345&len=200000"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r->Header("Content-Length"), "200000");
  EXPECT_EQ(r->body, patternBytes(200000, 12345));
}

TEST_F(Http1Test, ManySimultaneousConnectionsAreAllAnswered) {
  constexpr int kClients = 64;
  // The first 16 clients join group h1 with n=16, which only completes if 16 handlers run at once;
  // the other 48 just get their query echoed.
  constexpr int kTogether = 16;  // below the 32 workers
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Conn c(port());
      std::string target =
          i < kTogether ? "/gather?group=h1&n=" + std::to_string(kTogether) : "/echo?client=" + std::to_string(i);
      c.Send(get(target));
      if (auto r = c.Read()) answers[i] = r->body;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    if (i < kTogether)
      EXPECT_EQ(answers[i], "together") << i;
    else
      EXPECT_NE(answers[i].find("\"client=" + std::to_string(i) + "\""), std::string::npos) << i;
  }
}

// ---- listening address ----

bool haveIpv6Loopback() {
  // Binding ::1 on port 0 fails where IPv6 is off, and the IPv6 case is then left out.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ListenTest, EveryLocalAddressMeansIpv4AndIpv6) {
  RunningServer server({}, true);
  ASSERT_EQ(server.Error(), "");
  struct Case {
    bool ipv6;
    std::string remotePrefix;  // IPv4 peers of the dual-stack socket appear as plain IPv4
  };
  std::vector<Case> cases = {{false, "127.0.0.1:"}};
  if (haveIpv6Loopback()) cases.push_back({true, "[::1]:"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.remotePrefix);
    Conn c(server.Port(), tc.ipv6);
    ASSERT_TRUE(c.Connected());
    c.Send(get("/where"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    Echo echo = parseEcho(r->body);
    EXPECT_TRUE(echo.remote.starts_with(tc.remotePrefix)) << echo.remote;
  }
}

// ---- start-up failures ----

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "venue-tls-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the string's own buffer and creates the directory.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string File(std::string_view name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

// A self-signed P-256 certificate for "localhost" and its key, as PEM files.
bool writeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // P-256 key generated fresh for each call; the unique_ptr deleters free the key, certificate and
  // files on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  // Version value 2 stands for X.509 v3, as versions count from zero.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Valid from now for 86400 seconds, one day.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed with its own key over SHA-256; curl
  // runs with -k, so it is never verified against 127.0.0.1.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> certOut(BIO_new_file(certPath.c_str(), "w"), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new_file(keyPath.c_str(), "w"), BIO_free);
  // The private key is written without a cipher, so the server can read it without a passphrase.
  return certOut && keyOut && PEM_write_bio_X509(certOut.get(), cert.get()) == 1 &&
         PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

TEST(ServeTest, StartFailuresAreReturned) {
  TempDir dir;
  ASSERT_TRUE(writeSelfSigned(dir.File("cert.pem"), dir.File("key.pem")));
  std::ofstream(dir.File("junk.pem")) << "not a certificate\n";
  // A second server holding a loopback port gives the "port in use" case a port that is surely
  // taken.
  RunningServer occupant;
  ASSERT_EQ(occupant.Error(), "");

  struct Case {
    std::string name;
    server::ServerOptions options;
    std::string expected;  // a part of the returned text
  };
  auto plain = [](std::string port) {
    server::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = std::move(port);
    return o;
  };
  auto tls = [&](std::string cert, std::string key) {
    server::ServerOptions o = plain("0");
    o.tls = true;
    o.certFile = std::move(cert);
    o.keyFile = std::move(key);
    return o;
  };
  const std::vector<Case> cases = {
      {"port is a name", plain("abc"), "listen tcp 127.0.0.1:abc: unknown port"},
      {"port is empty", plain(""), "listen tcp 127.0.0.1:: unknown port"},
      {"port out of range", plain("70000"), "listen tcp 127.0.0.1:70000: invalid port"},
      {"port in use", plain(std::to_string(occupant.Port())), "bind: address already in use"},
      {"key file missing", tls(dir.File("cert.pem"), dir.File("missing.pem")),
       "open " + dir.File("missing.pem") + ": no such file or directory"},
      {"certificate is not PEM", tls(dir.File("junk.pem"), dir.File("key.pem")),
       "tls: load certificate " + dir.File("junk.pem")},
      {"key does not fit the certificate", tls(dir.File("cert.pem"), dir.File("cert.pem")),
       "tls: load private key " + dir.File("cert.pem")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case fails at start-up, so Serve returns its error text instead of serving.
    std::string why = server::Serve(tc.options, handle);
    EXPECT_NE(why.find(tc.expected), std::string::npos) << why;
  }
}

// ---- TLS: HTTP/1.1 and HTTP/2 through curl ----

struct CurlRun {
  std::string body;     // what curl wrote, without the trailing version line
  std::string version;  // %{http_version}: "1.1" or "2"
};

// Runs curl against the TLS test server; the arguments never hold outside input.
std::optional<CurlRun> curl(const std::string& args) {
  // -sS hides progress but keeps errors, -k accepts the self-signed certificate, -w appends a
  // newline and the HTTP version, and 2>&1 folds curl's errors into the output shown on failure.
  std::string command = "curl -sS -k " + args + " -w '\\n%{http_version}' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int status = ::pclose(pipe);
  // A curl that exits non-zero or is killed counts as a failed run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << command << "\n" << out;
    return std::nullopt;
  }
  // The last newline is the one -w added: "{...}\n2" gives body "{...}" and version "2".
  size_t nl = out.rfind('\n');
  return CurlRun{out.substr(0, nl), out.substr(nl + 1)};
}

bool haveCurl() { return std::system("curl --version >/dev/null 2>&1") == 0; }

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Without a certificate server_ stays null, and SetUp then fails each test with "no test
    // certificate".
    if (!writeSelfSigned(dir_->File("cert.pem"), dir_->File("key.pem"))) return;
    server::ServerOptions options;
    options.tls = true;
    options.certFile = dir_->File("cert.pem");
    options.keyFile = dir_->File("key.pem");
    server_ = new RunningServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "no test certificate";
    ASSERT_EQ(server_->Error(), "");
  }
  static std::string url(const std::string& target) {
    // Single quotes keep the shell from acting on '?' and '&' in the target.
    return "'https://127.0.0.1:" + std::to_string(server_->Port()) + target + "'";
  }

  static TempDir* dir_;
  static RunningServer* server_;
};
TempDir* TlsTest::dir_ = nullptr;
RunningServer* TlsTest::server_ = nullptr;

class CurlTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    if (!haveCurl()) MISSING_SERVICE("curl is not installed");
  }
};

TEST_F(CurlTest, AlpnChoosesTheProtocol) {
  struct Case {
    std::string flag;
    std::string version;
    std::string proto;
  };
  const std::vector<Case> cases = {
      {"--http1.1", "1.1", "HTTP/1.1"},  // offers only http/1.1
      {"--http2", "2", "HTTP/2.0"},      // offers h2 and http/1.1: the server prefers h2
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.flag);
    // Two separate Cookie fields are sent; the request's Cookie lookup must find a value in each.
    auto run = curl(tc.flag + " -H 'Cookie: a=1' -H 'Cookie: b=2' " + url("/echo/x%20y?q=1"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->version, tc.version);
    Echo echo = parseEcho(run->body);
    EXPECT_EQ(echo.proto, tc.proto);
    EXPECT_EQ(echo.tls, true);
    EXPECT_EQ(echo.path, "/echo/x y");
    EXPECT_EQ(echo.query, "q=1");
    // The echoed fields are copied into a fresh Request only to use its Cookie parsing.
    http::Request seen;
    seen.headers = echo.headers;
    EXPECT_EQ(seen.headers.Get("Host"), "127.0.0.1:" + std::to_string(server_->Port()));
    EXPECT_EQ(seen.Cookie("a"), "1");
    EXPECT_EQ(seen.Cookie("b"), "2");
  }
}

// HTTP/2 frames written by hand, for what curl cannot do: give up on a stream halfway.
class RawHttp2 {
 public:
  explicit RawHttp2(uint16_t port) : conn_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
    // ALPN list in wire form, a length byte 2 followed by "h2", 3 bytes in all, so only h2 is
    // offered.
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, conn_.Fd());
    // A failed TCP connect or TLS handshake leaves ok_ false, and Alpn then returns an empty
    // string.
    ok_ = conn_.Connected() && SSL_connect(ssl_) == 1;
  }
  ~RawHttp2() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  std::string Alpn() const {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &proto, &len);
    return ok_ ? std::string(reinterpret_cast<const char*>(proto), len) : "";
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    // The 9-byte frame head is a 24-bit big-endian length, type, flags and a 32-bit stream id; an
    // empty SETTINGS frame on stream 0 is 00 00 00 04 00 00 00 00 00.
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + std::string(payload);
  }
  // An HPACK block of literal fields without indexing (names and values under 127 bytes).
  static std::string Fields(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    for (const auto& [name, value] : fields) {
      // A zero byte starts a literal field with a new name; each length is one byte with the
      // Huffman bit clear, followed by the raw text.
      block += '\0';
      block += static_cast<char>(name.size());
      block += name;
      block += static_cast<char>(value.size());
      block += value;
    }
    return block;
  }

  // The SSL_write result is not checked; a broken connection shows up later as BodyOf returning
  // nullopt.
  void Send(std::string_view bytes) { SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); }

  // The DATA payload of `stream` up to its END_STREAM; nullopt when the connection ends first.
  std::optional<std::string> BodyOf(uint32_t stream) {
    std::string body;
    for (;;) {
      // Frames are read in order; frames of other streams and types other than DATA (0) and
      // HEADERS (1) are read and dropped.
      std::string head = read(9);
      if (head.size() < 9) return std::nullopt;
      size_t len = (size_t(uint8_t(head[0])) << 16) | (size_t(uint8_t(head[1])) << 8) | uint8_t(head[2]);
      uint8_t type = head[3], flags = head[4];
      // Masking with 0x7f clears the reserved high bit of the stream id.
      uint32_t id = (uint32_t(uint8_t(head[5]) & 0x7f) << 24) | (uint32_t(uint8_t(head[6])) << 16) |
                    (uint32_t(uint8_t(head[7])) << 8) | uint8_t(head[8]);
      std::string payload = read(len);
      if (payload.size() < len) return std::nullopt;
      if (id != stream || (type != 0 && type != 1)) continue;
      if (type == 0) body += payload;
      // END_STREAM on either a DATA or a HEADERS frame ends the body, so a HEADERS frame carrying
      // it yields an empty body.
      if (flags & 0x1) return body;
    }
  }

 private:
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // Fewer than n bytes come back when SSL_read fails or the connection closes; callers compare
    // the size.
    while (got < n) {
      int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

  // Declared first, so the socket is connected before the TLS objects use it and closed only after
  // the destructor has freed them.
  Conn conn_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

TEST_F(TlsTest, Http2StreamResetMidBodyIsNeverDispatched) {
  RawHttp2 h2(server_->Port());
  ASSERT_EQ(h2.Alpn(), "h2");
  auto request = [](std::string method, std::string path) {
    return RawHttp2::Fields({{":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "test"}});
  };
  constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4;
  constexpr uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
  // The fixed connection preface plus an empty SETTINGS frame must open every HTTP/2 client
  // connection.
  h2.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + RawHttp2::Frame(kSettings, 0, 0, ""));
  // Stream 1 declares 100 body bytes, sends 50 and is reset (CANCEL); stream 3 follows.
  h2.Send(RawHttp2::Frame(kHeaders, kEndHeaders, 1,
                          request("POST", "/abandoned") + RawHttp2::Fields({{"content-length", "100"}})) +
          RawHttp2::Frame(kData, 0, 1, patternBytes(50)) +
          RawHttp2::Frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4)) +
          RawHttp2::Frame(kHeaders, kEndHeaders | kEndStream, 3, request("GET", "/after-reset")));
  auto body = h2.BodyOf(3);
  ASSERT_TRUE(body);
  EXPECT_EQ(parseEcho(*body).path, "/after-reset");
  // Since every handler call records its path first, the missing entry shows the reset stream
  // never reached the handler.
  EXPECT_FALSE(seenPaths().Has("/abandoned"));
}

TEST_F(CurlTest, InvalidPercentEscapeGets400OnBothProtocols) {
  for (std::string flag : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(flag);
    // -i puts the response head in curl's output, so status line and body can both be checked.
    auto run = curl(flag + " -i " + url("/a%zz"));
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->body.starts_with("HTTP/")) << run->body;
    // The five characters from the first space are " 400 " both after "HTTP/1.1" and after
    // "HTTP/2".
    EXPECT_EQ(run->body.substr(run->body.find(' '), 5), " 400 ") << run->body;
    EXPECT_TRUE(run->body.ends_with("\r\n\r\n400 Bad Request")) << run->body;
  }
}

TEST_F(CurlTest, Http2CarriesBodiesBothWays) {
  std::string upload = dir_->File("upload.bin");
  // The upload file lives in the suite's temp directory and is removed with it.
  std::ofstream(upload, std::ios::binary) << patternBytes(2 * kMiB);

  auto posted =
      curl("--http2 --data-binary @" + upload + " -H 'Content-Type: application/octet-stream' " + url("/upload"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->version, "2");
  Echo echo = parseEcho(posted->body);
  EXPECT_EQ(echo.method, "POST");
  // The 2 MiB upload is cut to 1 MiB, ending on pattern bytes kMiB-8 to kMiB.
  EXPECT_EQ(echo.len, kMiB);
  EXPECT_EQ(echo.tail, patternBytes(8, kMiB - 8));
  EXPECT_EQ(echo.bodyError, "");

  auto file = curl("--http2 " + url("/file?off=777&len=250000"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, patternBytes(250000, 777));

  // -I sends HEAD; over HTTP/2 curl prints lower-case field names, and connection-specific fields
  // such as Connection are not allowed there.
  auto head = curl("--http2 -I " + url("/file?off=0&len=1234"));
  ASSERT_TRUE(head);
  EXPECT_NE(head->body.find("content-length: 1234\r\n"), std::string::npos) << head->body;
  EXPECT_NE(head->body.find("content-type: application/octet-stream\r\n"), std::string::npos) << head->body;
  EXPECT_EQ(head->body.find("connection:"), std::string::npos);
}

TEST_F(CurlTest, Http2StreamsOfOneConnectionRunTogether) {
  std::string urls;
  // Four URLs in group h2 with n=4; the i parameter only makes each URL distinct, and --parallel
  // lets curl run all four at once.
  for (int i = 0; i < 4; ++i) urls += " " + url("/gather?group=h2&n=4&i=" + std::to_string(i));
  auto run = curl("--http2 --parallel --parallel-max 4" + urls);
  ASSERT_TRUE(run);
  size_t together = 0;
  // Each of the four bodies is "together" only if all four requests were inside the handler at the
  // same time.
  for (size_t at = run->body.find("together"); at != std::string::npos; at = run->body.find("together", at + 1))
    ++together;
  EXPECT_EQ(together, 4u) << run->body;
}

}  // namespace
