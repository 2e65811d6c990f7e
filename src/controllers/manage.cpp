#include "controllers/manage.h"

#include <string>
#include <vector>

#include "auth/access.h"
#include "base/template.h"
#include "controllers/common.h"
#include "http/json_body.h"
#include "http/page.h"
#include "http/query.h"
#include "logging/log.h"
#include "models/exhibition.h"
#include "models/user.h"

namespace controllers {
namespace {

using base::Field;

struct DashboardMenuInfo {
  int64_t Index = 0;
  std::string Name, Icon, Link;
  static constexpr auto Fields() {
    return std::tuple{Field{"Index", &DashboardMenuInfo::Index}, Field{"Name", &DashboardMenuInfo::Name},
                      Field{"Icon", &DashboardMenuInfo::Icon}, Field{"Link", &DashboardMenuInfo::Link}};
  }
};

struct DashboardInfo {
  std::string Src;
  std::vector<DashboardMenuInfo> Menus;
  DashboardMenuInfo Logout;
  static constexpr auto Fields() {
    return std::tuple{Field{"Src", &DashboardInfo::Src}, Field{"Menus", &DashboardInfo::Menus},
                      Field{"Logout", &DashboardInfo::Logout}};
  }
};

struct SettingsInfo {
  std::string DisplayName;
  static constexpr auto Fields() { return std::tuple{Field{"DisplayName", &SettingsInfo::DisplayName}}; }
};

struct GetPublisherExhibitionsRequest {
  uint64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{Field{"user_id", &GetPublisherExhibitionsRequest::UserId}}; }
};

const DashboardMenuInfo kLogout{-1, "退出", "fas fa-sign-out-alt", "javascript:logout();"};

std::vector<DashboardMenuInfo> administratorMenu() {
  return {{1, "用户", "fas fa-users", "javascript:manageUsers();"}, {2, "设置", "fas fa-cog", "javascript:settings();"}};
}

std::vector<DashboardMenuInfo> publisherMenu() {
  return {{1, "展览", "fas fa-photo-film", "javascript:manageExhibitions();"},
          {2, "设置", "fas fa-cog", "javascript:settings();"}};
}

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
bool fromFrame(const http::Context& r) {
  return http::QueryFirst(http::ParseQueryString(r.Req->rawQuery), "valid").value_or("") == "1";
}

using FrameChoice = std::optional<DashboardInfo> (*)(models::RoleLevel role, http::Context& r);

// A dashboard frame: the page is read before the role decides between rendering it,
// redirecting to the frame of the role, or answering nothing.
http::Result dashboardFrame(http::Context& r, FrameChoice choose) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("加载Dashboard页面鉴权失败");
    return Answered();
  }
  auto page = base::LoadTemplate("./view/html/dashboard.html");
  if (!page) {
    LOG_ERROR("加载Dashboard页面失败: ", page.error());
    return Fail(404, "");
  }
  if (auto info = choose(claims->Role, r)) http::WritePage(r.Writer, *page, base::ToTemplateValue(*info));
  return Answered();
}

}  // namespace

http::Result Dashboard(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("加载Dashboard页面鉴权失败");
    return Answered();
  }
  if (claims->Role == models::kAdministrator) {
    LOG_INFOF("管理员(%v)打开Dashboard页面", claims->Email);
    auth::Redirect(r, "/manage/dashboard/users");
  } else if (claims->Role == models::kPublisher) {
    LOG_INFOF("用户(%v)打开Dashboard页面", claims->Email);
    auth::Redirect(r, "/manage/dashboard/exhibitions");
  }
  return Answered();
}

http::Result DashboardExhibitions(http::Context& r) {
  return dashboardFrame(r, [](models::RoleLevel role, http::Context& r) -> std::optional<DashboardInfo> {
    if (role == models::kAdministrator) auth::Redirect(r, "/manage/dashboard/users");
    if (role == models::kPublisher) return generatePublisherDashboardExhibitions();
    return std::nullopt;
  });
}

http::Result DashboardUsers(http::Context& r) {
  return dashboardFrame(r, [](models::RoleLevel role, http::Context& r) -> std::optional<DashboardInfo> {
    if (role == models::kAdministrator) return generateAdminDashboardUsers();
    if (role == models::kPublisher) auth::Redirect(r, "/manage/dashboard/exhibitions");
    return std::nullopt;
  });
}

