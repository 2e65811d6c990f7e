#include "routers/route.h"

#include <cstring>

#include "controllers/common.h"

namespace routers {

bool Administrator(models::RoleLevel role) { return role == models::kAdministrator; }
bool AnyRole(models::RoleLevel role) { return role != 0; }

namespace prologue {

std::optional<http::Answer> RefuseCrossSite(const http::Request& request, int status, const char* message) {
  if (auth::SameSiteOrigin(request)) return std::nullopt;
  LOG_WARNINGF("拒绝跨站请求，来源(%s)，路径(%s)", request.headers.Get("Origin").value_or(""), request.path);
  return http::Answer::Error(status, message);
}

void LogFailure(const char* text, const base::Error& error) {
  if (std::strchr(text, '%'))
    LOG_ERRORF(logging::RuntimeFormat{text}, error);
  else
    LOG_ERROR(text, error);
}

std::optional<http::Answer> Refuse(const SignedIn& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  if (claims) return std::nullopt;
  LOG_ERROR(access.refusedLog);
  return auth::Relogin(request);
}

std::optional<http::Answer> Refuse(const Role& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  if (claims && access.admits(claims->Role)) return std::nullopt;
  LOG_ERROR(access.refusedLog);
  http::Answer refusal = access.status ? http::Answer::Error(access.status, access.message) : http::Answer::Empty();
  // Without a session the sign-in redirect goes first; the refusal's body follows it.
  if (!claims) return http::Answer::Then(auth::Relogin(request), refusal);
  return refusal;
}

std::optional<http::Answer> Refuse(const Owner& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  return Refuse(SignedIn{access.refusedLog}, request, claims);
}

std::optional<http::Answer> Refuse(const Reader& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  return Refuse(SignedIn{access.refusedLog}, request, claims);
}

std::optional<http::Answer> Refuse(const ExhibitOwner& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  return Refuse(SignedIn{access.refusedLog}, request, claims);
}

std::optional<http::Answer> RefuseForeignReader(const Reader& access, const Claims& claims, int64_t id) {
  auto exhibition = models::GetExhibition(id);
  if (exhibition && !controllers::OwnerOrAdministrator(claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限查看展览的访问和出价\n", claims.Email);
    return http::Answer::Error(400, access.message);
  }
  return std::nullopt;
}

std::expected<models::Exhibition, http::Answer> OwnedExhibition(const Owner& access, const Claims& claims, int64_t id) {
  auto exhibition = models::GetExhibition(id);
  if (!exhibition) {
    LOG_ERROR("数据库获取展览失败: ", exhibition.error());
    return std::unexpected(http::Answer::Error(403, access.lookupMessage));
  }
  if (!controllers::OwnerOrAdministrator(claims, *exhibition)) {
    LOG_ERRORF(logging::RuntimeFormat{access.ownerLog}, claims.Email);
    return std::unexpected(http::Answer::Error(400, access.message));
  }
  return std::move(*exhibition);
}

std::expected<OwnedExhibit, http::Answer> OwnedExhibitOf(const ExhibitOwner& access, const Claims& claims, int64_t id) {
  if (access.idLog) LOG_INFO(access.idLog, id);
  auto refused = [&] {
    LOG_ERRORF(logging::RuntimeFormat{access.ownerLog}, claims.Email);
    return std::unexpected(http::Answer::Error(400, access.message));
  };
  auto exhibit = models::GetExhibit(static_cast<uint64_t>(id));
  if (!exhibit) {
    if (!access.exhibitLog) return refused();
    LOG_ERROR(access.exhibitLog, exhibit.error());
    return std::unexpected(http::Answer::Error(400, access.message));
  }
  auto exhibition = models::GetExhibition(static_cast<int64_t>(exhibit->ExhibitionId));
  if (!exhibition || !controllers::OwnerOrAdministrator(claims, *exhibition)) return refused();
  return OwnedExhibit{std::move(*exhibit), std::move(*exhibition)};
}

}  // namespace prologue
}  // namespace routers
