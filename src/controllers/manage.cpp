/*
 * Serves the management console: the dashboard frame, the pages shown inside it, and JSON lists of
 * exhibitions and users. Dashboard only redirects by role. Each frame route loads dashboard.html
 * and lets a choice function render it with a menu and inner page, redirect to the frame of the
 * other role, or answer empty. The inner pages render only when the query carries valid=1 and
 * otherwise redirect to their frame. The frame's Src links carry that value, so the pages load
 * inside it. The list routes read through models and answer JSON, with failures as 400.
 */
#include "controllers/manage.h"

#include <string>
#include <variant>
#include <vector>

#include "base/coroutine_frames.h"
#include "base/template.h"
#include "controllers/common.h"
#include "http/page.h"
#include "http/query.h"
#include "logging/log.h"
#include "models/exhibition.h"
#include "models/user.h"

namespace controllers {
namespace {

using base::Field;

// Field names are capitalized as the dashboard template reads them.
struct DashboardMenuInfo {
  int64_t Index = 0;
  std::string Name, Icon, Link;
  static constexpr auto Fields() {
    return std::tuple{Field{"Index", &DashboardMenuInfo::Index}, Field{"Name", &DashboardMenuInfo::Name},
                      Field{"Icon", &DashboardMenuInfo::Icon}, Field{"Link", &DashboardMenuInfo::Link}};
  }
};

// Src is the inner page's link. Its index value equals the Index of the menu entry that leads to
// it: 1 for users or exhibitions, 2 for settings.
struct DashboardInfo {
  std::string Src;
  std::vector<DashboardMenuInfo> Menus;
  DashboardMenuInfo Logout;
  static constexpr auto Fields() {
    return std::tuple{Field{"Src", &DashboardInfo::Src}, Field{"Menus", &DashboardInfo::Menus},
                      Field{"Logout", &DashboardInfo::Logout}};
  }
};

struct SettingsPage {
  std::string DisplayName;
  static constexpr auto Fields() { return std::tuple{Field{"DisplayName", &SettingsPage::DisplayName}}; }
};

// Index -1 lies outside the menu entries' indexes 1 and 2.
const DashboardMenuInfo kLogout{-1, "退出", "fas fa-sign-out-alt", "javascript:logout();"};

std::vector<DashboardMenuInfo> administratorMenu() {
  return {{1, "用户", "fas fa-users", "javascript:manageUsers();"},
          {2, "设置", "fas fa-cog", "javascript:settings();"}};
}

std::vector<DashboardMenuInfo> publisherMenu() {
  return {{1, "展览", "fas fa-photo-film", "javascript:manageExhibitions();"},
          {2, "设置", "fas fa-cog", "javascript:settings();"}};
}

// Every Src carries valid=1, so the inner page passes fromFrame when loaded from the frame.
DashboardInfo generatePublisherDashboardExhibitions() {
  return {"/manage/manage_exhibitions?valid=1&index=1", publisherMenu(), kLogout};
}
DashboardInfo generateAdminDashboardUsers() {
  return {"/manage/manage_users?valid=1&index=1", administratorMenu(), kLogout};
}
DashboardInfo generateAdminDashboardSettings() {
  return {"/manage/settings?valid=1&index=2", administratorMenu(), kLogout};
}
DashboardInfo generatePublisherDashboardSettings() {
  return {"/manage/settings?valid=1&index=2", publisherMenu(), kLogout};
}

// Only the exact value "1" marks a request made from inside the dashboard frame.
bool fromFrame(const http::Request& request) {
  // An absent parameter becomes "" and fails, and so does any other value, such as "true".
  return http::QueryFirst(http::ParseQueryString(request.rawQuery), "valid").value_or("") == "1";
}

// A choice of the dashboard frame by role: the frame to render, or a redirect, or nothing.
using FrameChoice = std::variant<std::monostate, DashboardInfo, http::Answer> (*)(models::RoleLevel role);

// A dashboard frame: the page is read before the role decides between rendering it,
// redirecting to the frame of the role, or answering nothing.
http::Answer dashboardFrame(const auth::JWTCustomClaims& claims, FrameChoice choose) {
  // The template is loaded before the role is looked at. A missing dashboard.html therefore gives
  // 404 even to a role that would have been redirected or answered empty.
  auto page = base::LoadTemplate("./view/html/dashboard.html");
  if (!page) {
    LOG_ERROR("加载Dashboard页面失败: ", page.error());
    return http::Answer::Error(404, "");
  }
  // A monostate choice, meaning a role with no frame, falls through to an empty answer.
  auto choice = choose(claims.Role);
  if (auto* info = std::get_if<DashboardInfo>(&choice)) return http::Page(*page, base::ToTemplateValue(*info));
  if (auto* redirect = std::get_if<http::Answer>(&choice)) return std::move(*redirect);
  return http::Answer::Empty();
}

}  // namespace

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> Dashboard(const auth::JWTCustomClaims& claims) {
  // Any role other than administrator or publisher gets an empty answer.
  if (claims.Role == models::kAdministrator) {
    LOG_INFOF("管理员(%v)打开Dashboard页面", claims.Email);
    co_return http::Answer::Redirect("/manage/dashboard/users");
  }
  if (claims.Role == models::kPublisher) {
    LOG_INFOF("用户(%v)打开Dashboard页面", claims.Email);
    co_return http::Answer::Redirect("/manage/dashboard/exhibitions");
  }
  co_return http::Answer::Empty();
}

boost::asio::awaitable<http::Answer> DashboardExhibitions(const auth::JWTCustomClaims& claims) {
  // Administrators are sent to their own users frame; publishers get the exhibitions frame.
  co_return dashboardFrame(claims,
                           [](models::RoleLevel role) -> std::variant<std::monostate, DashboardInfo, http::Answer> {
                             if (role == models::kAdministrator)
                               return http::Answer::Redirect("/manage/dashboard/users");
                             if (role == models::kPublisher) return generatePublisherDashboardExhibitions();
                             return {};
                           });
}

boost::asio::awaitable<http::Answer> DashboardUsers(const auth::JWTCustomClaims& claims) {
  co_return dashboardFrame(claims,
                           [](models::RoleLevel role) -> std::variant<std::monostate, DashboardInfo, http::Answer> {
                             if (role == models::kAdministrator) return generateAdminDashboardUsers();
                             if (role == models::kPublisher)
                               return http::Answer::Redirect("/manage/dashboard/exhibitions");
                             return {};
                           });
}

// Both roles are given a settings frame, each with its own menu.
boost::asio::awaitable<http::Answer> DashboardSettings(const auth::JWTCustomClaims& claims) {
  co_return dashboardFrame(claims,
                           [](models::RoleLevel role) -> std::variant<std::monostate, DashboardInfo, http::Answer> {
                             if (role == models::kAdministrator) return generateAdminDashboardSettings();
                             if (role == models::kPublisher) return generatePublisherDashboardSettings();
                             return {};
                           });
}

namespace {

// A management page, once its role has been checked.
http::Answer managementPage(const http::Request& request, const char* frame, const std::string& path) {
  // A request without valid=1 is redirected to the frame, whose Src brings it back with valid=1.
  if (!fromFrame(request)) return http::Answer::Redirect(frame);
  auto page = base::LoadTemplate(path);
  if (!page) {
    LOG_ERROR("加载manage_users页面失败: ", page.error());
    return http::Answer::Error(404, "");
  }
  return http::Page(*page);
}

}  // namespace

boost::asio::awaitable<http::Answer> ManageExhibitions(const http::Request& request) {
  co_return managementPage(request, "/manage/dashboard/exhibitions", "./view/html/manage_exhibitions.html");
}

boost::asio::awaitable<http::Answer> ManageUsers(const http::Request& request) {
  co_return managementPage(request, "/manage/dashboard/users", "./view/html/manage_users.html");
}

boost::asio::awaitable<http::Answer> Settings(const http::Request& request, const auth::JWTCustomClaims& claims) {
  // The redirect comes before the template and the user are read, so a direct load costs no
  // database read.
  if (!fromFrame(request)) co_return http::Answer::Redirect("/manage/dashboard/settings");
  auto page = base::LoadTemplate("./view/html/settings.html");
  if (!page) {
    LOG_ERROR("加载Settings页面失败: ", page.error());
    co_return http::Answer::Error(404, "");
  }
  // The user is looked up by the email in the claims. A missing user answers 404 with that email
  // in the message.
  auto user = co_await models::GetUserAsync(claims.Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims.Email, user.error());
    co_return http::Answer::Error(404, logging::Sprintf("该用户(%s)不存在!", claims.Email));
  }
  // The one value on a page that a user wrote himself.
  co_return http::Page(*page, base::ToTemplateValue(SettingsPage{base::HtmlEscape(user->DisplayName)}));
}

