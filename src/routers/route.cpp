/*
 * Holds the non-template half of the route prologue: the role predicates that Role declarations
 * point at, the access refusals, the cross-site check and the exhibition and exhibit lookups
 * behind the owner and reader rules. Each refusal logs its declared text and returns the answer to
 * send, while nullopt or a value lets the route go on. The lookup rules are coroutines, and their
 * plain counterparts run them to completion through base::Wait, so synchronous and awaiting routes
 * apply the same checks.
 */
#include "routers/route.h"

#include <cstring>

#include "base/coroutine_frames.h"
#include "base/loop.h"
#include "controllers/common.h"

namespace routers {

// Administrator is an exact match; AnyRole admits every role but 0.
bool Administrator(models::RoleLevel role) { return role == models::kAdministrator; }
bool AnyRole(models::RoleLevel role) { return role != 0; }

namespace prologue {

std::optional<http::Answer> RefuseCrossSite(const http::Request& request, int status, const char* message) {
  if (auth::SameSiteOrigin(request)) return std::nullopt;
  // A missing Origin header is logged as an empty text.
  LOG_WARNINGF("拒绝跨站请求，来源(%s)，路径(%s)", request.headers.Get("Origin").value_or(""), request.path);
  return http::Answer::Error(status, message);
}

void LogFailure(const char* text, const base::Error& error) {
  // Any "%" in the text makes it a format, so a text with a literal percent sign is also treated
  // as one.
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
  // A status of 0 means the refusal is an empty answer instead of an error body.
  http::Answer refusal = access.status ? http::Answer::Error(access.status, access.message) : http::Answer::Empty();
  // Without a session the sign-in redirect goes first; the refusal's body follows it.
  if (!claims) return http::Answer::Then(auth::Relogin(request), refusal);
  return refusal;
}

std::optional<http::Answer> Refuse(const Owner& access, const http::Request& request,
                                   const std::optional<Claims>& claims) {
  // Owner, Reader and ExhibitOwner only need a session here; their own rules run after the input
  // is decoded, since they need the id it carries.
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

BASE_COROUTINE_FRAMES_BEGIN
std::optional<http::Answer> RefuseForeignReader(const Reader& access, const Claims& claims, int64_t id) {
  return base::Wait(RefuseForeignReaderAsync(access, claims, id));
}

boost::asio::awaitable<std::optional<http::Answer>> RefuseForeignReaderAsync(const Reader& access, const Claims& claims,
                                                                             int64_t id) {
  auto exhibition = co_await models::GetExhibitionAsync(id);
  // A lookup that fails for any reason lets the caller through; only a readable exhibition that
  // the caller neither owns nor administers is refused.
  if (exhibition && !controllers::OwnerOrAdministrator(claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限查看展览的访问和出价\n", claims.Email);
    co_return http::Answer::Error(400, access.message);
  }
  co_return std::nullopt;
}

std::expected<models::Exhibition, http::Answer> OwnedExhibition(const Owner& access, const Claims& claims, int64_t id) {
  return base::Wait(OwnedExhibitionAsync(access, claims, id));
}

boost::asio::awaitable<std::expected<models::Exhibition, http::Answer>> OwnedExhibitionAsync(const Owner& access,
                                                                                             const Claims& claims,
                                                                                             int64_t id) {
  auto exhibition = co_await models::GetExhibitionAsync(id);
  // An unreadable exhibition is answered 403 with lookupMessage, unlike the 400 of an owner
  // refusal.
  if (!exhibition) {
    LOG_ERROR("数据库获取展览失败: ", exhibition.error());
    co_return std::unexpected(http::Answer::Error(403, access.lookupMessage));
  }
  if (!controllers::OwnerOrAdministrator(claims, *exhibition)) {
    LOG_ERRORF(logging::RuntimeFormat{access.ownerLog}, claims.Email);
    co_return std::unexpected(http::Answer::Error(400, access.message));
  }
  co_return std::move(*exhibition);
}

std::expected<OwnedExhibit, http::Answer> OwnedExhibitOf(const ExhibitOwner& access, const Claims& claims, int64_t id) {
  return base::Wait(OwnedExhibitOfAsync(access, claims, id));
}

boost::asio::awaitable<std::expected<OwnedExhibit, http::Answer>> OwnedExhibitOfAsync(const ExhibitOwner& access,
                                                                                      const Claims& claims,
                                                                                      int64_t id) {
  if (access.idLog) LOG_INFO(access.idLog, id);
  auto refused = [&] {
    LOG_ERRORF(logging::RuntimeFormat{access.ownerLog}, claims.Email);
    return std::unexpected(http::Answer::Error(400, access.message));
  };
  auto exhibit = co_await models::GetExhibitAsync(static_cast<uint64_t>(id));
  if (!exhibit) {
    // Without exhibitLog an unreadable exhibit looks like an owner refusal in both the log and the
    // answer.
    if (!access.exhibitLog) co_return refused();
    LOG_ERROR(access.exhibitLog, exhibit.error());
    co_return std::unexpected(http::Answer::Error(400, access.message));
  }
  auto exhibition = co_await models::GetExhibitionAsync(static_cast<int64_t>(exhibit->ExhibitionId));
  // An unreadable exhibition is folded into the refusal with no log of its own error.
  if (!exhibition || !controllers::OwnerOrAdministrator(claims, *exhibition)) co_return refused();
  co_return OwnedExhibit{std::move(*exhibit), std::move(*exhibition)};
}

BASE_COROUTINE_FRAMES_END

}  // namespace prologue
}  // namespace routers
