#include "routers/router.h"

#include <unordered_map>
#include <vector>

#include "controllers/auth.h"
#include "controllers/exhibit.h"
#include "controllers/exhibition.h"
#include "controllers/manage.h"
#include "controllers/manage_exhibitions.h"
#include "controllers/manage_exhibits.h"
#include "controllers/manage_users.h"
#include "controllers/settings.h"
#include "controllers/tourist.h"
#include "controllers/user.h"
#include "http/file_server.h"

namespace routers {
namespace {

struct Prefix {
  std::string prefix;
  std::string dir;
};

// Filled during start-up, before the listener exists; read-only afterwards.
std::unordered_map<std::string, http::RouteHandler> gRoutes;
std::vector<Prefix> gPrefixes;

}  // namespace

void addRouter(std::string path, http::RouteHandler handler) { gRoutes[std::move(path)] = std::move(handler); }

void addPrefix(std::string prefix, std::string dir) { gPrefixes.push_back({std::move(prefix), std::move(dir)}); }

void InitRouter() {
  addPrefix("/view/css/", "view/css");
  addPrefix("/view/html/", "view/html");
  addPrefix("/view/js/", "view/js");
  addPrefix("/view/images/", "view/images");
  addPrefix("/resources/", "resources");

  addRouter("/", controllers::Home);
  addRouter("/test", controllers::ModelTest);
  addRouter("/exhibitions", controllers::Exhibitions);
  addRouter("/exhibitions/more", controllers::MoreExhibitions);
  addRouter("/exhibition", controllers::GotoExhibition);
  addRouter("/exhibition/detail", controllers::ExhibitionDetail);
  addRouter("/exhibition/like", controllers::ExhibitionLike);
  addRouter("/exhibition/send_flower", controllers::ExhibitionSendFlower);
  addRouter("/exhibition/give_applause", controllers::ExhibitionGiveApplause);
  addRouter("/exhibit/detail", controllers::GetExhibitDetail);
  addRouter("/exhibit/like", controllers::ExhibitLike);
  addRouter("/exhibit/send_flower", controllers::ExhibitSendFlower);
  addRouter("/exhibit/give_applause", controllers::ExhibitGiveApplause);
  addRouter("/exhibit/offer", controllers::ExhibitOffer);
  addRouter("/auth/sts", controllers::AliyunSts);
  addRouter("/user/login", controllers::Login);
  addRouter("/user/logout", controllers::Logout);
  addRouter("/user/get_verification_code", controllers::GetVerificationCode);
  addRouter("/manage/dashboard", controllers::Dashboard);
  addRouter("/manage/dashboard/exhibitions", controllers::DashboardExhibitions);
  addRouter("/manage/manage_exhibitions", controllers::ManageExhibitions);
  addRouter("/manage/get_exhibitions", controllers::GetExhibitions);
  addRouter("/manage/get_publisher_exhibitions", controllers::GetPublisherExhibitions);
  addRouter("/manage/dashboard/users", controllers::DashboardUsers);
  addRouter("/manage/manage_users", controllers::ManageUsers);
  addRouter("/manage/get_users", controllers::GetUsers);
  addRouter("/manage/dashboard/settings", controllers::DashboardSettings);
  addRouter("/manage/settings", controllers::Settings);
  addRouter("/manage_exhibitions/create", controllers::CreateExhibition);
  addRouter("/manage_exhibitions/edit", controllers::EditExhibition);
  addRouter("/manage_exhibitions/update", controllers::UpdateExhibition);
  addRouter("/manage_exhibitions/delete", controllers::DeleteExhibition);
  for (auto& [path, handler] : controllers::SwitchRoutes()) addRouter(path, std::move(handler));
  addRouter("/manage_exhibitions/edit_venue", controllers::EditVenue);
  addRouter("/manage_exhibitions/visit_statistics", controllers::GetVisitStatistics);
  addRouter("/manage_exhibitions/exhibits_with_orders", controllers::GetExhibitsWithOrders);
  addRouter("/manage_exhibitions/orders", controllers::GetOrders);
  addRouter("/manage_exhibits/edit", controllers::EditExhibit);
  addRouter("/manage_exhibits/update", controllers::UpdateExhibit);
  addRouter("/manage_exhibits/delete", controllers::DeleteExhibit);
  addRouter("/manage_users/add", controllers::AddUser);
  addRouter("/manage_users/delete", controllers::DeleteUser);
  addRouter("/settings/update", controllers::UpdateUser);
}

void Serve(http::Request& request, http::ResponseWriter& writer) {
  const std::string& path = request.path;
  if (path.empty() || path[0] != '/') {
    writer.Header().Set("Connection", "close");
    writer.WriteHeader(400);
    return;
  }
  std::string clean = http::CleanPath(path);
  if (clean != path) {
    http::LocalRedirect(request, writer, clean, 301);
    return;
  }
  if (auto it = gRoutes.find(path); it != gRoutes.end()) {
    http::ServeRoute(it->first, it->second, request, writer);
    return;
  }
  for (const Prefix& p : gPrefixes) {
    if (path.starts_with(p.prefix)) {
      http::ServeFile(p.dir, std::string_view(path).substr(p.prefix.size()), path, request, writer);
      return;
    }
    if (path.size() + 1 == p.prefix.size() && p.prefix.starts_with(path)) {
      http::LocalRedirect(request, writer, p.prefix, 301);
      return;
    }
  }
  if (auto it = gRoutes.find("/"); it != gRoutes.end()) http::ServeRoute(it->first, it->second, request, writer);
}

bool AnswersAtOnce(const http::Request& request) {
  const std::string& path = request.path;
  if (path.empty() || path[0] != '/') return true;
  if (http::CleanPath(path) != path) return true;
  if (gRoutes.contains(path)) return false;
  for (const Prefix& p : gPrefixes) {
    if (path.starts_with(p.prefix)) return true;
    if (path.size() + 1 == p.prefix.size() && p.prefix.starts_with(path)) return true;
  }
  return false;
}

}  // namespace routers
