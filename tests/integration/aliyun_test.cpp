// Object storage against a local stand-in for Alibaba Cloud (tools/objectstore/fake_aliyun.py):
// STS over HTTPS with a certificate from a CA made here, OSS over HTTP and HTTPS. The stand-in
// recomputes both signatures with the known secret, checks what the real services check and
// records every request it received, so the tests see exactly what reached "Alibaba Cloud"
// and which objects were deleted.
#include "objectstore/aliyun.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "test_support.h"

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/loop.h"
#include "logging/log.h"
#include "logging/log_internal.h"
#include "objectstore/aliyun_internal.h"
#include "objectstore/settings.h"

extern char** environ;

namespace {

using namespace test_support;

// A deletion run to its end on this thread, as a coroutine on a loop awaits it.
bool deleteFile(std::string url, uint64_t owner) {
  // Runs the deletion to its end. `owner` fixes the users/<owner>/ folder a key must lie in. The
  // result is false both when no request was sent and when OSS refused one, so the tables below
  // check the recorded calls as well as the result.
  return base::Wait(objectstore::DeleteAliOssFileAsync(std::move(url), owner));
}

namespace fs = std::filesystem;
namespace json = boost::json;
namespace aliyun = objectstore::aliyun;
using namespace std::chrono_literals;

// The local object store lives with the tools, two levels above this folder.
const fs::path kStoreDir = fs::path(VENUE_INTEGRATION_DIR).parent_path().parent_path() / "tools" / "objectstore";

// The local server is started with this key pair. Settings() hands the same pair to the client, so
// both signatures verify unless a case changes one half.
constexpr const char* kKeyId = "LTAI5tVenueIntegrationKey";
constexpr const char* kSecret = "s3cr3t/Venue+Integration=Key";
constexpr const char* kBucket = "venue-test";
// Sent as RoleArn. It also appears in the expected session policy only through the bucket name,
// not the account number.
constexpr const char* kArn = "acs:ram::1234567890123456:role/venue-uploader";
// The bucket is addressed virtual-host style, as venue-test.<kOssHost>. UseBareHostEndpoint maps
// that name to the local OSS port.
constexpr const char* kOssHost = "oss-cn-hangzhou.aliyuncs.com";

// ------------------------------------------------------------------ small helpers

// A CA and a certificate (leaf.pem) for 127.0.0.1, localhost and the public STS host of
// cn-hangzhou.
bool makeCertificates(const fs::path& dir) {
  // Both steps must succeed. On false, SetUpTestSuite leaves fake_ null, and every SetUp then
  // fails, printing openssl.log from the same folder.
  return makeCa(dir, "Venue Cloud Test CA") &&
         issueCertificate(dir, "leaf", "fake-aliyun", "DNS:localhost,IP:127.0.0.1,DNS:sts.cn-hangzhou.aliyuncs.com");
}

// ------------------------------------------------------------------ the stand-in

class FakeAliyun {
 public:
  // The server writes its three ports to ports.json. They are read only when Start succeeds.
  // Otherwise all three stay 0 and Up() is false, which SetUp reports together with the server's
  // output.
  explicit FakeAliyun(const fs::path& pki) : server_("venue-fake-aliyun") {
    const fs::path& dir = server_.Dir();
    // The secret reaches the server through a file passed as --access-key-secret-file, so it is
    // not one of the process arguments.
    writeText(dir / "secret", kSecret);
    if (!server_.Start({"/usr/bin/python3", (kStoreDir / "fake_aliyun.py").string(), "--dir", dir.string(), "--cert",
                        (pki / "leaf.pem").string(), "--key", (pki / "leaf.key").string(), "--access-key-id", kKeyId,
                        "--access-key-secret-file", (dir / "secret").string(), "--bucket", kBucket},
                       "ports.json"))
      return;
    // json::object::at throws when a port is absent, so a ports file without all three keys fails
    // the suite's set-up loudly.
    auto p = json::parse(readText(dir / "ports.json")).as_object();
    sts_ = static_cast<int>(p.at("sts").as_int64());
    oss_ = static_cast<int>(p.at("oss").as_int64());
    ossTls_ = static_cast<int>(p.at("oss_tls").as_int64());
  }