boost::asio::awaitable<http::Answer> GetExhibitions(const auth::JWTCustomClaims& claims) {
  // Lists the exhibitions of the caller's own user id.
  auto list = co_await models::GetAllExhibitionsByUserIdAsync(claims.UserId);
  if (!list) {
    LOG_INFOF("根据邮箱获取所有展览失败: %s", list.error());
    co_return http::Answer::Error(400, "加载信息失败!");
  }
  co_return http::Answer::Of(*list);
}

boost::asio::awaitable<http::Answer> GetPublisherExhibitions(const auth::JWTCustomClaims& claims,
                                                             const GetPublisherExhibitionsRequest& req) {
  // Unpublished exhibitions are shown to their owner and to administrators only.
  if (claims.Role != models::kAdministrator && req.UserId != claims.UserId) {
    LOG_ERRORF("此用户(%v)无权限获取展览列表\n", claims.Email);
    co_return http::Answer::Error(400, "获取展览列表失败!");
  }
  // Uses the requested user id, which the check above limits to the caller's own unless the caller
  // is an administrator.
  auto list = co_await models::GetAllExhibitionsByUserIdAsync(req.UserId);
  if (!list) {
    LOG_INFOF("根据邮箱获取所有展览失败: %s", list.error());
    co_return http::Answer::Error(400, "获取展览列表失败!");
  }
  co_return http::Answer::Of(*list);
}

boost::asio::awaitable<http::Answer> GetUsers() {
  // Answers, as JSON, the list that GetAllUsersAsync returns.
  auto users = co_await models::GetAllUsersAsync();
  if (!users) {
    LOG_ERRORF("获取用户列表鉴权失败, err: %v\n", users.error());
    co_return http::Answer::Error(400, "加载信息失败!");
  }
  co_return http::Answer::Of(*users);
}

boost::asio::awaitable<http::Answer> GetMe(const auth::JWTCustomClaims& claims) {
  // Read by user id from the claims, where Settings reads by email.
  auto user = co_await models::GetUserByIdAsync(claims.UserId);
  if (!user) {
    LOG_ERRORF("获取当前用户信息失败, err: %v\n", user.error());
    co_return http::Answer::Error(400, "加载信息失败!");
  }
  co_return http::Answer::Of(*user);
}

BASE_COROUTINE_FRAMES_END

}  // namespace controllers
