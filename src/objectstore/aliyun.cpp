#include "objectstore/aliyun.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>
#include <functional>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/coroutine_frames.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/workers.h"
#include "logging/log.h"
#include "objectstore/aliyun_internal.h"

namespace objectstore {
namespace aliyun {
namespace {

// Each request is one synchronous exchange inside the calling route handler; these bound
// how long a handler can wait for Alibaba Cloud.
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 20'000;

// Calls to the cloud run on threads of their own: a cloud that stops answering holds these
// and the few requests queued for them; further calls fail at once, other requests go on.
constexpr size_t kCloudThreads = 4;
constexpr size_t kCloudQueue = 16;
constexpr std::chrono::milliseconds kCloudCallBound{kTotalTimeoutMs + 5'000};

base::Workers& cloud() {
  // OpenSSL is set up before the threads exist, so that its clean-up at exit comes after
  // theirs and each thread's OpenSSL state is released when the thread ends.
  static const bool openssl = OPENSSL_init_crypto(0, nullptr) == 1;
  (void)openssl;
  static base::Workers workers({.name = "object storage", .threads = kCloudThreads, .maxQueued = kCloudQueue});
  return workers;
}
// Answers are a few hundred bytes; anything beyond this is not one of them.
constexpr size_t kMaxAnswerBytes = 256 * 1024;
// Longest piece of a service's message that goes into an error text.
constexpr size_t kMaxServiceText = 300;

std::mutex gTransportMutex;
Transport gTransport;

Transport currentTransport() {
  std::lock_guard lock(gTransportMutex);
  return gTransport;
}

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// False when libcurl ran out of memory; the list so far stays whole either way.
bool appendAll(CurlList& list, const std::vector<std::string>& items) {
  for (const auto& item : items) {
    curl_slist* next = curl_slist_append(list.get(), item.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
  }
  return true;
}

struct HttpRequest {
  std::string method;  // POST or DELETE
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  bool httpsOnly = false;
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxAnswerBytes) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

// The error text names the method, the URL (which holds no secret: the STS parameters travel
// in the body, the OSS signature in a header) and libcurl's reason.
base::Expected<HttpAnswer> perform(const HttpRequest& request) {
  initCurl();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return base::Fail("cannot create an HTTP handle");
  Transport transport = currentTransport();
  CurlList headers, connectTo;
  if (!appendAll(headers, request.headers) || !appendAll(connectTo, transport.connectTo))
    return base::Fail("out of memory");

  HttpAnswer answer;
  char errorText[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The path carries an object key exactly; "." and ".." segments must not be folded.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "venue");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!transport.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, transport.caFile.c_str());
  if (connectTo) {
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] ? errorText : curl_easy_strerror(rc);
    if (rc == CURLE_WRITE_ERROR) reason = "answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes";
    return base::Fail(request.method + " \"" + request.url + "\": " + reason);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// A service's text as it may stand in an error: one line, printable, short.
std::string serviceText(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    out += (c < 0x20 || c == 0x7F) ? ' ' : ch;
  }
  if (out.size() > kMaxServiceText) {
    size_t cut = kMaxServiceText;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out.resize(cut);
    out += "...";
  }
  return out;
}

// Replaces every appearance of the key pair, also in the percent-encoded forms in which a
// service may echo what was signed, so that no error text can carry them into the log.
std::string scrub(std::string text, std::string_view accessKeyId, std::string_view accessKeySecret) {
  for (std::string_view secret : {accessKeySecret, accessKeyId}) {
    if (secret.empty()) continue;
    std::string once = PercentEncode(secret);
    for (const std::string& form : {std::string(secret), once, PercentEncode(once)}) {
      for (size_t at; (at = text.find(form)) != std::string::npos;) text.replace(at, form.size(), "***");
    }
  }
  return text;
}

std::string refusal(long status, std::string_view code, std::string_view message, std::string_view requestId) {
  std::string out = "HTTP " + std::to_string(status);
  if (!code.empty()) out += ": " + serviceText(code);
  if (!message.empty()) out += ": " + serviceText(message);
  if (!requestId.empty()) out += " (RequestId: " + serviceText(requestId) + ")";
  return out;
}

struct RpcError {
  std::string RequestId, Code, Message;
  static constexpr auto Fields() {
    return std::tuple{Field{"RequestId", &RpcError::RequestId}, Field{"Code", &RpcError::Code},
                      Field{"Message", &RpcError::Message}};
  }
};

struct AssumeRoleAnswer {
  std::string RequestId;
  StsCredentials Credentials;
  static constexpr auto Fields() {
    return std::tuple{Field{"RequestId", &AssumeRoleAnswer::RequestId},
                      Field{"Credentials", &AssumeRoleAnswer::Credentials}};
  }
};

// The text of the first <tag>…</tag> of an OSS error document.
std::string xmlElement(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(xml.substr(start, end - start));
}

}  // namespace

base::Expected<StsClient> NewStsClient(const Settings& c) {
  auto url = StsUrl(c.StsEndpoint, c.RegionId);
  if (!url) return std::unexpected(url.error());
  if (c.AccessKeyId.empty()) return base::Fail("access_key_id is empty");
  if (c.AccessKeySecret.empty()) return base::Fail("access_key_secret is empty");
  return StsClient{*url, c.AccessKeyId, c.AccessKeySecret};
}

base::Expected<OssClient> NewOssClient(const Settings& c) {
  auto endpoint = ParseOssEndpoint(c.Endpoint);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (c.AccessKeyId.empty()) return base::Fail("access_key_id is empty");
  if (c.AccessKeySecret.empty()) return base::Fail("access_key_secret is empty");
  return OssClient{*endpoint, c.AccessKeyId, c.AccessKeySecret};
}

base::Expected<OssBucket> BindBucket(const OssClient& client, std::string_view name) {
  if (auto ok = CheckBucketName(name); !ok) return std::unexpected(ok.error());
  return OssBucket{client, std::string(name)};
}

base::Expected<StsCredentials> AssumeRole(const StsClient& client, std::string_view roleArn,
                                          std::string_view sessionName, std::string_view policy) {
  auto fail = [&](std::string why) {
    return base::Fail("AssumeRole: " + scrub(std::move(why), client.accessKeyId, client.accessKeySecret));
  };
  std::string nonce = Nonce();
  if (nonce.empty()) return fail("no random bytes for the signature nonce");
  Params params = {{"AccessKeyId", client.accessKeyId},
                   {"Action", "AssumeRole"},
                   {"Format", "JSON"},
                   {"RoleArn", std::string(roleArn)},
                   {"RoleSessionName", std::string(sessionName)},
                   {"SignatureMethod", "HMAC-SHA1"},
                   {"SignatureNonce", nonce},
                   {"SignatureVersion", "1.0"},
                   {"Timestamp", IsoTimestamp(base::Now())},
                   {"Version", "2015-04-01"}};
  if (!policy.empty()) params.emplace_back("Policy", std::string(policy));
  std::string signature = RpcSignature(client.accessKeySecret, RpcStringToSign("POST", params));
  if (signature.empty()) return fail("HMAC-SHA1 unavailable");
  params.emplace_back("Signature", signature);

  HttpRequest request{"POST",
                      client.url,
                      {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json", "Expect:"},
                      CanonicalizedQuery(std::move(params)),
                      // StsUrl allows http for a loopback stand-in only; anything else stays https.
                      !client.url.starts_with("http://")};
  auto answer = perform(request);
  if (!answer) return fail(answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    RpcError e;
    (void)base::json::DecodeText(answer->body, e);  // an answer that is no JSON error leaves it empty
    // A refused signature comes back with the string the service signed; only what
    // precedes it is of use in a log line.
    std::string message = e.Message;
    if (size_t at = message.find("server string to sign is"); at != std::string::npos) message.resize(at);
    while (!message.empty() && (message.back() == ' ' || message.back() == ':')) message.pop_back();
    return fail(refusal(answer->status, e.Code, message, e.RequestId));
  }
  // The answer holds the temporary secret and token: none of its text goes into an error.
  AssumeRoleAnswer a;
  if (auto r = base::json::DecodeText(answer->body, a); !r)
    return fail("HTTP " + std::to_string(answer->status) + ": the answer is not the expected JSON");
  const StsCredentials& cr = a.Credentials;
  for (auto [value, name] :
       {std::pair{&cr.AccessKeyId, "AccessKeyId"}, std::pair{&cr.AccessKeySecret, "AccessKeySecret"},
        std::pair{&cr.SecurityToken, "SecurityToken"}}) {
    if (value->empty())
      return fail(std::string("the answer has no Credentials.") + name + " (RequestId: " + serviceText(a.RequestId) +
                  ")");
  }
  return a.Credentials;
}

base::Expected<void> DeleteObject(const OssBucket& bucket, std::string_view key) {
  const OssClient& client = bucket.client;
  const OssEndpoint& e = client.endpoint;
  std::string date = base::HttpDate(base::Now());
  std::string resource = "/" + bucket.name + "/" + std::string(key);
  std::string signature = OssSignature(client.accessKeySecret, OssStringToSign("DELETE", "", "", date, {}, resource));
  if (signature.empty()) return base::Fail("DeleteObject: HMAC-SHA1 unavailable");

  // Virtual-host style names the bucket in the host; an IP address has no sub-domains, so
  // there the bucket is the first segment of the path.
  std::string url = e.https ? "https://" : "http://";
  url += e.ipAddress ? e.host : bucket.name + "." + e.host;
  if (e.port) url += ":" + std::to_string(e.port);
  url += e.ipAddress ? "/" + bucket.name + "/" : "/";
  url += EncodeObjectKey(key);

  HttpRequest request{
      "DELETE", url, {"Date: " + date, "Authorization: OSS " + client.accessKeyId + ":" + signature}, {}, false};
  auto answer = perform(request);
  auto fail = [&](std::string why) {
    return base::Fail("DeleteObject: " + scrub(std::move(why), client.accessKeyId, client.accessKeySecret));
  };
  if (!answer) return fail(answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    // Only code, message and request id: the error document also repeats the string that
    // OSS signed and the key id.
    const std::string& xml = answer->body;
    return fail(
        refusal(answer->status, xmlElement(xml, "Code"), xmlElement(xml, "Message"), xmlElement(xml, "RequestId")));
  }
  return {};
}

void SetTransport(Transport t) {
  std::lock_guard lock(gTransportMutex);
  gTransport = std::move(t);
}

}  // namespace aliyun

namespace {

// The process-wide clients; written at start-up before any request task exists.
struct ObjectStorage {
  Settings conf;
  aliyun::StsClient sts;
  aliyun::OssBucket bucket;
};
std::optional<ObjectStorage> gStorage;

}  // namespace

void SetupObjectStorage(const Settings& c) {
  aliyun::initCurl();
  auto sts = aliyun::NewStsClient(c);
  if (!sts) LOG_PANICF("阿里云sts客户端创建失败, err: %v\n", sts.error());
  LOG_INFO("阿里云sts客户端创建完成");
  auto oss = aliyun::NewOssClient(c);
  if (!oss) LOG_PANICF("阿里云oss客户端创建失败, err: %v\n", oss.error());
  LOG_INFO("阿里云oss客户端创建完成");
  auto bucket = aliyun::BindBucket(*oss, c.Bucket);
  if (!bucket) LOG_PANICF("阿里云oss bucket创建失败, err: %v\n", bucket.error());
  LOG_INFO("阿里云oss bucket创建完成");
  gStorage = ObjectStorage{c, std::move(*sts), std::move(*bucket)};
}

std::string CredentialScope() {
  if (!gStorage) return "none";
  const Settings& c = gStorage->conf;
  const std::string identity =
      c.AccessKeyId + '\n' + c.Arn + '\n' + c.Bucket + '\n' + c.Endpoint + '\n' + c.StsEndpoint + '\n' + c.RegionId;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), 8));
}