  // Only the STS port is checked, since all three are read from the same file at the same time.
  bool Up() const { return sts_ > 0; }
  int StsPort() const { return sts_; }
  int OssPort() const { return oss_; }
  int OssTlsPort() const { return ossTls_; }
  std::string Output() const { return server_.Output(); }

  // calls.jsonl holds one JSON object per request the server received, in arrival order. After
  // ClearCalls removes the file, the tests expect an empty list until the next request.
  std::vector<json::object> Calls() const {
    std::vector<json::object> out;
    for (const auto& line : lines(readText(server_.Dir() / "calls.jsonl")))
      out.push_back(json::parse(line).as_object());
    return out;
  }
  // Each test, and each case of a table, clears the log first, so it sees only its own requests.
  void ClearCalls() const { fs::remove(server_.Dir() / "calls.jsonl"); }
  // What a successful AssumeRole answers: "normal", "no-token" or "garbage".
  void SetStsAnswer(const std::string& mode) const { writeText(server_.Dir() / "sts_answer", mode); }

 private:
  ChildServer server_;
  // Zero means the ports were never read.
  int sts_ = 0, oss_ = 0, ossTls_ = 0;
};

// A missing key or a value that is not a string gives "", so a comparison fails with a readable
// value instead of throwing.
std::string text(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
// -1 marks a missing or non-integer value; no HTTP status equals it.
int64_t number(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : -1;
}

// ------------------------------------------------------------------ the log

// ------------------------------------------------------------------ fixture

class ObjectStorage : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the CA, the certificate and one server process are shared by
  // every test. A failure here is reported by SetUp, not raised.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TempDir>("venue-aliyun-pki");
    if (!makeCertificates(pki_->Path())) return;
    fake_ = std::make_unique<FakeAliyun>(pki_->Path());
  }
  static void TearDownTestSuite() {
    // The server is stopped before the folder holding its certificate and key is removed. The
    // transport is then reset so that the test CA and connect-to mappings do not outlive the
    // suite.
    fake_.reset();
    pki_.reset();
    aliyun::SetTransport({});
  }

  // Each test starts from no recorded calls, the normal STS answer and a transport that trusts the
  // test CA with no host mappings.
  void SetUp() override {
    ASSERT_TRUE(fake_) << readText(pki_->Path() / "openssl.log");
    ASSERT_TRUE(fake_->Up()) << fake_->Output();
    fake_->ClearCalls();
    fake_->SetStsAnswer("normal");
    aliyun::SetTransport({CaFile(), {}});
  }

  static std::string CaFile() { return (pki_->Path() / "ca.pem").string(); }
  static const FakeAliyun& Fake() { return *fake_; }

  // The settings of a deployment whose STS is the stand-in and whose OSS endpoint is a bare
  // host name.
  static objectstore::Settings Settings() {
    // StsEndpoint points straight at the local STS port, while Endpoint stays the bare public host
    // name. Deletions therefore need a mapping (UseBareHostEndpoint) to reach the local server.
    objectstore::Settings a;
    a.RegionId = "cn-hangzhou";
    a.Endpoint = kOssHost;
    a.AccessKeyId = kKeyId;
    a.AccessKeySecret = kSecret;
    a.Bucket = kBucket;
    a.Arn = kArn;
    a.StsEndpoint = "127.0.0.1:" + std::to_string(fake_->StsPort());
    return a;
  }
  void Use(const objectstore::Settings& a, std::vector<std::string> connectTo = {}) {
    // The transport is set first, then object storage is set up from the settings.
    aliyun::SetTransport({CaFile(), std::move(connectTo)});
    objectstore::SetupObjectStorage(a);
  }
  // Connections to the bucket's host (any port) go to the stand-in's plain OSS port.
  void UseBareHostEndpoint(objectstore::Settings a = Settings()) {
    // The mapping is built from the settings' own bucket. With Bucket = "no-such-bucket", requests
    // go to no-such-bucket.<host>, and that name is mapped too. The empty port between the two
    // colons means any port, unlike the ":443:" mapping used for STS.
    Use(a, {a.Bucket + "." + kOssHost + "::127.0.0.1:" + std::to_string(fake_->OssPort())});
  }

