#pragma once
// Settings read once at start from ./config/config.json and
// ./config/exhibition_config.json; read-only afterwards.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "cache/settings.h"
#include "database/settings.h"
#include "mail/settings.h"
#include "objectstore/settings.h"

namespace config {

using base::Field;

struct AppConfig {
  std::string AppName, Issuer, HttpPort, NetType, Mode;
  // The address the listener binds; empty listens on every address, IPv6 too.
  std::string ListenAddress;
  // Listener bounds; absent or 0 takes the listener's default (see README, Configuration).
  int64_t HandshakeTimeout = 0, HeaderTimeout = 0, BodyTimeout = 0, IdleTimeout = 0, WriteTimeout = 0,
          Http2IdleTimeout = 0;  // milliseconds
  int64_t MaxHeaderBytes = 0, MaxHeaderFields = 0, MaxConnections = 0, MaxConnectionsPerClient = 0;
  int64_t Workers = 0, MaxQueuedRequests = 0;
  // Addresses of the front proxies whose X-Real-Ip / X-Forwarded-For are believed.
  std::vector<std::string> TrustedProxies;
  int64_t StopTimeout = 0;  // milliseconds a graceful stop waits for the requests in flight
  // Origins (scheme://host[:port]) whose pages may frame the visitor pages, besides this site.
  std::vector<std::string> FrameAncestors;
  // OpenSSL cipher list for TLS 1.2; empty takes the listener's forward-secret AEAD profile.
  std::string TlsCiphers;
  // Origins besides the venue's own (and others.public_base_url) whose pages may send the
  // console's writes.
  std::vector<std::string> AllowedOrigins;
  // Strict-Transport-Security also covers subdomains; the session cookie is always Secure.
  bool HstsIncludeSubdomains = false, SecureCookie = false;
  // Seconds that browsers and the edge may keep the answers every visitor sees alike (absent
  // or 0: 5; negative: not cacheable).
  int64_t PublicMaxAge = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"appname", &AppConfig::AppName},
                      Field{"issuer", &AppConfig::Issuer},
                      Field{"httpport", &AppConfig::HttpPort},
                      Field{"listen_address", &AppConfig::ListenAddress},
                      Field{"net", &AppConfig::NetType},
                      Field{"mode", &AppConfig::Mode},
                      Field{"handshake_timeout", &AppConfig::HandshakeTimeout},
                      Field{"header_timeout", &AppConfig::HeaderTimeout},
                      Field{"body_timeout", &AppConfig::BodyTimeout},
                      Field{"idle_timeout", &AppConfig::IdleTimeout},
                      Field{"write_timeout", &AppConfig::WriteTimeout},
                      Field{"http2_idle_timeout", &AppConfig::Http2IdleTimeout},
                      Field{"max_header_bytes", &AppConfig::MaxHeaderBytes},
                      Field{"max_header_fields", &AppConfig::MaxHeaderFields},
                      Field{"max_connections", &AppConfig::MaxConnections},
                      Field{"max_connections_per_client", &AppConfig::MaxConnectionsPerClient},
                      Field{"workers", &AppConfig::Workers},
                      Field{"max_queued_requests", &AppConfig::MaxQueuedRequests},
                      Field{"trusted_proxies", &AppConfig::TrustedProxies},
                      Field{"stop_timeout", &AppConfig::StopTimeout},
                      Field{"frame_ancestors", &AppConfig::FrameAncestors},
                      Field{"tls_ciphers", &AppConfig::TlsCiphers},
                      Field{"allowed_origins", &AppConfig::AllowedOrigins},
                      Field{"hsts_include_subdomains", &AppConfig::HstsIncludeSubdomains},
                      Field{"secure_cookie", &AppConfig::SecureCookie},
                      Field{"public_max_age", &AppConfig::PublicMaxAge}};
  }
};

struct CertificateConfig {
  std::string ServerCrt, ServerPrivateKey, PasswordPrivateKey, JwtPrivatekey;
  static constexpr auto Fields() {
    return std::tuple{Field{"server_crt", &CertificateConfig::ServerCrt},
                      Field{"server_private_key", &CertificateConfig::ServerPrivateKey},
                      Field{"pwd_private_key", &CertificateConfig::PasswordPrivateKey},
                      Field{"jwt_private_key", &CertificateConfig::JwtPrivatekey}};
  }
};