http::Result DashboardSettings(http::Context& r) {
  return dashboardFrame(r, [](models::RoleLevel role, http::Context&) -> std::optional<DashboardInfo> {
    if (role == models::kAdministrator) return generateAdminDashboardSettings();
    if (role == models::kPublisher) return generatePublisherDashboardSettings();
    return std::nullopt;
  });
}

namespace {

// The two management pages: a failed check and a role that does not qualify are one case.
http::Result managementPage(http::Context& r, bool (*qualifies)(models::RoleLevel), const char* frame,
                            const std::string& path) {
  auto claims = auth::Authenticate(r);
  if (!claims || !qualifies(claims->Role)) {
    LOG_ERROR("加载manage_users页面鉴权失败");
    return Fail(404, "页面不存在!");
  }
  if (!fromFrame(r)) {
    auth::Redirect(r, frame);
    return Answered();
  }
  auto page = base::LoadTemplate(path);
  if (!page) {
    LOG_ERROR("加载manage_users页面失败: ", page.error());
    return Fail(404, "");
  }
  http::WritePage(r.Writer, *page);
  return Answered();
}

}  // namespace

http::Result ManageExhibitions(http::Context& r) {
  return managementPage(
      r, [](models::RoleLevel role) { return role != 0; }, "/manage/dashboard/exhibitions",
      "./view/html/manage_exhibitions.html");
}

http::Result ManageUsers(http::Context& r) {
  return managementPage(
      r, [](models::RoleLevel role) { return role == models::kAdministrator; }, "/manage/dashboard/users",
      "./view/html/manage_users.html");
}

http::Result Settings(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("加载Settings页面鉴权失败");
    return Answered();
  }
  if (!fromFrame(r)) {
    auth::Redirect(r, "/manage/dashboard/settings");
    return Answered();
  }
  auto page = base::LoadTemplate("./view/html/settings.html");
  if (!page) {
    LOG_ERROR("加载Settings页面失败: ", page.error());
    return Fail(404, "");
  }
  auto user = models::GetUser(claims->Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims->Email, user.error());
    return Fail(404, logging::Sprintf("该用户(%s)不存在!", claims->Email));
  }
  // The one value on a page that a user wrote himself.
  http::WritePage(r.Writer, *page, base::ToTemplateValue(SettingsInfo{base::HtmlEscape(user->DisplayName)}));
  return Answered();
}

http::Result GetExhibitions(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims || claims->Role == 0) {
    LOG_ERROR("获取展览信息鉴权失败");
    return Fail(404, "加载信息失败!");
  }
  auto list = models::GetAllExhibitionsByUserId(claims->UserId);
  if (!list) {
    LOG_INFOF("根据邮箱获取所有展览失败: %s", list.error());
    return Fail(400, "加载信息失败!");
  }
  return Ok(*list);
}

http::Result GetPublisherExhibitions(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims || claims->Role == 0) {
    LOG_ERROR("获取展览信息鉴权失败");
    return Fail(404, "加载信息失败!");
  }
  GetPublisherExhibitionsRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取展览列表失败!");
  }
  // Unpublished exhibitions are shown to their owner and to administrators only.
  if (claims->Role != models::kAdministrator && req.UserId != claims->UserId) {
    LOG_ERRORF("此用户(%v)无权限获取展览列表\n", claims->Email);
    return Fail(400, "获取展览列表失败!");
  }
  auto list = models::GetAllExhibitionsByUserId(req.UserId);
  if (!list) {
    LOG_INFOF("根据邮箱获取所有展览失败: %s", list.error());
    return Fail(400, "获取展览列表失败!");
  }
  return Ok(*list);
}

http::Result GetUsers(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims || claims->Role == 0) {
    LOG_ERROR("获取用户列表鉴权失败");
    return Fail(404, "加载信息失败!");
  }
  auto users = models::GetAllUsers();
  if (!users) {
    LOG_ERRORF("获取用户列表鉴权失败, err: %v\n", users.error());
    return Fail(400, "加载信息失败!");
  }
  return Ok(*users);
}

}  // namespace controllers