  std::vector<json::object> CallsOf(const char* service) const {
    std::vector<json::object> out;
    // The server tags each recorded request with the service it served, "sts" or "oss".
    for (auto& c : fake_->Calls())
      if (text(c, "service") == service) out.push_back(c);
    return out;
  }

 private:
  // Static so that the process and the folder live across all tests of the suite.
  static inline std::unique_ptr<TempDir> pki_;
  static inline std::unique_ptr<FakeAliyun> fake_;
};

// ------------------------------------------------------------------ start-up

TEST_F(ObjectStorage, StartUpLogsItsThreeStepsAndSendsNothing) {
  // The capture starts before set-up so the three start-up lines are in it.
  LogCapture log;
  UseBareHostEndpoint();
  std::vector<std::string> steps;
  for (const auto& line : lines(log.Text()))
    for (const char* step : {"阿里云sts客户端创建完成", "阿里云oss客户端创建完成", "阿里云oss bucket创建完成"})
      if (line.find(step) != std::string::npos) steps.push_back(step);
  // Every occurrence of a step is collected in log order. Equality therefore also means each step
  // appears exactly once and in this order.
  EXPECT_EQ(steps, (std::vector<std::string>{"阿里云sts客户端创建完成", "阿里云oss客户端创建完成",
                                             "阿里云oss bucket创建完成"}));
  // Setting up storage makes no request to either service.
  EXPECT_TRUE(Fake().Calls().empty());
}

// ------------------------------------------------------------------ STS

