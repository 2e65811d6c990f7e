#include "controllers/auth.h"

#include "auth/access.h"
#include "controllers/common.h"
#include "logging/log.h"
#include "objectstore/aliyun.h"

namespace controllers {

http::Result AliyunSts(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("获取sts令牌失败");
    return Answered();
  }
  auto credentials = objectstore::GenerateStsToken(claims->Email, claims->UserId);
  if (!credentials) return Fail(403, "获取上传权限失败");
  return Ok(*credentials);
}

}  // namespace controllers
