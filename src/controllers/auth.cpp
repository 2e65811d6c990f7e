#include "controllers/auth.h"

#include "controllers/common.h"
#include "objectstore/aliyun.h"

namespace controllers {

http::Answer AliyunSts(const auth::JWTCustomClaims& claims) {
  auto credentials = objectstore::GenerateStsToken(claims.Email, claims.UserId);
  if (!credentials) return Fail(403, "获取上传权限失败");
  return Ok(*credentials);
}

}  // namespace controllers
