#include "controllers/auth.h"

#include <string>

#include "base/coroutine_frames.h"
#include "base/json.h"
#include "cache/redis.h"
#include "controllers/common.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "objectstore/aliyun.h"

namespace controllers {
namespace {

// Each AssumeRole holds one of the few threads that also serve uploads and media deletion,
// so a user gets a handful of credential requests a minute (redis.sts_requests_per_minute)
// and, within that, the same credentials again while at least 40 of their 60 minutes are
// left: a page that asks often still asks the cloud about three times an hour.
constexpr int64_t kStsReuseSeconds = 20 * 60;

}  // namespace

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> AliyunSts(const auth::JWTCustomClaims& claims) {
  const std::string user = std::to_string(claims.UserId);
  if (co_await cache::TakeStsRequestAsync(user) == cache::Allowance::Limited) {
    LOG_WARNINGF("获取sts令牌过于频繁，用户(%s)", claims.Email);
    co_return http::Answer::Error(429, "获取上传权限过于频繁，请稍后再试!");
  }
  const std::string kept = "sts_credentials:" + objectstore::CredentialScope() + ":" + user;
  if (auto text = co_await cache::GetKeptAsync(kept)) {
    objectstore::AliyunStsResponse credentials;
    if (http::JsonParse(*text, credentials)) co_return http::Answer::Of(credentials);
  }
  auto credentials = co_await objectstore::GenerateStsTokenAsync(claims.Email, claims.UserId);
  if (!credentials) co_return http::Answer::Error(403, "获取上传权限失败");
  if (auto text = base::json::Encode(*credentials)) (void)co_await cache::KeepAsync(kept, *text, kStsReuseSeconds);
  co_return http::Answer::Of(*credentials);
}
BASE_COROUTINE_FRAMES_END

}  // namespace controllers
