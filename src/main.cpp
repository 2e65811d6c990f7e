// The composition root. Start-up runs in one fixed order, each step complete before the
// next, and hands every driver its own settings; a failing step ends the process with its
// own line on the console or in the log.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "auth/access.h"
#include "auth/client.h"
#include "auth/verification.h"
#include "cache/redis.h"
#include "config/config.h"
#include "controllers/setup.h"
#include "database/database.h"
#include "http/http.h"
#include "logging/log.h"
#include "mail/sender.h"
#include "models/schema.h"
#include "objectstore/aliyun.h"
#include "routers/router.h"
#include "server/server.h"

namespace {

// A development or example configuration is safe only where nobody else can reach it; the
// settings are named, never their values, which may be secrets.
void warnOfDevelopmentSettings(const config::Config& conf) {
  if (config::ListensOnLoopbackOnly(conf.App)) return;
  std::string names;
  for (std::string_view name : config::DevelopmentSettings(conf)) names.append(names.empty() ? "" : ", ").append(name);
  if (names.empty()) return;
  LOG_WARNING(
      "development settings on a listener reachable from other machines (app.listen_address is not a "
      "loopback address); change them before serving the public: " +
      names);
}

// Serves until the listener fails (logged at ERROR) or SIGTERM/SIGINT stops it after the
// requests in flight were answered; the caller then closes the pools.
void serve(const config::Config& conf) {
  // Any net other than exactly "http" or "https" would start no listener at all.
  const auto& app = conf.App;
  if (app.HttpPort.empty() || (app.NetType != "http" && app.NetType != "https"))
    LOG_FATAL("Read net config info failed.");
  server::ServerOptions options;
  options.host = app.ListenAddress.empty() ? "0.0.0.0" : app.ListenAddress;
  options.port = app.HttpPort;
  // Each bound keeps the listener's default unless configured above 0.
  auto millis = [](int64_t configured, std::chrono::milliseconds& into) {
    if (configured > 0) into = std::chrono::milliseconds(configured);
  };
  auto count = [](int64_t configured, size_t& into) {
    if (configured > 0) into = static_cast<size_t>(configured);
  };
  millis(app.HandshakeTimeout, options.handshakeTimeout);
  millis(app.HeaderTimeout, options.headerTimeout);
  millis(app.BodyTimeout, options.bodyTimeout);
  millis(app.IdleTimeout, options.idleTimeout);
  millis(app.WriteTimeout, options.writeTimeout);
  millis(app.Http2IdleTimeout, options.http2IdleTimeout);
  millis(app.StopTimeout, options.stopTimeout);
  count(app.MaxHeaderBytes, options.maxHeaderBytes);
  count(app.MaxHeaderFields, options.maxHeaderFields);
  count(app.MaxConnections, options.maxConnections);
  count(app.MaxConnectionsPerClient, options.maxConnectionsPerClient);
  if (app.MaxConnectionsPerClient < 0) options.maxConnectionsPerClient = 0;  // no per-address cap
  count(app.Workers, options.workers);
  count(app.MaxQueuedRequests, options.maxQueued);
  options.quick = &routers::AnswersAtOnce;
  options.onLoop = &routers::OnLoop;
  options.loopHandler = &routers::ServeOnLoop;
  auto ended = [](const char* listener, const std::string& why) {
    if (why == server::kStoppedBySignal)
      LOG_NOTICE(listener, "listener stopped:", why);
    else
      LOG_ERROR(listener, "listener stopped:", why);
  };
  if (app.NetType == "http") {
    ended("HTTP", server::Serve(options, &routers::Serve));
    return;
  }
  const auto& cert = conf.Certificate;
  if (cert.ServerCrt.empty() || cert.ServerPrivateKey.empty()) LOG_FATAL("Read certificate config info failed.");
  options.tls = true;
  options.certFile = cert.ServerCrt;
  options.keyFile = cert.ServerPrivateKey;
  options.tlsCiphers = app.TlsCiphers;
  ended("HTTPS", server::Serve(options, &routers::Serve));
}

}  // namespace

int main() {
  // Before any thread starts: only the listener's own watcher takes SIGTERM and SIGINT.
  server::BlockStopSignals();
  // A peer that vanished mid-write must cost an error code, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  config::Load();
  const config::Config& conf = config::Conf();
  logging::Init(conf.Log.Level);
  warnOfDevelopmentSettings(conf);
  cache::Setup(conf.Redis);
  database::Setup(conf.Mysql);
  models::MigrateTables();
  objectstore::SetupObjectStorage(conf.AliyunOss);
  http::SetMediaBucket(conf.AliyunOss.Endpoint, conf.AliyunOss.Bucket);
  http::SetFrameAncestors(conf.App.FrameAncestors);
  auth::SetTrustedProxies(conf.App.TrustedProxies);
  {
    std::vector<std::string> origins = conf.App.AllowedOrigins;
    if (!conf.Others.PublicBaseUrl.empty()) origins.push_back(conf.Others.PublicBaseUrl);
    auth::SetSiteOrigins(origins);
  }
  auth::SetSecureCookies(conf.App.SecureCookie);
  routers::SetStrictTransportSecurity(conf.App.HstsIncludeSubdomains);
  auth::SetupTokens({.issuer = conf.App.Issuer, .keyFile = conf.Certificate.JwtPrivatekey});
  mail::Setup(conf.Smtp, conf.Others.LoginUrl);
  controllers::Setup({.administrators = conf.Role.Administrators,
                      .exhibitions = config::ExhibitionConf(),
                      .publicBaseUrl = conf.Others.PublicBaseUrl,
                      .publicMaxAge = conf.App.PublicMaxAge != 0 ? conf.App.PublicMaxAge : 5});
  routers::InitRouter();

  auto ns = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  std::srand(static_cast<unsigned>(ns));
  serve(conf);
  cache::Close();
  database::Close();
  return 0;
}
