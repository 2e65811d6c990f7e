// The object-storage client without a network: the two signatures against values computed
// elsewhere, the encodings, the local checks of start-up and the key rules of deletion.
#include "objectstore/aliyun.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "objectstore/aliyun_internal.h"
#include "objectstore/settings.h"

namespace {

namespace aliyun = objectstore::aliyun;

// ------------------------------------------------------------------ signatures

TEST(AliyunSignature, RpcMatchesThePublishedExample) {
  // The DescribeRegions example of Alibaba Cloud's RPC signature documentation (key pair
  // testid / testsecret), with its published string to sign and signature.
  aliyun::Params params = {{"Timestamp", "2016-02-23T12:46:24Z"},
                           {"Format", "XML"},
                           {"AccessKeyId", "testid"},
                           {"Action", "DescribeRegions"},
                           {"SignatureMethod", "HMAC-SHA1"},
                           {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
                           {"Version", "2014-05-26"},
                           {"SignatureVersion", "1.0"}};
  // The parameters are given unsorted; the string to sign is the method, "/" as %2F, and the
  // sorted, encoded query encoded once more, so a colon of the timestamp is %3A in the query and
  // %253A here, and each & and = between pairs becomes %26 and %3D.
  std::string toSign = aliyun::RpcStringToSign("GET", params);
  EXPECT_EQ(toSign,
            "GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26SignatureMethod%3DHMAC-SHA1"
            "%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26SignatureVersion%3D1.0"
            "%26Timestamp%3D2016-02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
  EXPECT_EQ(aliyun::RpcSignature("testsecret", toSign), "OLcrmsQ3IzkiKvdnVGbjM+kS0oT=");
}

// Policy is listed last but must sort between Format and RoleArn, and the policy's JSON and the
// session name carry characters that only the double encoding handles.
TEST(AliyunSignature, RpcOfAnAssumeRoleWithPolicy) {
  // Expected values from Python:
  //   pe = lambda s: urllib.parse.quote(s.encode(), safe="-_.~")
  //   q = "&".join(pe(k) + "=" + pe(v) for k, v in sorted(params.items()))
  //   base64.b64encode(hmac.new(b"s3cr3t/Key+With=Symbols&", ("POST&%2F&" + pe(q)).encode(), hashlib.sha1).digest())
  aliyun::Params params = {
      {"AccessKeyId", "LTAI5tVenueTestKey"},
      {"Action", "AssumeRole"},
      {"Format", "JSON"},
      {"RoleArn", "acs:ram::1234567890123456:role/venue-uploader"},
      {"RoleSessionName", "alice.w@venue.test"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "0f8b7c2e-5d1a-4c3b-9e7f-2a6d4b8c1e09"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2024-05-10T06:03:07Z"},
      {"Version", "2015-04-01"},
      {"Policy",
       R"({"Version":"1","Statement":[{"Effect":"Allow","Action":["oss:PutObject"],"Resource":["acs:oss:*:*:venue-test/users/7/*"]}]})"}};
  std::string toSign = aliyun::RpcStringToSign("POST", params);
  // Only the head is compared: the policy's brace, quote and colon appear as %257B, %2522 and
  // %253A, encoded once in the query and again in the string to sign.
  EXPECT_TRUE(
      toSign.starts_with("POST&%2F&AccessKeyId%3DLTAI5tVenueTestKey%26Action%3DAssumeRole%26Format%3DJSON"
                         "%26Policy%3D%257B%2522Version%2522%253A%25221%2522"))
      << toSign;
  // The "@" of the session name becomes %40 and then %2540, and the %26 on both sides shows it is
  // a whole parameter in its sorted place.
  EXPECT_NE(toSign.find("%26RoleSessionName%3Dalice.w%2540venue.test%26"), std::string::npos);
  // The Python reference keys HMAC-SHA1 with the secret plus a trailing "&" while the call passes
  // the secret alone, so RpcSignature adds the "&" itself; the /, + and = of the secret must reach
  // the key unencoded.
  EXPECT_EQ(aliyun::RpcSignature("s3cr3t/Key+With=Symbols", toSign), "7tEml/rgCQaKLAt+ow6YSHeWOig=");
}

// PercentEncode keeps only letters, digits and -_.~, writes a space as %20 rather than +, encodes
// *, + and / as well, and encodes each UTF-8 byte in upper-case hex, so the two-byte é yields two
// triplets.
TEST(AliyunSignature, PercentEncodingOfTheRpcSignature) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b"},
      {"*", "%2A"},
      {"+", "%2B"},
      {"/", "%2F"},
      {"%", "%25"},
      {"=&", "%3D%26"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  // CanonicalizedQuery below encodes names and values alike and keeps an empty value as "a=", with
  // "B" (0x42) sorting ahead of "a" and "b".
  for (const auto& c : cases) EXPECT_EQ(aliyun::PercentEncode(c.in), c.want) << c.in;
  // Sorted by name in byte order: upper case before lower case.
  EXPECT_EQ(aliyun::CanonicalizedQuery({{"b", "2 3"}, {"B", "*"}, {"a", ""}}), "B=%2A&a=&b=2%203");
}

// The headers are mixed case and out of order, and the resource holds a space, a query and
// non-ASCII text, to show what OssStringToSign changes and what it leaves.
TEST(AliyunSignature, OssHeaderSignature) {
  // Expected from Python: base64.b64encode(hmac.new("s3cr3t/Key+With=Symbols".encode(), s.encode(),
  // hashlib.sha1).digest()) with s the string below.
  std::string toSign =
      aliyun::OssStringToSign("DELETE", "", "", "Fri, 10 May 2024 06:03:07 GMT",
                              {{"X-OSS-Meta-A", "1"}, {"x-oss-date", "x"}}, "/venue-test/users/7/a%20b 图.png?x=1");
  // The empty MD5 and type still leave their blank lines; header names are lower-cased and sorted,
  // so x-oss-date precedes x-oss-meta-a, and the resource goes through unchanged.
  EXPECT_EQ(toSign,
            "DELETE\n\n\nFri, 10 May 2024 06:03:07 GMT\nx-oss-date:x\nx-oss-meta-a:1\n"
            "/venue-test/users/7/a%20b 图.png?x=1");
  // Unlike the RPC signature, the Python reference uses the secret alone as the HMAC key, with no
  // trailing "&".
  EXPECT_EQ(aliyun::OssSignature("s3cr3t/Key+With=Symbols", toSign), "T/yD+n3YuCwSMEXpGssSqLv/7io=");
  // With no x-oss- headers, the resource line follows the date line directly.
  EXPECT_EQ(aliyun::OssStringToSign("PUT", "eB5eJF1ptWaXm4bijSPyxw==", "text/html", "D", {}, "/b/k"),
            "PUT\neB5eJF1ptWaXm4bijSPyxw==\ntext/html\nD\n/b/k");
}

// ------------------------------------------------------------------ encodings

TEST(AliyunEncoding, ObjectKeyInTheRequestPath) {
  // EncodeObjectKey keeps "/" and the unreserved characters and encodes the rest: a "%" already in
  // the key becomes %25, so the key is never decoded, and "?" and "=" are encoded so a processing
  // suffix stays part of the name.
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {
      {"users/7/a.png", "users/7/a.png"},
      {"users/7/a%20b.png", "users/7/a%2520b.png"},  // the key holds "%20" literally
      {"users/7/a b.png", "users/7/a%20b.png"},
      {"users/7/a.png?x-oss-process=image/resize,w_1", "users/7/a.png%3Fx-oss-process%3Dimage/resize%2Cw_1"},
      {"users/7/图.png", "users/7/%E5%9B%BE.png"},
      {"users/7/a#b+c", "users/7/a%23b%2Bc"},
      {"users/7/it's (1)!.png", "users/7/it%27s%20%281%29%21.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(aliyun::EncodeObjectKey(c.key), c.path) << c.key;
}

// The policy is parsed back rather than compared as text, so member order and spacing may change;
// what must hold is one Allow statement whose only resource is user 42's folder in the bucket.
TEST(AliyunEncoding, SessionPolicyOnlyUploadsIntoTheUsersFolder) {
  auto policy = boost::json::parse(aliyun::SessionPolicy("venue-test", 42)).as_object();
  EXPECT_EQ(policy.at("Version").as_string(), "1");
  const auto& statements = policy.at("Statement").as_array();
  ASSERT_EQ(statements.size(), 1u);
  const auto& s = statements[0].as_object();
  EXPECT_EQ(s.at("Effect").as_string(), "Allow");
  EXPECT_EQ(boost::json::serialize(s.at("Resource")), R"(["acs:oss:*:*:venue-test/users/42/*"])");
  std::set<std::string> actions;
  for (const auto& a : s.at("Action").as_array()) actions.insert(std::string(a.as_string()));
  EXPECT_TRUE(actions.contains("oss:PutObject"));
  EXPECT_TRUE(actions.contains("oss:InitiateMultipartUpload"));
  EXPECT_TRUE(actions.contains("oss:UploadPart"));
  EXPECT_TRUE(actions.contains("oss:CompleteMultipartUpload"));
  // Beyond the four required upload actions, no action may read, copy or delete, and the service
  // wildcard is refused.
  for (const auto& a : actions) {
    EXPECT_FALSE(a.find("Delete") != std::string::npos || a.find("Get") != std::string::npos ||
                 a.find("Copy") != std::string::npos || a == "oss:*")
        << a;
  }
}

TEST(AliyunEncoding, TimestampAndNonce) {
  // The argument is milliseconds since the epoch; the text holds whole seconds in UTC with a Z, so
  // the 123 ms leave no trace.
  EXPECT_EQ(aliyun::IsoTimestamp(base::Timestamp{1715320987123}), "2024-05-10T06:03:07Z");
  EXPECT_EQ(aliyun::IsoTimestamp(base::Timestamp{0}), "1970-01-01T00:00:00Z");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string n = aliyun::Nonce();
    // 36 characters with '4' at index 14 is the shape of a random version-4 UUID in 8-4-4-4-12
    // groups; 50 draws with no repeat guard against a fixed value.
    ASSERT_EQ(n.size(), 36u);
    EXPECT_EQ(n[14], '4');
    EXPECT_TRUE(seen.insert(n).second);
  }
}

// ------------------------------------------------------------------ local checks

TEST(AliyunChecks, BucketName) {
  // Names hold only lower-case letters, digits and hyphens, neither starting nor ending with a
  // hyphen; upper case, underscores, dots, spaces and non-ASCII fail, and "0-9" passes.
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"abc", true},         {"venue-test", true}, {"0-9", true},   {"ab", false},   {"", false},    {"Venue", false},
      {"venue_test", false}, {"-abc", false},      {"abc-", false}, {"a.bc", false}, {"a b", false}, {"桶桶桶", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(aliyun::CheckBucketName(c.name)), c.ok) << c.name;
  // Lengths run from 3 ("ab" fails) to 63; 64 is the first length refused.
  EXPECT_TRUE(aliyun::CheckBucketName(std::string(63, 'a')));
  EXPECT_FALSE(aliyun::CheckBucketName(std::string(64, 'a')));
}

// A scheme is optional, matched regardless of case, with http by default; port is 0 when not
// written, a lone trailing slash is allowed, IPv6 keeps its brackets, and ipAddress is set for
// literal addresses only, not localhost.
TEST(AliyunChecks, OssEndpoint) {
  struct Case {
    const char* endpoint;
    bool https;
    const char* host;
    int port;
    bool ip;
  } good[] = {
      {"oss-cn-hangzhou.aliyuncs.com", false, "oss-cn-hangzhou.aliyuncs.com", 0, false},
      {"https://oss-cn-hangzhou.aliyuncs.com", true, "oss-cn-hangzhou.aliyuncs.com", 0, false},
      {"HTTP://localhost:9000/", false, "localhost", 9000, false},
      {"127.0.0.1:9000", false, "127.0.0.1", 9000, true},
      {"https://[::1]:9443", true, "[::1]", 9443, true},
      {"localhost:9000", false, "localhost", 9000, false},
  };
  for (const auto& c : good) {
    auto e = aliyun::ParseOssEndpoint(c.endpoint);
    ASSERT_TRUE(e) << c.endpoint << ": " << e.error().message;
    EXPECT_EQ(e->https, c.https) << c.endpoint;
    EXPECT_EQ(e->host, c.host) << c.endpoint;
    EXPECT_EQ(e->port, c.port) << c.endpoint;
    EXPECT_EQ(e->ipAddress, c.ip) << c.endpoint;
  }
  // Refused: empty text, schemes other than http and https, a scheme with no host, spaces, user
  // information, any path or query, and a port above 65535.
  for (const char* bad : {"", "ftp://oss.example", "http://", "oss example.com", "http://user:pw@oss.example",
                          "oss.example/bucket", "oss.example?x=1", "oss.example:99999"})
    EXPECT_FALSE(aliyun::ParseOssEndpoint(bad)) << bad;
}

// An empty endpoint builds the host from the region, a bare host is given https, and each result
// ends in one "/".
TEST(AliyunChecks, StsUrl) {
  EXPECT_EQ(aliyun::StsUrl("", "cn-hangzhou").value(), "https://sts.cn-hangzhou.aliyuncs.com/");
  EXPECT_EQ(aliyun::StsUrl("127.0.0.1:8443", "cn-hangzhou").value(), "https://127.0.0.1:8443/");
  EXPECT_EQ(aliyun::StsUrl("https://sts.example:8443/", "cn-hangzhou").value(), "https://sts.example:8443/");
  // Regions must be lower-case parts joined by single hyphens, with no empty part, underscore, dot
  // or slash.
  for (const char* region : {"", "CN-hangzhou", "cn_hangzhou", "cn-", "cn..x", "cn/x", "cn--x"})
    EXPECT_FALSE(aliyun::StsUrl("", region)) << region;
  EXPECT_FALSE(aliyun::StsUrl("127.0.0.1:8443/path", "cn-hangzhou"));
}

// An explicit http:// is used as written for addresses that never leave the machine, and
// refused everywhere else: the request carries the permanent key's signature.
TEST(AliyunChecks, PlainHttpOnlyOnLoopback) {
  struct Case {
    const char* endpoint;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8080", true},       {"http://127.3.4.5", true},          {"HTTP://localhost:9000", true},
      {"http://media.localhost:9000", true}, {"http://[::1]:9000", true},         {"http://10.0.0.1:8080", false},
      {"http://128.0.0.1", false},           {"http://localhost.example", false}, {"http://sts.aliyuncs.com", false},
      {"http://[::2]:9000", false},          {"http://1.127.0.0", false},
  };
  for (const auto& c : cases) {
    auto sts = aliyun::StsUrl(c.endpoint, "cn-hangzhou");
    auto oss = aliyun::ParseOssEndpoint(c.endpoint);
    EXPECT_EQ(bool(sts), c.allowed) << c.endpoint;
    EXPECT_EQ(bool(oss), c.allowed) << c.endpoint;
    if (sts) {
      EXPECT_TRUE(sts->starts_with("http://")) << *sts;
    } else {
      // A refusal explains itself with "https only" in its message.
      EXPECT_NE(sts.error().message.find("https only"), std::string::npos) << c.endpoint;
    }
    if (oss) {
      EXPECT_FALSE(oss->https) << c.endpoint;
    }
  }
  // A bare host keeps the protocol's own defaults: https for STS, http for OSS.
  EXPECT_EQ(aliyun::StsUrl("10.0.0.1:8443", "cn-hangzhou").value(), "https://10.0.0.1:8443/");
  // The same kind of bare host that STS turns into https stays on plain http for OSS.
  EXPECT_FALSE(aliyun::ParseOssEndpoint("oss.example:9000").value().https);
}

// The three start-up failures end the process with their CRITICAL line and a panic.
TEST(AliyunSetupDeathTest, EachStepStopsTheProcessWithItsLine) {
  // The threadsafe style re-runs the test binary in each child instead of forking the current
  // process, so a child does not inherit threads of earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case starts from valid settings, given by position, and changes one field before
  // SetupObjectStorage runs in the child.
  auto setup = [](auto change) {
    objectstore::Settings s = {"cn-hangzhou",
                               "oss-cn-hangzhou.aliyuncs.com",
                               "LTAI5tVenueTestKey",
                               "s3cr3t",
                               "venue-test",
                               "acs:ram::1:role/venue",
                               ""};
    change(s);
    objectstore::SetupObjectStorage(s);
  };
  // change is a plain function pointer, so each case's lambda must capture nothing.
  struct Case {
    void (*change)(objectstore::Settings&);
    const char* line;
  } cases[] = {
      {[](objectstore::Settings& a) { a.RegionId = ""; }, "阿里云sts客户端创建失败, err: region_id"},
      {[](objectstore::Settings& a) { a.AccessKeySecret = ""; },
       "阿里云sts客户端创建失败, err: access_key_secret is empty"},
      {[](objectstore::Settings& a) { a.StsEndpoint = "http://10.0.0.1:1"; }, "阿里云sts客户端创建失败"},
      {[](objectstore::Settings& a) { a.Endpoint = "ftp://oss.example"; }, "阿里云oss客户端创建失败, err: endpoint"},
      {[](objectstore::Settings& a) { a.Endpoint = "http://"; }, "阿里云oss客户端创建失败"},
      {[](objectstore::Settings& a) { a.Bucket = "ab"; }, "阿里云oss bucket创建失败, err: bucket name \"ab\""},
      {[](objectstore::Settings& a) { a.Bucket = "Venue"; }, "阿里云oss bucket创建失败"},
  };
  // The expected line is a regular expression searched in the child's stderr, so a prefix suffices
  // where the error detail varies; the child must exit with status 2.
  for (const auto& c : cases) EXPECT_EXIT(setup(c.change), ::testing::ExitedWithCode(2), c.line) << c.line;
}

// ------------------------------------------------------------------ keys of deletion

TEST(AliyunDeletion, KeyCutFromTheUrl) {
  const char* host = "oss-cn-hangzhou.aliyuncs.com";
  struct Case {
    const char* endpoint;
    const char* url;
    std::optional<std::string> key;
  } cases[] = {
      {host, "https://other.oss-cn-hangzhou.aliyuncs.com/users/7/a.png", "users/7/a.png"},
      {host, "https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a%20b.png", "users/7/a%20b.png"},
      {host, "https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a.png?x-oss-process=s", "users/7/a.png?x-oss-process=s"},
      {host, "https://x.test/?u=https://b.oss-cn-hangzhou.aliyuncs.com/k", "k"},  // the first occurrence counts
      {host, "https://b.oss-cn-hangzhou.aliyuncs.com/", std::nullopt},
      {host, "https://b.oss-cn-hangzhou.aliyuncs.com", std::nullopt},
      {host, "https://example.com/a.png", std::nullopt},
      {host, "", std::nullopt},
      {"https://oss-cn-hangzhou.aliyuncs.com", "https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a.png", std::nullopt},
      {"127.0.0.1:9000", "http://127.0.0.1:9000/b/users/7/a.png", "b/users/7/a.png"},
      {"", "https://b.oss-cn-hangzhou.aliyuncs.com/users/7/a.png", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aliyun::ObjectKeyFromUrl(c.url, c.endpoint), c.key) << c.endpoint << " " << c.url;
}

// A key passes only under the exact, case-sensitive prefix "users/<owner>/", so 70 does not match
// 7, "users/7" without a slash fails, and owner 0 is an ordinary id.
TEST(AliyunDeletion, OnlyObjectsInTheOwnersFolder) {
  struct Case {
    const char* key;
    uint64_t owner;
    bool ok;
  } cases[] = {
      {"users/7/a.png", 7, true},    {"users/7/sub/a.png", 7, true},
      {"users/7/", 7, true},         {"users/7/a..png", 7, true},
      {"users/8/a.png", 7, false},   {"users/70/a.png", 7, false},
      {"users/7", 7, false},         {"Users/7/a.png", 7, false},
      {"exhibits/a.png", 7, false},  {"users/7/../8/a.png", 7, false},
      {"users/7/./a.png", 7, false}, {"users/7/a/..", 7, false},
      {"users%2F7/a.png", 7, false}, {"/users/7/a.png", 7, false},
      {"users/0/a.png", 0, true},
  };
  // A "." or ".." segment anywhere fails, while dots inside a name such as "a..png" do not; an
  // encoded slash is no separator, and a leading "/" fails.
  for (const auto& c : cases) EXPECT_EQ(aliyun::IsUserObject(c.key, c.owner), c.ok) << c.key << " / " << c.owner;
}

// The six values are given in the order of the expected keys, and the text is compared exactly, so
// the encoded answer's key order is fixed.
TEST(AliyunDeletion, AnswerKeysInOrder) {
  objectstore::AliyunStsResponse r{"cn-hangzhou", "oss-cn-hangzhou.aliyuncs.com", "STS.id", "sec", "tok", "venue-test"};
  EXPECT_EQ(base::json::Encode(r).value(),
            R"({"region":"cn-hangzhou","endpoint":"oss-cn-hangzhou.aliyuncs.com","access_key_id":"STS.id",)"
            R"("access_key_secret":"sec","sts_token":"tok","bucket":"venue-test"})");
}

}  // namespace
