// The pure half of the object-storage client: signatures, encodings and the local checks.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "objectstore/aliyun_internal.h"

namespace objectstore::aliyun {
namespace {

// Letters, digits and "-_.~" stay as they are.
std::string encodeExcept(std::string_view s, bool keepSlash) {
  // With keepSlash the "/" separators of a key survive, so "users/7/a b" becomes "users/7/a%20b";
  // without it "/" is encoded too, which the RPC string-to-sign relies on for PercentEncode("/").
  return base::PercentEncode(s, keepSlash ? "-_.~/" : "-_.~");
}

// When HMAC fails the result is an empty string rather than an error; the digest length comes from
// HMAC itself (20 bytes for SHA-1).
std::string hmacSha1Base64(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &length))
    return {};
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The size test comes first because std::equal reads as many characters of b as a has.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lower-case letters, digits and single hyphens, none at either end: "cn-hangzhou" passes,
// "cn--x", "-cn" and "CN" fail. Because the front check rules out a hyphen at index 0, s[i - 1] is
// only read for i of 1 or more.
bool isRegionId(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && s[i - 1] != '-');
    if (!ok) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

struct ParsedUrl {
  std::string scheme, host;
  int port = 0;
  bool explicitScheme = false;
};

// An http(s) URL that names a host and maybe a port, and nothing else; `what` names the
// setting in the error text.
base::Expected<ParsedUrl> parseServiceUrl(std::string_view text, std::string_view defaultScheme,
                                          std::string_view what) {
  if (text.empty()) return base::Fail(std::string(what) + " is empty");
  std::string url(text);
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    url = std::string(defaultScheme) + "://" + url;
  } else {
    std::string_view scheme = std::string_view(url).substr(0, sep);
    if (!equalFold(scheme, "http") && !equalFold(scheme, "https"))
      return base::Fail(std::string(what) + " \"" + std::string(text) + "\": scheme is neither http nor https");
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return base::Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return base::Fail(std::string(what) + " \"" + std::string(text) + "\": " + curl_url_strerror(rc));
  // An absent part and a libcurl error both yield nullopt; CurlText frees the returned text on
  // every path.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    CurlText t;
    if (curl_url_get(u.get(), which, &t.text, 0) != CURLUE_OK || t.text == nullptr) return std::nullopt;
    return std::string(t.text);
  };
  ParsedUrl p;
  p.explicitScheme = sep != std::string::npos;
  p.scheme = part(CURLUPART_SCHEME).value_or("");
  p.host = part(CURLUPART_HOST).value_or("");
  auto bad = [&](const char* why) { return base::Fail(std::string(what) + " \"" + std::string(text) + "\": " + why); };
  if (p.host.empty()) return bad("no host");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) return bad("credentials are not allowed");
  if (part(CURLUPART_QUERY) || part(CURLUPART_FRAGMENT)) return bad("a query or fragment is not allowed");
  if (auto path = part(CURLUPART_PATH); path && *path != "/" && !path->empty()) return bad("a path is not allowed");
  if (auto port = part(CURLUPART_PORT)) p.port = std::atoi(port->c_str());
  return p;
}

}  // namespace

// ---------------------------------------------------------------- signatures

std::string PercentEncode(std::string_view s) { return encodeExcept(s, false); }

