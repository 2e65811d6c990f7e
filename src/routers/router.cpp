/*
 * Maps each request path to one way of answering it and dispatches the request that way. Start-up
 * fills three tables once: exact synchronous routes, exact routes that run on the connection's
 * event loop, and directory prefixes for static files. resolve classifies a path against those
 * tables in a fixed order. Serve, OnLoop, ServeOnLoop and AnswersAtOnce all rely on that order, so
 * the listener's choice of where to run a request agrees with how it is finally answered.
 */
#include "routers/router.h"

#include <unordered_map>
#include <vector>

#include "base/loop.h"
#include "controllers/auth.h"
#include "controllers/engagement.h"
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
#include "routers/route.h"

namespace routers {
namespace {

// One static mount: a URL prefix ending in "/" and the directory, relative to the working
// directory, whose files it exposes.
struct Prefix {
  std::string prefix;
  std::string dir;
};

// Filled during start-up, before the listener exists; read-only afterwards.
std::unordered_map<std::string, http::RouteHandler> gRoutes;
// Exact paths whose handlers are coroutines run on the connection's loop. resolve consults this
// map only after gRoutes, so a path registered in both is served synchronously.
std::unordered_map<std::string, http::AsyncRouteHandler> gLoopRoutes;
// Written once at start-up, before any request.
std::string gHsts = "max-age=31536000";
// Scanned in insertion order and the first match wins. resolve hands out pointers into this
// vector, so it must not grow once requests are being served, since a push_back that reallocates
// would leave them dangling.
std::vector<Prefix> gPrefixes;

// How the failed decoding of a query or a body is logged: the decoder's error follows the
// text, or fills its verb.
constexpr const char* kBadQuery = "解析数据失败: ";
constexpr const char* kBadQueryF = "解析数据失败, err: %v\n";
constexpr const char* kBadBody = "解析数据失败: ";

}  // namespace

// Registering the same path twice keeps only the later handler. Map nodes stay put on rehash, so
// the element pointers resolve returns stay valid while later routes are added.
void addRouter(std::string path, http::RouteHandler handler) { gRoutes[std::move(path)] = std::move(handler); }
void addRouter(std::string path, http::AsyncRouteHandler handler) { gLoopRoutes[std::move(path)] = std::move(handler); }

// The trailing "/" of `prefix` is what lets resolve redirect the bare directory path, e.g.
// "/resources" to "/resources/".
void addPrefix(std::string prefix, std::string dir) { gPrefixes.push_back({std::move(prefix), std::move(dir)}); }

// Must be called before any request, since Serve and ServeOnLoop read gHsts without
// synchronisation.
void SetStrictTransportSecurity(bool includeSubdomains) {
  gHsts = includeSubdomains ? "max-age=31536000; includeSubDomains" : "max-age=31536000";
}

// Must run once, before the listener starts, because the tables it fills are read without locks
// afterwards.
void InitRouter() {
  using namespace controllers;
  addPrefix("/view/css/", "view/css");
  addPrefix("/view/html/", "view/html");
  addPrefix("/view/js/", "view/js");
  addPrefix("/view/images/", "view/images");
  addPrefix("/resources/", "resources");

  // Visitors.
  addRouter("/", Route(Public{}, Home));
  addRouter("/test", Route(Public{}, ModelTest));
  // These routes decode their input from the query string, while the ones built with Body decode
  // it from the request body.
  addRouter("/exhibitions", Route(Public{}, Query<ExhibitionsRequest>(kBadQuery, 400, "参数错误!"), Exhibitions));
  addRouter("/exhibitions/more",
            Route(Public{}, Query<MoreExhibitionsRequest>(kBadQuery, 400, "参数错误!"), MoreExhibitions));
  addRouter("/exhibition",
            Route(Public{}, Query<GotoExhibitionRequest>(kBadQueryF, 400, "进入展览失败!"), GotoExhibition));
  addRouter("/exhibition/detail",
            Route(Public{}, Query<ExhibitionDetailRequest>(kBadQuery, 400, "参数错误!"), ExhibitionDetail));
  addRouter("/exhibition/like", Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "展览点赞失败!"), ExhibitionLike));
  addRouter("/exhibition/send_flower",
            Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "展览送花失败!"), ExhibitionSendFlower));
  addRouter("/exhibition/give_applause",
            Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "展览鼓掌失败!"), ExhibitionGiveApplause));
  addRouter("/exhibit/detail", Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "获取展品失败!"), GetExhibitDetail));
  addRouter("/exhibit/like", Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "点赞失败!"), ExhibitLike));
  addRouter("/exhibit/send_flower", Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "参数错误!"), ExhibitSendFlower));
  addRouter("/exhibit/give_applause",
            Route(Public{}, Query<IdRequest>(kBadQueryF, 400, "鼓掌失败!"), ExhibitGiveApplause));
  addRouter("/exhibit/offer", Route(Public{}, Body<ExhibitOfferRequest>(kBadBody, 400, "出价失败!"), ExhibitOffer));
  // The pages' engagement reports: the handler reads the body itself, after checking its
  // size and the client's rate, so that an oversized or too frequent report costs no decoding.
  addRouter("/exhibit/engagement", Route(Public{}, RecordEngagement));

  // Signing in and out.
  addRouter("/auth/sts", Route(SignedIn{"获取sts令牌失败"}, AliyunSts));
  addRouter("/user/login", Route(Public{}, Login));
  addRouter("/user/logout", Route(Public{}, Logout));
  addRouter("/user/get_verification_code",
            Route(Public{}, Body<EmailInfo>(kBadBody, 403, "获取验证码失败!"), GetVerificationCode));

  // The console's pages and lists.
  constexpr const char* kDashboard = "加载Dashboard页面鉴权失败";
  // The four dashboard routes share one log text, so their refusals cannot be told apart in the
  // log.
  addRouter("/manage/dashboard", Route(SignedIn{kDashboard}, Dashboard));
  addRouter("/manage/dashboard/exhibitions", Route(SignedIn{kDashboard}, DashboardExhibitions));
  addRouter("/manage/dashboard/users", Route(SignedIn{kDashboard}, DashboardUsers));
  addRouter("/manage/dashboard/settings", Route(SignedIn{kDashboard}, DashboardSettings));
  constexpr const char* kManagePage = "加载manage_users页面鉴权失败";
  // These two pages differ only in the role they require: AnyRole here, Administrator for the
  // user-management page.
  addRouter("/manage/manage_exhibitions", Route(Role{AnyRole, kManagePage, 404, "页面不存在!"}, ManageExhibitions));
  addRouter("/manage/manage_users", Route(Role{Administrator, kManagePage, 404, "页面不存在!"}, ManageUsers));
  addRouter("/manage/settings", Route(SignedIn{"加载Settings页面鉴权失败"}, Settings));
  constexpr const char* kListExhibitions = "获取展览信息鉴权失败";
  addRouter("/manage/get_exhibitions", Route(Role{AnyRole, kListExhibitions, 404, "加载信息失败!"}, GetExhibitions));
  addRouter("/manage/get_publisher_exhibitions",
            Route(Role{AnyRole, kListExhibitions, 404, "加载信息失败!"},
                  Body<GetPublisherExhibitionsRequest>(kBadBody, 403, "获取展览列表失败!"), GetPublisherExhibitions));
  addRouter("/manage/get_users", Route(Role{AnyRole, "获取用户列表鉴权失败", 404, "加载信息失败!"}, GetUsers));
  addRouter("/manage/me", Route(Role{AnyRole, "获取当前用户信息鉴权失败", 404, "加载信息失败!"}, GetMe));

  // Exhibitions.
  addRouter("/manage_exhibitions/create",
            Route(SignedIn{"创建展览鉴权失败"},
                  Body<std::optional<CreateExhibitionRequest>>("解析创建展览数据失败: %s\n", 403, "创建展览失败!",
                                                               SaneCover, "封面地址不合法"),
                  CreateExhibition));
  addRouter("/manage_exhibitions/edit", Route(Owner{.refusedLog = "创建展览鉴权失败",
                                                    .ownerLog = "此用户(%v)无权限编辑展览\n",
                                                    .message = "编辑展览失败!",
                                                    .lookupMessage = "获取展览详情失败!"},
                                              Body<IdRequest>(kBadBody, 403, "获取展览详情失败!"), EditExhibition));
  addRouter("/manage_exhibitions/update",
            Route(Owner{.refusedLog = "更新展览鉴权失败",
                        .ownerLog = "此用户(%v)无权限更新展览\n",
                        .message = "更新展览失败!",
                        .lookupMessage = "更新展览失败!"},
                  Body<UpdateExhibitionRequest>(kBadBody, 403, "更新展览失败!"), UpdateExhibition));
  addRouter("/manage_exhibitions/delete", Route(Owner{.refusedLog = "更新展览鉴权失败",
                                                      .ownerLog = "此用户(%v)无权限删除展览\n",
                                                      .message = "删除展览失败!",
                                                      .lookupMessage = "删除展览失败!"},
                                                Body<IdRequest>(kBadBody, 403, "删除展览失败!"), DeleteExhibition));
  // Each entry from Switches() becomes its own route, checked for ownership and decoded as a
  // VenueUseRequest. The entry's message serves as both the refusal and the lookup message. The
  // lambda passes the entry and the decoded request on to RunSwitch.
  for (const Switch& s : Switches()) {
    addRouter(s.path, Route(Owner{.refusedLog = s.accessLog,
                                  .ownerLog = s.refusalLog,
                                  .message = s.message,
                                  .lookupMessage = s.message},
                            Body<VenueUseRequest>(kBadBody, 403, s.message),
                            [&s](const VenueUseRequest& req, models::Exhibition& e) { return RunSwitch(s, req, e); }));
  }
  addRouter("/manage_exhibitions/edit_venue", Route(Owner{.refusedLog = "编辑展厅鉴权失败",
                                                          .ownerLog = "此用户(%v)无权限编辑展厅’\n",
                                                          .message = "编辑展厅失败!",
                                                          .lookupMessage = "编辑展厅失败!"},
                                                    Body<EditVenueRequest>(kBadBody, 403, "编辑展厅失败!"), EditVenue));
  constexpr const char* kVisits = "获取访问信息鉴权失败";
  addRouter("/manage_exhibitions/visit_statistics",
            Route(Reader{kVisits, "获取展览访问信息失败!"}, Body<IdRequest>(kBadBody, 403, "获取展览访问信息失败!"),
                  GetVisitStatistics));
  addRouter("/manage_exhibitions/exhibits_with_orders",
            Route(Reader{kVisits, "获取具有订单的展品信息失败!"},
                  Body<IdRequest>(kBadBody, 403, "获取具有订单的展品信息失败!"), GetExhibitsWithOrders));
  // Defined once as a constant but used only by the JSON view below; the CSV export builds its own
  // Owner with export-specific texts.
  constexpr Owner kWorks{.refusedLog = "获取作品关注度鉴权失败",
                         .ownerLog = "此用户(%v)无权限查看作品关注度\n",
                         .message = "获取作品关注度失败!",
                         .lookupMessage = "获取作品关注度失败!"};
  addRouter("/manage_exhibitions/exhibit_engagement",
            Route(kWorks,
                  Body<EngagementRangeRequest>(kBadBody, 400, "获取作品关注度失败!", SaneRange, "日期范围不合法"),
                  GetExhibitEngagement));
  // Takes the same EngagementRangeRequest and SaneRange check as the JSON route above, but from
  // the query string, so the export can be reached by a plain link.
  addRouter("/manage_exhibitions/exhibit_engagement/csv",
            Route(Owner{.refusedLog = "获取作品关注度鉴权失败",
                        .ownerLog = "此用户(%v)无权限导出作品关注度\n",
                        .message = "导出作品关注度失败!",
                        .lookupMessage = "导出作品关注度失败!"},
                  Query<EngagementRangeRequest>(kBadQuery, 400, "导出作品关注度失败!", SaneRange, "日期范围不合法"),
                  ExportExhibitEngagement));
  addRouter("/manage_exhibitions/orders", Route(ExhibitOwner{.refusedLog = kVisits,
                                                             .ownerLog = "此用户(%v)无权限获取展品订单\n",
                                                             .message = "获取展品订单失败!",
                                                             .idLog = "exhibitId: "},
                                                Body<IdRequest>(kBadBody, 403, "获取展品订单失败!"), GetOrders));

  // Exhibits.
  addRouter("/manage_exhibits/edit",
            Route(SignedIn{"编辑展位鉴权失败"}, Body<IdRequest>(kBadBody, 403, "编辑展位失败!"), EditExhibit));
  addRouter("/manage_exhibits/update",
            Route(Owner{.refusedLog = "编辑展位鉴权失败",
                        .ownerLog = "此用户(%v)无权限更新展位\n",
                        .message = "更新展位失败!",
                        .lookupMessage = "更新展位失败!"},
                  Body<UpdateExhibitRequest>(kBadBody, 403, "编辑展位失败!", SaneExhibit, "展位数据不合法"),
                  UpdateExhibit));
  addRouter("/manage_exhibits/delete", Route(ExhibitOwner{.refusedLog = "删除展品鉴权失败",
                                                          .ownerLog = "此用户(%v)无权限删除展品\n",
                                                          .message = "删除展品失败!",
                                                          .exhibitLog = "数据库未查找到要删除展品失败: "},
                                             Body<IdRequest>(kBadBody, 403, "删除展品失败!"), DeleteExhibit));

  // Users.
  addRouter("/manage_users/add",
            Route(Role{Administrator, "添加用户鉴权失败"}, Body<AddUserInfo>(kBadBody, 403, "添加用户失败!"), AddUser));
  addRouter("/manage_users/delete", Route(Role{Administrator, "删除用户鉴权失败"},
                                          Body<DeleteUserInfo>(kBadBody, 403, "删除用户失败!"), DeleteUser));
  addRouter("/settings/update",
            Route(SignedIn{"更新用户信息鉴权失败"},
                  Body<SettingsInfo>("解析设置用户信息失败: %s\n", 403, "更新用户信息失败!"), UpdateUser));
}