struct LogConfig {
  std::string Level;
  static constexpr auto Fields() { return std::tuple{Field{"level", &LogConfig::Level}}; }
};

struct RoleConfig {
  std::vector<std::string> Administrators, Publishers;
  static constexpr auto Fields() {
    return std::tuple{Field{"administrators", &RoleConfig::Administrators},
                      Field{"publishers", &RoleConfig::Publishers}};
  }
};

struct OthersConfig {
  std::string LoginUrl;
  // The site's public address (scheme://host[:port]) that absolute links in pages are built
  // on; empty: pages carry relative links and leave out what must be absolute.
  std::string PublicBaseUrl;
  static constexpr auto Fields() {
    return std::tuple{Field{"manage_login_url", &OthersConfig::LoginUrl},
                      Field{"public_base_url", &OthersConfig::PublicBaseUrl}};
  }
};

struct Config {
  AppConfig App;
  database::Settings Mysql;
  cache::Settings Redis;
  CertificateConfig Certificate;
  LogConfig Log;
  RoleConfig Role;
  mail::Settings Smtp;
  objectstore::Settings AliyunOss;
  OthersConfig Others;
  static constexpr auto Fields() {
    return std::tuple{Field{"app", &Config::App},      Field{"mysql", &Config::Mysql},
                      Field{"redis", &Config::Redis},  Field{"certificate", &Config::Certificate},
                      Field{"log", &Config::Log},      Field{"role", &Config::Role},
                      Field{"smtp", &Config::Smtp},    Field{"aliyun_oss", &Config::AliyunOss},
                      Field{"others", &Config::Others}};
  }
};

struct RoomInfo {
  int64_t Index = 0;
  int64_t NumberOfPosition = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"index", &RoomInfo::Index}, Field{"number_of_position", &RoomInfo::NumberOfPosition}};
  }
};

struct ExhibitionConfig {
  std::map<std::string, std::vector<RoomInfo>> Styles;
  int64_t PreviewPageSize = 0;
  int64_t PageSize = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"styles", &ExhibitionConfig::Styles},
                      Field{"preview_page_size", &ExhibitionConfig::PreviewPageSize},
                      Field{"page_size", &ExhibitionConfig::PageSize}};
  }
};

inline constexpr std::string_view kConfigPath = "./config/config.json";
inline constexpr std::string_view kExhibitionConfigPath = "./config/exhibition_config.json";

// The process-wide settings; filled by Load at start, read-only afterwards.
const Config& Conf();
const ExhibitionConfig& ExhibitionConf();
// Replaces both (start-up and tests).
void Install(Config c, ExhibitionConfig e);

// Start-up step 1: reads and decodes both files; on failure writes the plain
// "加载配置文件失败: %v" or "解析配置文件失败: %v" line and ends the process with status 1.
void Load();

// The two failures of Load, as values. A frame origin or public base address that is not
// scheme://host[:port] (http or https) is a decoding failure naming the setting.
base::Expected<Config> DecodeConfig(std::string_view text);
base::Expected<ExhibitionConfig> DecodeExhibitionConfig(std::string_view text);

// `text` as a lower-case origin "scheme://host[:port]" (http or https; a trailing "/" is
// dropped), or an error saying why it is not one.
base::Expected<std::string> NormalizeOrigin(std::string_view text);

// Whether the listener is reachable from this machine only (a loopback listen address).
bool ListensOnLoopbackOnly(const AppConfig& app);

// The settings (by name, never by value) that look like a development or example
// configuration: a run mode other than release, the local object store or a plain-http
// endpoint, the shipped placeholder secrets, the local store's key, administrators at
// local or reserved example domains, public addresses on this machine. Empty when none does.
std::vector<std::string_view> DevelopmentSettings(const Config& c);

// Positions of room `roomIndex` in venue style `style`; 0 when not configured.
int64_t NumberOfPosition(const ExhibitionConfig& conf, int64_t style, int64_t roomIndex);

}  // namespace config