std::string CanonicalizedQuery(Params params) {
  // Sorting whole pairs orders by name and, for a repeated name, by value, so the result does not
  // depend on the caller's order. The sort runs on the raw names, before encoding.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += PercentEncode(name);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

std::string RpcStringToSign(std::string_view method, const Params& params) {
  // For "POST" with (B,2),(A,1) the query is "A=1&B=2" and the result is "POST&%2F&A%3D1%26B%3D2".
  return std::string(method) + "&" + PercentEncode("/") + "&" + PercentEncode(CanonicalizedQuery(params));
}

std::string RpcSignature(std::string_view secret, std::string_view stringToSign) {
  // A secret "abc" is used as the key "abc&".
  return hmacSha1Base64(std::string(secret) + "&", stringToSign);
}

std::string OssStringToSign(std::string_view verb, std::string_view contentMd5, std::string_view contentType,
                            std::string_view date, Params ossHeaders, std::string_view canonicalizedResource) {
  std::string out;
  out.append(verb).append("\n").append(contentMd5).append("\n").append(contentType).append("\n");
  out.append(date).append("\n");
  // Names are lower-cased before sorting, so "X-OSS-Meta-A" and "x-oss-date" come out as
  // "x-oss-date" then "x-oss-meta-a"; values keep their case, and a repeated name gives one line
  // per value.
  for (auto& [name, value] : ossHeaders)
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::sort(ossHeaders.begin(), ossHeaders.end());
  for (const auto& [name, value] : ossHeaders) out.append(name).append(":").append(value).append("\n");
  out.append(canonicalizedResource);
  return out;
}

std::string OssSignature(std::string_view secret, std::string_view stringToSign) {
  return hmacSha1Base64(secret, stringToSign);
}

// ---------------------------------------------------------------- encodings and checks

std::string EncodeObjectKey(std::string_view key) { return encodeExcept(key, true); }

std::string SessionPolicy(std::string_view bucket, uint64_t userId) {
  // Simple uploads and the multipart uploads that the browser SDK switches to for large
  // files; no read, list, copy or delete, and nothing outside the user's folder.
  std::string resource = "acs:oss:*:*:" + std::string(bucket) + "/users/" + std::to_string(userId) + "/*";
  std::string out = R"({"Version":"1","Statement":[{"Effect":"Allow","Action":[)";
  out += R"("oss:PutObject","oss:InitiateMultipartUpload","oss:UploadPart",)";
  out += R"("oss:CompleteMultipartUpload","oss:AbortMultipartUpload","oss:ListParts"],"Resource":[)";
  base::json::AppendString(out, resource);
  out += "]}]}";
  return out;
}

std::string IsoTimestamp(base::Timestamp t) {
  // Rounds toward negative infinity: 1500 ms gives second 1, but -1 ms gives (-1 - 999) / 1000 =
  // -1, that is 1969-12-31T23:59:59Z, where plain division would give 0.
  std::time_t seconds = static_cast<std::time_t>(t.ms >= 0 ? t.ms / 1000 : (t.ms - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string Nonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // Version nibble 4 and variant bits 10, as RFC 4122 sets them for a random UUID; the 32 hex
  // digits are then cut 8-4-4-4-12.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

base::Expected<void> CheckBucketName(std::string_view name) {
  auto bad = [&](const char* why) {
    return base::Fail("bucket name \"" + std::string(name) + "\" is invalid: " + why);
  };
  // The length test comes first, so front() and back() below never see an empty name.
  if (name.size() < 3 || name.size() > 63) return bad("the length must be 3 to 63 characters");
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return bad("only lower-case letters, digits and \"-\" are allowed");
  if (name.front() == '-' || name.back() == '-') return bad("it must neither begin nor end with \"-\"");
  return {};
}

base::Expected<OssEndpoint> ParseOssEndpoint(std::string_view endpoint) {
  auto p = parseServiceUrl(endpoint, "http", "endpoint");
  if (!p) return std::unexpected(p.error());
  if (p->explicitScheme && p->scheme == "http" && !base::IsLoopbackHost(p->host))
    return base::Fail("endpoint \"" + std::string(endpoint) + "\": http:// is allowed for loopback addresses only");
  OssEndpoint e;
  e.https = p->scheme == "https";
  e.host = p->host;
  e.port = p->port;
  std::string bare = e.host;
  // inet_pton takes no brackets, so "[::1]" is tried as "::1"; buf is sized for the larger IPv6
  // form and only the return value is used.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  e.ipAddress = inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
  return e;
}

base::Expected<std::string> StsUrl(std::string_view stsEndpoint, std::string_view regionId) {
  if (!isRegionId(regionId)) return base::Fail("region_id \"" + std::string(regionId) + "\" is not a region name");
  if (stsEndpoint.empty()) return "https://sts." + std::string(regionId) + ".aliyuncs.com/";
  auto p = parseServiceUrl(stsEndpoint, "https", "sts_endpoint");
  if (!p) return std::unexpected(p.error());
  // The request carries the permanent key's signature and answers with usable credentials:
  // plain http is for a local stand-in on this machine only.
  if (p->scheme != "https" && !base::IsLoopbackHost(p->host))
    return base::Fail("sts_endpoint \"" + std::string(stsEndpoint) +
                      "\": STS is reached over https only (http:// only on a loopback address)");
  // Rebuilt from the parsed parts with a trailing "/"; port 0 is left out, and an IPv6 host keeps
  // its brackets as libcurl returns them.
  return p->scheme + "://" + p->host + (p->port ? ":" + std::to_string(p->port) : "") + "/";
}

std::optional<std::string> ObjectKeyFromUrl(std::string_view url, std::string_view endpoint) {
  if (endpoint.empty()) return std::nullopt;
  std::string prefix = std::string(endpoint) + "/";
  size_t at = url.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = url.substr(at + prefix.size());
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

bool IsUserObject(std::string_view key, uint64_t userId) {
  std::string folder = "users/" + std::to_string(userId) + "/";
  if (!key.starts_with(folder)) return false;
  size_t start = 0;
  // Running while start <= size also visits the empty segment after a trailing "/";
  // "users/7/../8/x" fails on "..", while empty segments as in "users/7//x" pass.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view segment = key.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace objectstore::aliyun