namespace {

// Where a path leads; Serve, OnLoop and AnswersAtOnce all read the one resolution.
struct Resolved {
  // Records the outcome of a single resolve call. Only the fields that belong to `kind` are set;
  // the comments beside each field name their kinds.
  enum Kind { BadPath, Unclean, Route, LoopRoute, File, PrefixRedirect, CatchAll } kind;
  std::string clean;                          // Unclean: where to
  const http::RouteHandler* route = nullptr;  // Route (also CatchAll, when "/" is registered)
  const std::string* routePath = nullptr;
  const http::AsyncRouteHandler* loopRoute = nullptr;
  const Prefix* prefix = nullptr;  // File, PrefixRedirect
};

// Checks run in a fixed order: malformed path, unclean path, exact sync route, exact loop route,
// prefixes, then the "/" fallback. For example, "/view/css/a.css" is a File with the remainder
// "a.css", and "/view/css" (9 characters against the 10 of "/view/css/") is a PrefixRedirect.
Resolved resolve(const std::string& path) {
  if (path.empty() || path[0] != '/') return {Resolved::BadPath};
  // Any path that CleanPath rewrites is redirected before the tables are consulted, so handlers
  // and files only ever see the cleaned form.
  if (std::string clean = http::CleanPath(path); clean != path) return {Resolved::Unclean, std::move(clean)};
  if (auto it = gRoutes.find(path); it != gRoutes.end())
    return {.kind = Resolved::Route, .route = &it->second, .routePath = &it->first};
  if (auto it = gLoopRoutes.find(path); it != gLoopRoutes.end())
    return {.kind = Resolved::LoopRoute, .routePath = &it->first, .loopRoute = &it->second};
  for (const Prefix& p : gPrefixes) {
    if (path.starts_with(p.prefix)) return {.kind = Resolved::File, .prefix = &p};
    // Matches exactly the prefix minus its final "/". A longer near-miss such as "/view/cssx"
    // falls through to the catch-all.
    if (path.size() + 1 == p.prefix.size() && p.prefix.starts_with(path))
      return {.kind = Resolved::PrefixRedirect, .prefix = &p};
  }
  // Every other path gets what "/" answers, on the loop when "/" is served there.
  if (auto it = gLoopRoutes.find("/"); it != gLoopRoutes.end())
    return {.kind = Resolved::LoopRoute, .routePath = &it->first, .loopRoute = &it->second};
  if (auto it = gRoutes.find("/"); it != gRoutes.end())
    return {.kind = Resolved::CatchAll, .route = &it->second, .routePath = &it->first};
  // Neither table has "/", so the result carries no handler and Serve answers nothing itself.
  return {Resolved::CatchAll};
}

}  // namespace

