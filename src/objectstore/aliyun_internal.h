#pragma once
// Pieces of the object-storage client that aliyun.cpp builds on and the tests reach: the two
// signatures, the encodings, the local checks, the clients and the transport hook.
// Nothing outside src/objectstore/aliyun*.cpp and tests/ should include this header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "objectstore/settings.h"

namespace objectstore::aliyun {

using Params = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- signatures

// Percent-encoding of the RPC signature (RFC 3986): every byte but A-Z a-z 0-9 - _ . ~
// becomes %XX with upper-case hex; a space is %20, never "+".
std::string PercentEncode(std::string_view s);

// The parameters sorted by name (byte order), each name and value percent-encoded, joined
// as name=value with "&". Also the form body that AssumeRole is posted with.
std::string CanonicalizedQuery(Params params);

// method "&" PercentEncode("/") "&" PercentEncode(CanonicalizedQuery(params)).
std::string RpcStringToSign(std::string_view method, const Params& params);

// Base64(HMAC-SHA1(secret + "&", stringToSign)).
std::string RpcSignature(std::string_view secret, std::string_view stringToSign);

// VERB "\n" Content-MD5 "\n" Content-Type "\n" Date "\n" CanonicalizedOSSHeaders
// CanonicalizedResource, where the x-oss- headers are given with lower-case names, sorted by
// name, each as "name:value\n".
std::string OssStringToSign(std::string_view verb, std::string_view contentMd5, std::string_view contentType,
                            std::string_view date, Params ossHeaders, std::string_view canonicalizedResource);

// Base64(HMAC-SHA1(secret, stringToSign)).
std::string OssSignature(std::string_view secret, std::string_view stringToSign);

// ---------------------------------------------------------------- encodings and checks

// An object key as it is written in the request path. OSS decodes the path once to find the
// key, so every byte of the key but A-Z a-z 0-9 - _ . ~ and "/" is written as %XX: a "%"
// of the key becomes "%25" (the key "a%20b" stays those five characters at OSS, it does not
// turn into "a b"), "?" becomes "%3F" (a query in the key stays part of the key) and bytes
// of UTF-8 are written one by one.
std::string EncodeObjectKey(std::string_view key);

// The JSON session policy for the upload credentials of user `userId`.
std::string SessionPolicy(std::string_view bucket, uint64_t userId);

// "2006-01-02T15:04:05Z" (UTC), the Timestamp of an RPC request.
std::string IsoTimestamp(base::Timestamp t);

// A random version-4 UUID, the SignatureNonce of an RPC request.
std::string Nonce();

base::Expected<void> CheckBucketName(std::string_view name);

struct OssEndpoint {
  bool https = false;
  std::string host;  // as in a URL: an IPv6 address in brackets
  int port = 0;      // 0: the scheme's default
  bool ipAddress = false;
};
// endpoint as configured: "oss-cn-hangzhou.aliyuncs.com", "https://oss-cn-hangzhou.aliyuncs.com",
// "127.0.0.1:9000"; a bare host means http.
base::Expected<OssEndpoint> ParseOssEndpoint(std::string_view endpoint);

// The URL that AssumeRole is posted to: sts_endpoint when set, else the public STS endpoint
// of the region. Always https, except an explicit http:// sts_endpoint on a loopback address
// (a local stand-in for development and tests).
base::Expected<std::string> StsUrl(std::string_view stsEndpoint, std::string_view regionId);

// What DeleteAliOssFileAsync cuts out of a URL: everything after the first endpoint + "/",
// unchanged; nullopt when the prefix is missing or nothing follows it.
std::optional<std::string> ObjectKeyFromUrl(std::string_view url, std::string_view endpoint);

// Whether `key` lies in the folder users/<userId>/: it starts so, and no segment of it is
// "." or "..", which an HTTP path could fold into another folder.
bool IsUserObject(std::string_view key, uint64_t userId);

// ---------------------------------------------------------------- clients

struct StsClient {
  std::string url;
  std::string accessKeyId, accessKeySecret;
};
base::Expected<StsClient> NewStsClient(const Settings& c);

struct OssClient {
  OssEndpoint endpoint;
  std::string accessKeyId, accessKeySecret;
};
base::Expected<OssClient> NewOssClient(const Settings& c);

struct OssBucket {
  OssClient client;
  std::string name;
};
base::Expected<OssBucket> BindBucket(const OssClient& client, std::string_view name);

struct StsCredentials {
  std::string AccessKeyId, AccessKeySecret, SecurityToken, Expiration;
  static constexpr auto Fields() {
    return std::tuple{
        Field{"AccessKeyId", &StsCredentials::AccessKeyId}, Field{"AccessKeySecret", &StsCredentials::AccessKeySecret},
        Field{"SecurityToken", &StsCredentials::SecurityToken}, Field{"Expiration", &StsCredentials::Expiration}};
  }
};

// One AssumeRole request (POST over HTTPS); `policy` is left out when empty. The error text
// names the failure and, for a refusal, the service's code, message and request id.
base::Expected<StsCredentials> AssumeRole(const StsClient& client, std::string_view roleArn,
                                          std::string_view sessionName, std::string_view policy);

// One DeleteObject request for `key`, taken as the literal object name.
base::Expected<void> DeleteObject(const OssBucket& bucket, std::string_view key);

// ---------------------------------------------------------------- for tests

// How requests reach the network. Tests trust their own CA and send every connection to a
// local stand-in (libcurl's CONNECT_TO entries such as "::127.0.0.1:8443"); the defaults are
// the system's trust store and plain name resolution.
struct Transport {
  std::string caFile;
  std::vector<std::string> connectTo;
};
void SetTransport(Transport t);

}  // namespace objectstore::aliyun