TEST_F(ObjectStorage, AssumeRoleIssuesCredentialsForTheSessionAndTheUsersFolder) {
  // Set-up happens before the capture here, so only the token requests' logging is examined.
  UseBareHostEndpoint();
  LogCapture log;
  auto first = objectstore::GenerateStsToken("alice.w@venue.test", 7);
  auto second = objectstore::GenerateStsToken("bob@venue.test", 9);
  ASSERT_TRUE(first) << log.Text() << Fake().Output();
  ASSERT_TRUE(second) << log.Text();

  auto calls = CallsOf("sts");
  // The two requests are sequential, so calls[0] is alice's and calls[1] is bob's.
  ASSERT_EQ(calls.size(), 2u);
  const json::object& call = calls[0];
  EXPECT_EQ(text(call, "method"), "POST");
  EXPECT_EQ(text(call, "content_type"), "application/x-www-form-urlencoded");
  // The server recomputes the signature with the known secret and records whether it matched.
  EXPECT_TRUE(call.at("signature_ok").as_bool());
  const json::object& p = call.at("params").as_object();
  EXPECT_EQ(text(p, "Action"), "AssumeRole");
  EXPECT_EQ(text(p, "Version"), "2015-04-01");
  EXPECT_EQ(text(p, "Format"), "JSON");
  EXPECT_EQ(text(p, "AccessKeyId"), kKeyId);
  EXPECT_EQ(text(p, "RoleArn"), kArn);
  EXPECT_EQ(text(p, "RoleSessionName"), "alice.w@venue.test");
  EXPECT_FALSE(p.contains("DurationSeconds"));
  // Each request carries a fresh nonce; two equal nonces would make the second look like a replay.
  EXPECT_NE(text(p, "SignatureNonce"), text(calls[1].at("params").as_object(), "SignatureNonce"));
  EXPECT_EQ(text(calls[1].at("params").as_object(), "RoleSessionName"), "bob@venue.test");

  // The session policy confines each user's credentials to his own folder of the bucket.
  auto resourceOf = [](const json::object& c) {
    auto policy = json::parse(text(c.at("params").as_object(), "Policy")).as_object();
    return json::serialize(policy.at("Statement").as_array().at(0).as_object().at("Resource"));
  };
  EXPECT_EQ(resourceOf(calls[0]), R"(["acs:oss:*:*:venue-test/users/7/*"])");
  EXPECT_EQ(resourceOf(calls[1]), R"(["acs:oss:*:*:venue-test/users/9/*"])");

  // "issued" is what the server returned. The client hands those credentials on unchanged,
  // together with its configured region, endpoint and bucket.
  const json::object& issued = call.at("issued").as_object();
  EXPECT_EQ(first->Region, "cn-hangzhou");
  EXPECT_EQ(first->Endpoint, kOssHost);
  EXPECT_EQ(first->Bucket, kBucket);
  EXPECT_EQ(first->AccessKeyId, text(issued, "AccessKeyId"));
  EXPECT_EQ(first->AccessKeySecret, text(issued, "AccessKeySecret"));
  EXPECT_EQ(first->StsToken, text(issued, "SecurityToken"));

  std::string logged = log.Text();
  // Neither the long-term secret nor the temporary secret nor the security token may appear
  // anywhere in the log.
  for (const std::string& secret : {std::string(kSecret), first->AccessKeySecret, first->StsToken})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

TEST_F(ObjectStorage, AssumeRoleWithTheDefaultEndpointGoesToTheRegionsHost) {
  objectstore::Settings a = Settings();
  a.StsEndpoint.clear();
  // With no StsEndpoint the client calls sts.<region>.aliyuncs.com on port 443. The mapping sends
  // that to the local STS, and the certificate names this host, so TLS verification passes.
  Use(a, {"sts.cn-hangzhou.aliyuncs.com:443:127.0.0.1:" + std::to_string(Fake().StsPort())});
  LogCapture log;
  ASSERT_TRUE(objectstore::GenerateStsToken("alice@venue.test", 7)) << log.Text();
  auto calls = CallsOf("sts");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text(calls[0], "host"), "sts.cn-hangzhou.aliyuncs.com");
}

TEST_F(ObjectStorage, AssumeRoleRefusals) {
  struct Case {
    const char* name;
    std::function<void(objectstore::Settings&)> change;
    std::string session;
    // The refusals come from the server, not from checks in the client: each case expects exactly
    // one recorded request.
    std::string code;  // what the stand-in refused with
  } cases[] = {
      {"wrong secret", [](auto& a) { a.AccessKeySecret = "not-the-secret-of-the-key"; }, "alice@venue.test",
       "SignatureDoesNotMatch"},
      {"unknown key", [](auto& a) { a.AccessKeyId = "LTAI5tSomebodyElsesKeyId"; }, "alice@venue.test",
       "InvalidAccessKeyId.NotFound"},
      {"malformed role", [](auto& a) { a.Arn = "venue-uploader"; }, "alice@venue.test", "InvalidParameter.RoleArn"},
      {"session name of one character", [](auto&) {}, "a", "InvalidParameter.RoleSessionName"},
      {"session name of 65 characters", [](auto&) {}, std::string(65, 'a'), "InvalidParameter.RoleSessionName"},
      {"session name with +", [](auto&) {}, "alice+venue@venue.test", "InvalidParameter.RoleSessionName"},
      {"session name with a space", [](auto&) {}, "alice w@venue.test", "InvalidParameter.RoleSessionName"},
      {"session name in Chinese", [](auto&) {}, "张三@venue.test", "InvalidParameter.RoleSessionName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    objectstore::Settings a = Settings();
    c.change(a);
    UseBareHostEndpoint(a);
    Fake().ClearCalls();
    LogCapture log;
    EXPECT_FALSE(objectstore::GenerateStsToken(c.session, 7));
    auto calls = CallsOf("sts");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0], "code"), c.code);
    // "HTTP " in the prefix shows the request got an answer with an error status. The service's
    // code must be carried into the same line.
    auto failures = log.Lines("获取阿里云sts令牌失败, err: AssumeRole: HTTP ");
    ASSERT_EQ(failures.size(), 1u) << log.Text();
    EXPECT_NE(failures[0].find(c.code), std::string::npos) << failures[0];
    // Neither half of the key pair, nor the string the service signed, reaches the log.
    std::string logged = log.Text();
    // The key id is kept out of the log as well as the secret.
    EXPECT_EQ(logged.find(a.AccessKeySecret), std::string::npos);
    EXPECT_EQ(logged.find(a.AccessKeyId), std::string::npos);
    EXPECT_EQ(logged.find("string to sign"), std::string::npos);
  }
  // The edges of the session-name rule are accepted.
  UseBareHostEndpoint();
  // The accepted edges are 2 and 64 characters and the characters "_-.@". The refused cases above
  // are 1 and 65 characters, "+", a space and non-ASCII letters.
  EXPECT_TRUE(objectstore::GenerateStsToken("ab", 7));
  EXPECT_TRUE(objectstore::GenerateStsToken(std::string(64, 'a'), 7));
  EXPECT_TRUE(objectstore::GenerateStsToken("a_b-c.d@e", 7));
}

TEST_F(ObjectStorage, AssumeRoleAnswersWithoutCredentialsFail) {
  UseBareHostEndpoint();
  // In both modes the server still issues credentials, but the answer cannot be turned into a
  // token, so the call fails after the request.
  for (const char* mode : {"no-token", "garbage"}) {
    SCOPED_TRACE(mode);
    Fake().SetStsAnswer(mode);
    Fake().ClearCalls();
    LogCapture log;
    EXPECT_FALSE(objectstore::GenerateStsToken("alice@venue.test", 7));
    auto calls = CallsOf("sts");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(log.Lines("获取阿里云sts令牌失败, err: AssumeRole: ").size(), 1u) << log.Text();
    // The temporary secret that came back must not be echoed into the log.
    std::string issuedSecret = text(calls[0].at("issued").as_object(), "AccessKeySecret");
    // A non-empty issued secret shows the answer really carried one that could have leaked into
    // the log.
    ASSERT_FALSE(issuedSecret.empty());
    EXPECT_EQ(log.Text().find(issuedSecret), std::string::npos);
  }
  Fake().SetStsAnswer("no-token");
  LogCapture log;
  EXPECT_FALSE(objectstore::GenerateStsToken("alice@venue.test", 7));
  // A missing token is reported with its own reason, not just the generic failure prefix.
  EXPECT_EQ(log.Lines("the answer has no Credentials.SecurityToken").size(), 1u) << log.Text();
}

TEST_F(ObjectStorage, AssumeRoleOnlyOverVerifiedTls) {
  UseBareHostEndpoint();
  // An empty transport uses the system trust store. The handshake fails before any request is
  // recorded, and the logged failure names the POST URL and a certificate problem.
  aliyun::SetTransport({});  // the system's trust store does not know the test CA
  LogCapture log;
  EXPECT_FALSE(objectstore::GenerateStsToken("alice@venue.test", 7));
  EXPECT_TRUE(CallsOf("sts").empty());
  auto failures = log.Lines("获取阿里云sts令牌失败, err: AssumeRole: POST \"https://127.0.0.1:");
  ASSERT_EQ(failures.size(), 1u) << log.Text();
  EXPECT_NE(failures[0].find("certificate"), std::string::npos) << failures[0];
}

// ------------------------------------------------------------------ OSS

TEST_F(ObjectStorage, DeleteAliOssFileTable) {
  // The key is the decoded path of the URL without its leading "/". Any percent-escape or query in
  // the URL stays literal in the key and is escaped again in the request path: "a%20b" becomes key
  // a%20b and path a%2520b.
  const std::string host = kOssHost;
  struct Case {
    std::string url;
    uint64_t owner;
    bool deleted;
    std::string key;      // the key OSS received; empty when nothing was sent
    std::string rawPath;  // the request path as sent
    bool keptWarning;     // the line that an object outside the owner's folder is kept
  } cases[] = {
      // Whatever bucket the URL names, the configured one is asked.
      {"https://another-bucket." + host + "/users/7/a.png", 7, true, "users/7/a.png", "/users/7/a.png", false},
      {"https://venue-test." + host + "/users/7/a%20b.png", 7, true, "users/7/a%20b.png", "/users/7/a%2520b.png",
       false},
      {"https://venue-test." + host + "/users/7/a.png?x-oss-process=image/resize,w_100", 7, true,
       "users/7/a.png?x-oss-process=image/resize,w_100", "/users/7/a.png%3Fx-oss-process%3Dimage/resize%2Cw_100",
       false},
      {"https://venue-test." + host + "/users/7/展品/图.png", 7, true, "users/7/展品/图.png",
       "/users/7/%E5%B1%95%E5%93%81/%E5%9B%BE.png", false},
      // Nothing to delete, nothing logged.
      {"https://example.com/pictures/a.png", 7, false, "", "", false},
      {"", 7, false, "", "", false},
      {"https://venue-test." + host + "/", 7, false, "", "", false},
      {"https://venue-test." + host, 7, false, "", "", false},
      // Another user's media, named in this owner's exhibition, stays.
      {"https://venue-test." + host + "/users/8/a.png", 7, false, "", "", true},
      {"https://venue-test." + host + "/users/70/a.png", 7, false, "", "", true},
      {"https://venue-test." + host + "/users/7/../8/a.png", 7, false, "", "", true},
      {"https://venue-test." + host + "/exhibits/a.png", 7, false, "", "", true},
  };
  // All cases use the bare-host endpoint, so requests go over plain HTTP to the mapped port,
  // whatever scheme the URL has.
  UseBareHostEndpoint();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Fake().ClearCalls();
    LogCapture log;
    EXPECT_EQ(deleteFile(c.url, c.owner), c.deleted) << log.Text();
    auto calls = CallsOf("oss");
    if (c.key.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      // 204 (No Content) is what a successful DeleteObject answers.
      EXPECT_EQ(number(calls[0], "status"), 204) << text(calls[0], "code");
      EXPECT_EQ(text(calls[0], "method"), "DELETE");
      EXPECT_EQ(text(calls[0], "scheme"), "http");
      EXPECT_EQ(text(calls[0], "host"), "venue-test." + host);
      EXPECT_EQ(text(calls[0], "bucket"), kBucket);
      EXPECT_EQ(text(calls[0], "key"), c.key);
      EXPECT_EQ(text(calls[0], "raw_path"), c.rawPath);
      // A "?" in the URL travels escaped inside the path, so the request has no query string.
      EXPECT_EQ(text(calls[0], "query"), "");
    }
    // The owner prefix is compared with its trailing slash, so users/70/ is outside users/7/. A
    // path that climbs out with ".." is kept as well.
    auto kept = log.Lines("不在展览所有者的目录users/7/下");
    EXPECT_EQ(kept.size(), c.keptWarning ? 1u : 0u) << log.Text();
    if (!c.keptWarning) {
      // Successful deletions, and URLs that name no object of this store, log nothing at all.
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST_F(ObjectStorage, AnHttpsEndpointNeverMatchesVirtualHostUrls) {
  objectstore::Settings a = Settings();
  // An endpoint given with a scheme is not turned into a virtual-host name, so this URL is not
  // recognised: no request and no log line.
  a.Endpoint = "https://" + std::string(kOssHost);
  UseBareHostEndpoint(a);
  LogCapture log;
  EXPECT_FALSE(deleteFile("https://venue-test." + std::string(kOssHost) + "/users/7/a.png", 7));
  EXPECT_TRUE(Fake().Calls().empty());
  EXPECT_EQ(log.Text(), "");
}

// An IP endpoint puts the bucket in the path: /venue-test/<key>. The scheme of the request follows
// the endpoint, not the URL.
TEST_F(ObjectStorage, AnIpEndpointUsesPathStyle) {
  struct Case {
    std::string endpoint;
    const char* scheme;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(Fake().OssPort()), "http"},
      {"https://127.0.0.1:" + std::to_string(Fake().OssTlsPort()), "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    objectstore::Settings a = Settings();
    a.Endpoint = c.endpoint;
    Use(a);
    Fake().ClearCalls();
    LogCapture log;
    // %2F stays literal in the key and is escaped again as %252F, so the key is not split into
    // folders.
    EXPECT_TRUE(deleteFile(c.endpoint + "/users/7/a%2Fb.png", 7)) << log.Text();
    auto calls = CallsOf("oss");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0], "scheme"), c.scheme);
    EXPECT_EQ(text(calls[0], "host"), c.endpoint.substr(c.endpoint.find("127.")));
    EXPECT_EQ(text(calls[0], "raw_path"), "/venue-test/users/7/a%252Fb.png");
    EXPECT_EQ(text(calls[0], "bucket"), kBucket);
    EXPECT_EQ(text(calls[0], "key"), "users/7/a%2Fb.png");
  }
}

TEST_F(ObjectStorage, RefusedDeletionsAreLoggedWithoutSecrets) {
  struct Case {
    const char* name;
    std::function<void(objectstore::Settings&)> change;
    std::string code;
  } cases[] = {
      {"wrong secret", [](auto& a) { a.AccessKeySecret = "not-the-secret-of-the-key"; }, "SignatureDoesNotMatch"},
      {"unknown key", [](auto& a) { a.AccessKeyId = "LTAI5tSomebodyElsesKeyId"; }, "InvalidAccessKeyId"},
      {"missing bucket", [](auto& a) { a.Bucket = "no-such-bucket"; }, "NoSuchBucket"},
  };
  const std::string url = "https://venue-test." + std::string(kOssHost) + "/users/7/a.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    objectstore::Settings a = Settings();
    c.change(a);
    UseBareHostEndpoint(a);
    Fake().ClearCalls();
    LogCapture log;
    EXPECT_FALSE(deleteFile(url, 7));
    auto calls = CallsOf("oss");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(text(calls[0], "code"), c.code);
    // The failure line names the URL, and "HTTP " marks an answered request whose code follows.
    auto failures = log.Lines("oss删除文件(" + url + ")失败, err:DeleteObject: HTTP ");
    ASSERT_EQ(failures.size(), 1u) << log.Text();
    EXPECT_NE(failures[0].find(c.code), std::string::npos) << failures[0];
    std::string logged = log.Text();
    EXPECT_EQ(logged.find(a.AccessKeySecret), std::string::npos);
    EXPECT_EQ(logged.find(a.AccessKeyId), std::string::npos);
    // "DELETE\n" opens the string OSS signs; none of it may reach the log.
    EXPECT_EQ(logged.find("DELETE\n"), std::string::npos);
  }
  // An OSS that cannot be reached: a transport error, logged the same way.
  objectstore::Settings a = Settings();
  // The test expects nothing to listen on loopback port 1, so the request fails in transport.
  a.Endpoint = "127.0.0.1:1";
  Use(a);
  LogCapture log;
  EXPECT_FALSE(deleteFile("http://127.0.0.1:1/users/7/a.png", 7));
  // A transport error is logged with the method and URL after "DeleteObject: " instead of "HTTP
  // <status>".
  EXPECT_EQ(log.Lines("oss删除文件(http://127.0.0.1:1/users/7/a.png)失败, err:DeleteObject: DELETE").size(), 1u)
      << log.Text();
}

}  // namespace