void Serve(http::Request& request, http::ResponseWriter& writer) {
  // A browser that once reached the venue over HTTPS keeps to it for a year.
  if (auth::SecureRequest(request)) writer.Header().Set("Strict-Transport-Security", gHsts);
  const std::string& path = request.path;
  Resolved to = resolve(path);
  switch (to.kind) {
    case Resolved::BadPath:
      // A path not starting with "/" ends the connection after the 400 rather than reading further
      // requests on it.
      writer.Header().Set("Connection", "close");
      writer.WriteHeader(400);
      return;
    case Resolved::Unclean: http::LocalRedirect(request, writer, to.clean, 301); return;
    case Resolved::Route:
    case Resolved::CatchAll:
      // The route pointer is null only for a CatchAll with no "/" registered, and then no handler
      // runs.
      if (to.route) http::ServeRoute(*to.routePath, *to.route, request, writer);
      return;
    case Resolved::LoopRoute:
      // Reached only by callers other than the listener, which sends these to ServeOnLoop.
      base::Wait(http::ServeRouteAsync(*to.routePath, *to.loopRoute, request, writer));
      return;
    case Resolved::File:
      // The file name passed on is the path minus the prefix, e.g. "/resources/img/a.png" under
      // "/resources/" gives "img/a.png".
      http::ServeFile(to.prefix->dir, std::string_view(path).substr(to.prefix->prefix.size()), path, request, writer);
      return;
    case Resolved::PrefixRedirect: http::LocalRedirect(request, writer, to.prefix->prefix, 301); return;
  }
}