namespace {

// What a call to the cloud is once its threads are done with it, blocking or awaited: a
// failure of the call or of the request is one error, an exception the blocking call's text.
template <class T>
base::Expected<T> flattened(base::Expected<base::Expected<T>> r) {
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

std::function<base::Expected<aliyun::StsCredentials>()> assumeRole(const ObjectStorage& s, std::string_view sessionName,
                                                                   uint64_t userId) {
  return
      [&s, arn = s.conf.Arn, name = std::string(sessionName), policy = aliyun::SessionPolicy(s.bucket.name, userId)] {
        return aliyun::AssumeRole(s.sts, arn, name, policy);
      };
}

std::optional<AliyunStsResponse> stsAnswer(const ObjectStorage& s, base::Expected<aliyun::StsCredentials> credentials) {
  if (!credentials) {
    LOG_ERRORF("获取阿里云sts令牌失败, err: %v\n", credentials.error());
    return std::nullopt;
  }
  return AliyunStsResponse{s.conf.RegionId,
                           s.conf.Endpoint,
                           credentials->AccessKeyId,
                           credentials->AccessKeySecret,
                           credentials->SecurityToken,
                           s.conf.Bucket};
}

// The object key a deletion may remove, or nullopt (logged as DeleteAliOssFileAsync says).
std::optional<std::string> deletableKey(const ObjectStorage& s, std::string_view fileurl, uint64_t ownerUserId) {
  auto key = aliyun::ObjectKeyFromUrl(fileurl, s.conf.Endpoint);
  if (!key) return std::nullopt;
  // A publisher may name any address in his own exhibition; only objects in the folder of
  // the exhibition's owner are his to delete.
  if (!aliyun::IsUserObject(*key, ownerUserId)) {
    LOG_WARNINGF("oss文件(%v)不在展览所有者的目录users/%v/下, 保留不删\n", fileurl, ownerUserId);
    return std::nullopt;
  }
  return std::string(*key);
}

bool deletedOrLogged(std::string_view fileurl, base::Expected<void> r) {
  if (!r) {
    LOG_WARNINGF("oss删除文件(%v)失败, err:%v\n", fileurl, r.error());
    return false;
  }
  return true;
}

constexpr const char* kThrew = "object storage: the call failed with an exception";

}  // namespace

std::optional<AliyunStsResponse> GenerateStsToken(std::string_view sessionName, uint64_t userId) {
  if (!gStorage) {
    LOG_ERRORF("获取阿里云sts令牌失败, err: %v\n", "object storage is not set up");
    return std::nullopt;
  }
  const ObjectStorage& s = *gStorage;
  return stsAnswer(s, flattened(aliyun::cloud().Call<base::Expected<aliyun::StsCredentials>>(
                          assumeRole(s, sessionName, userId), aliyun::kCloudCallBound)));
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<std::optional<AliyunStsResponse>> GenerateStsTokenAsync(std::string sessionName,
                                                                               uint64_t userId) {
  if (!gStorage) {
    LOG_ERRORF("获取阿里云sts令牌失败, err: %v\n", "object storage is not set up");
    co_return std::nullopt;
  }
  const ObjectStorage& s = *gStorage;
  base::Expected<aliyun::StsCredentials> credentials = base::Fail(kThrew);
  // The job named: GCC 12 destroys a temporary of an await's expression twice.
  std::move_only_function<base::Expected<aliyun::StsCredentials>()> job = assumeRole(s, sessionName, userId);
  try {
    credentials = flattened(co_await aliyun::cloud().CallAsync<base::Expected<aliyun::StsCredentials>>(
        std::move(job), aliyun::kCloudCallBound));
  } catch (...) {
  }
  co_return stsAnswer(s, std::move(credentials));
}

boost::asio::awaitable<bool> DeleteAliOssFileAsync(std::string fileurl, uint64_t ownerUserId) {
  if (!gStorage) {
    LOG_WARNINGF("oss删除文件(%v)失败, err:%v\n", fileurl, "object storage is not set up");
    co_return false;
  }
  const ObjectStorage& s = *gStorage;
  auto key = deletableKey(s, fileurl, ownerUserId);
  if (!key) co_return false;
  base::Expected<void> r = base::Fail(kThrew);
  // The job named: GCC 12 destroys a temporary of an await's expression twice.
  std::move_only_function<base::Expected<void>()> job = [&s, key = std::move(*key)] {
    return aliyun::DeleteObject(s.bucket, key);
  };
  try {
    r = flattened(co_await aliyun::cloud().CallAsync<base::Expected<void>>(std::move(job), aliyun::kCloudCallBound));
  } catch (...) {
  }
  co_return deletedOrLogged(fileurl, std::move(r));
}
BASE_COROUTINE_FRAMES_END

}  // namespace objectstore
