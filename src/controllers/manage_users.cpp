/*
 * Handles administrators' user requests. AddUser puts the address into canonical form and refuses
 * one that is not a plausible mailbox. It invites a known address again without changing its
 * record; otherwise it creates a publisher or an administrator by role and mails an invitation.
 * DeleteUser refuses deleting oneself or the last administrator before it removes the record.
 * Every failure answers 403, except an unknown user on deletion, which answers 404.
 */
#include "controllers/manage_users.h"

#include "auth/address.h"
#include "base/coroutine_frames.h"
#include "controllers/common.h"
#include "logging/log.h"
#include "mail/sender.h"
#include "models/user.h"

namespace controllers {

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> AddUser(const AddUserInfo& req) {
  // One spelling of the address for the record and the mail; markup, blanks and anything
  // that is not a mailbox are refused before they are stored.
  const std::string email = auth::CanonicalAddress(req.Email);
  if (!auth::PlausibleMailbox(email)) {
    LOG_ERRORF("添加用户(%s)失败", req.Email);
    co_return http::Answer::Error(403, logging::Sprintf("添加用户(%s)失败!", req.Email));
  }
  // A known address is only invited again; its record stays as it is.
  if (auto known = co_await models::GetUserAsync(email)) {
    if (!co_await mail::SendInvitationEmailAsync(email)) {
      LOG_ERRORF("发送邀请邮件失败，用户(%s)\n", req.Email);
      co_return http::Answer::Error(403, "发送邀请邮件失败!");
    }
    // A re-invitation answers 200 with a note serialized as error data, not with a user record.
    co_return http::Answer::Json(200, http::SerializeErrorData("邀请邮件已发送"));
  }
  std::optional<models::User> created;
  // A role other than "1" or "2" leaves created empty, and so does a failed add; both answer as a
  // failed add.
  if (req.Role == "1")
    created = co_await models::AddPublisherAsync(email, req.DisplayName);
  else if (req.Role == "2")
    created = co_await models::AddAdministratorAsync(email, req.DisplayName);
  if (!created) {
    LOG_ERRORF("添加用户(%s)失败", req.Email);
    co_return http::Answer::Error(403, logging::Sprintf("添加用户(%s)失败!", req.Email));
  }
  // The user is created before the mail is sent, so a mail failure answers 403 but the user stays;
  // a retry then takes the known-address path and only invites again.
  if (!co_await mail::SendInvitationEmailAsync(email)) {
    LOG_ERRORF("发送邀请邮件失败，用户(%s)\n", req.Email);
    co_return http::Answer::Error(403, "发送邀请邮件失败!");
  }
  co_return http::Answer::Of(*created);
}

boost::asio::awaitable<http::Answer> DeleteUser(const auth::JWTCustomClaims& claims, const DeleteUserInfo& req) {
  const std::string email = auth::CanonicalAddress(req.Email);
  auto user = co_await models::GetUserAsync(email);
  if (!user) {
    LOG_ERRORF("删除用户(%s)不存在", req.Email);
    co_return http::Answer::Error(404, logging::Sprintf("删除用户(%s)不存在!", req.Email));
  }
  // An administrator who deletes himself or the last administrator locks the console.
  if (auth::CanonicalAddress(claims.Email) == auth::CanonicalAddress(user->Email) || user->ID == claims.UserId) {
    LOG_ERRORF("管理员(%v)不能删除自己\n", claims.Email);
    co_return http::Answer::Error(403, "删除用户失败!");
  }
  if (user->Role == models::kAdministrator) {
    auto administrators = co_await models::CountAdministratorsAsync();
    // A failed count is refused as if it were one, so an administrator is deleted only when
    // another one is known to exist.
    if (!administrators || *administrators <= 1) {
      LOG_ERRORF("不能删除最后一个管理员(%v)\n", user->Email);
      co_return http::Answer::Error(403, "删除用户失败!");
    }
  }
  // The delete uses the stored address, not the text from the request.
  if (auto deleted = co_await models::DeleteUserAsync(user->Email); !deleted) {
    LOG_ERRORF("管理员(%v, 权限:%v)，删除数据库用户(%v, 权限: %v), err: %v\n", claims.Email, claims.Role, user->Email,
               user->Role, deleted.error());
    co_return http::Answer::Error(403, "删除用户失败!");
  }
  // The answer echoes the request body exactly as it was sent.
  co_return http::Answer::Of(req);
}

BASE_COROUTINE_FRAMES_END

}  // namespace controllers