// This is true for any unmatched path whenever "/" is a loop route, because resolve's fallback
// prefers the loop "/".
bool OnLoop(const http::Request& request) { return resolve(request.path).kind == Resolved::LoopRoute; }

// Precondition: OnLoop(request) returned true. Otherwise neither lookup may find anything, and
// `it` would be the end iterator when it is dereferenced.
boost::asio::awaitable<void> ServeOnLoop(http::Request& request, http::ResponseWriter& writer) {
  if (auth::SecureRequest(request)) writer.Header().Set("Strict-Transport-Security", gHsts);
  // The listener asked OnLoop first: a path of no route of the loop is one that "/" answers.
  auto it = gLoopRoutes.find(request.path);
  // An exact miss means the path reached OnLoop through the "/" fallback in resolve, so "/" is
  // known to be in this map.
  if (it == gLoopRoutes.end()) it = gLoopRoutes.find("/");
  co_await http::ServeRouteAsync(it->first, it->second, request, writer);
}

// Route, LoopRoute and CatchAll count as slow even when CatchAll carries no handler, so only the
// four kinds Serve answers without a handler return true.
bool AnswersAtOnce(const http::Request& request) {
  switch (resolve(request.path).kind) {
    case Resolved::BadPath:
    case Resolved::Unclean:
    case Resolved::File:
    case Resolved::PrefixRedirect: return true;
    default: return false;
  }
}

}  // namespace routers
