/*
 * Reads the two JSON settings files at start, decodes them into Config and ExhibitionConfig, and
 * keeps them in two file-level globals that Conf and ExhibitionConf hand out by reference. Load
 * reads each file and decodes it through DecodeConfig or DecodeExhibitionConfig, ending the
 * process on the first failure; then Install replaces both globals at once. DecodeConfig also
 * rewrites every origin setting into NormalizeOrigin's lower-case form. DevelopmentSettings and
 * NormalizeOrigin only inspect values, and NumberOfPosition looks up a room's position count in
 * the exhibition settings.
 */
#include "config/config.h"

#include <cctype>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/log.h"

namespace config {
namespace {

// Written once during start-up, before any other thread exists.
Config gConfig;
ExhibitionConfig gExhibitionConfig;

// Two steps, each of whose errors is passed on unchanged: text to a JSON document, then the
// document into a value-initialised T.
template <class T>
base::Expected<T> decode(std::string_view text) {
  T value{};
  auto doc = base::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto r = base::json::Decode(*doc, value); !r) return std::unexpected(r.error());
  return value;
}

// Ends the process through PlainFatal on a read or decode failure, so the value is moved out only
// when both steps succeeded.
template <class T>
T loadFile(std::string_view path, base::Expected<T> (*decodeFn)(std::string_view)) {
  auto text = base::ReadFile(std::string(path));
  if (!text) logging::PlainFatal(logging::Sprintf("加载配置文件失败: %v", text.error()));
  auto value = decodeFn(*text);
  if (!value) logging::PlainFatal(logging::Sprintf("解析配置文件失败: %v", value.error()));
  return std::move(*value);
}

// Only lower-case letters are accepted because NormalizeOrigin lower-cases the whole text before
// checking the host.
bool hostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Settings that must hold origins are checked where the file is read: a bad one stops the
// start with the setting and the value named.
base::Expected<void> checkOrigins(Config& c) {
  // Each entry is overwritten in place with its normalized form, so the stored origin is
  // lower-case and has no trailing slash.
  for (std::string& origin : c.App.FrameAncestors) {
    auto o = NormalizeOrigin(origin);
    if (!o) return base::Fail("app.frame_ancestors: " + o.error().message);
    origin = std::move(*o);
  }
  for (std::string& origin : c.App.AllowedOrigins) {
    auto o = NormalizeOrigin(origin);
    if (!o) return base::Fail("app.allowed_origins: " + o.error().message);
    origin = std::move(*o);
  }
  // An empty public base address stays allowed; a non-empty one must be a bare origin, so a path
  // after the host is refused.
  if (!c.Others.PublicBaseUrl.empty()) {
    auto o = NormalizeOrigin(c.Others.PublicBaseUrl);
    if (!o) return base::Fail("others.public_base_url: " + o.error().message);
    c.Others.PublicBaseUrl = std::move(*o);
  }
  return {};
}

// The host of "scheme://host[:port]/path", "host:port" or "host"; an IPv6 address keeps its
// brackets ("[::1]").
std::string_view hostOf(std::string_view address) {
  if (size_t scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  address = address.substr(0, address.find_first_of("/?#"));
  // "[::1]:80" gives "[::1]"; with no "]" the npos + 1 wraps to 0 and the host is empty.
  if (address.starts_with('[')) return address.substr(0, address.find(']') + 1);
  return address.substr(0, address.find(':'));
}

bool localEndpoint(std::string_view endpoint) {
  if (endpoint.empty()) return false;
  return base::EqualFold(endpoint.substr(0, 7), "http://") || base::IsLoopbackHost(hostOf(endpoint));
}

// The placeholder that config.example.json ships in every secret.
constexpr std::string_view kPlaceholderSecret = "change-me";
// Key ids that the local object store of scripts/services makes.
constexpr std::string_view kLocalStoreKeyPrefix = "LTAIlocal";

// Domains that never receive mail on the internet: mDNS names and the reserved examples.
bool localMailDomain(std::string_view address) {
  // Without an "@", rfind gives npos and npos + 1 is 0, so the whole text is taken as the domain;
  // one trailing root dot is dropped after lower-casing.
  std::string domain(address.substr(address.rfind('@') + 1));
  for (char& ch : domain) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (domain.ends_with('.')) domain.pop_back();
  // A suffix matches subdomains such as "mail.test", and suffix.substr(1) matches the bare name
  // "test" itself.
  for (std::string_view suffix : {".local", ".localhost", ".test", ".example", ".invalid"})
    if (domain.ends_with(suffix) || domain == suffix.substr(1)) return true;
  // The leading dot that is added means "myexample.com" does not match, while "mail.example.com"
  // does.
  for (std::string_view example : {"example.com", "example.net", "example.org"})
    if (domain == example || domain.ends_with("." + std::string(example))) return true;
  return false;
}

}  // namespace

bool ListensOnLoopbackOnly(const AppConfig& app) {
  // An empty listen address binds every address, so it never counts as loopback-only.
  return !app.ListenAddress.empty() && base::IsLoopbackHost(app.ListenAddress);
}

std::vector<std::string_view> DevelopmentSettings(const Config& c) {
  // Names appear in the fixed order of the checks below, each at most once.
  std::vector<std::string_view> names;
  auto flag = [&](bool looksLocal, std::string_view name) {
    if (looksLocal) names.push_back(name);
  };
  // The comparison ignores case, and an empty mode is flagged as well.
  flag(!base::EqualFold(c.App.Mode, "release"), "app.mode");
  flag(c.Mysql.Password == kPlaceholderSecret, "mysql.dbpwd");
  flag(c.Smtp.Password == kPlaceholderSecret, "smtp.password");
  flag(localEndpoint(c.AliyunOss.Endpoint), "aliyun_oss.endpoint");
  flag(localEndpoint(c.AliyunOss.StsEndpoint), "aliyun_oss.sts_endpoint");
  flag(c.AliyunOss.AccessKeyId == kPlaceholderSecret || c.AliyunOss.AccessKeyId.starts_with(kLocalStoreKeyPrefix),
       "aliyun_oss.access_key_id");
  flag(c.AliyunOss.AccessKeySecret == kPlaceholderSecret, "aliyun_oss.access_key_secret");
  bool localAdministrator = false;
  // A single administrator at a local or example domain flags the whole list.
  for (const std::string& address : c.Role.Administrators) localAdministrator |= localMailDomain(address);
  flag(localAdministrator, "role.administrators");
  flag(!c.Others.PublicBaseUrl.empty() && base::IsLoopbackHost(hostOf(c.Others.PublicBaseUrl)),
       "others.public_base_url");
  flag(!c.Others.LoginUrl.empty() && base::IsLoopbackHost(hostOf(c.Others.LoginUrl)), "others.manage_login_url");
  return names;
}

base::Expected<std::string> NormalizeOrigin(std::string_view text) {
  auto bad = [&] {
    return base::Fail("\"" + std::string(text) + "\" is not an origin (scheme://host[:port], http or https)");
  };
  std::string s(text);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only one trailing slash is dropped; any other path leaves a "/" in the host or port, which
  // fails the checks below.
  if (s.ends_with('/')) s.pop_back();
  std::string_view rest = s;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return bad();
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    // close == 1 is the empty "[]".
    if (close == std::string_view::npos || close == 1) return bad();
    for (char ch : rest.substr(1, close - 1))
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == ':' || ch == '.')) return bad();
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    // After "]" only a ":port" may follow.
    if (!rest.empty() && rest.front() != ':') return bad();
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    // No leading dot or hyphen and no trailing dot; every other character must pass hostChar.
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return bad();
    for (char ch : host)
      if (!hostChar(ch)) return bad();
  }
  if (host.empty() || (port.empty() && rest.ends_with(':'))) return bad();
  if (!port.empty()) {
    // At most five digits keeps stoi from overflowing; the value must then be 1 to 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad();
  }
  return s;
}

// The references stay valid for the whole process and show whatever Install stored last.
const Config& Conf() { return gConfig; }
const ExhibitionConfig& ExhibitionConf() { return gExhibitionConfig; }

void Install(Config c, ExhibitionConfig e) {
  gConfig = std::move(c);
  gExhibitionConfig = std::move(e);
}

// Only the main file gets origin checks; an origin error becomes a decoding failure that names the
// setting.
base::Expected<Config> DecodeConfig(std::string_view text) {
  auto c = decode<Config>(text);
  if (!c) return c;
  if (auto ok = checkOrigins(*c); !ok) return std::unexpected(ok.error());
  return c;
}
base::Expected<ExhibitionConfig> DecodeExhibitionConfig(std::string_view text) {
  return decode<ExhibitionConfig>(text);
}

void Load() {
  Config c = loadFile<Config>(kConfigPath, &DecodeConfig);
  ExhibitionConfig e = loadFile<ExhibitionConfig>(kExhibitionConfigPath, &DecodeExhibitionConfig);
  Install(std::move(c), std::move(e));
}

int64_t NumberOfPosition(const ExhibitionConfig& conf, int64_t style, int64_t roomIndex) {
  // Styles is keyed by the decimal text of the style, so style 2 looks up "2"; the first room with
  // a matching index wins, and a missing style or room gives 0.
  auto it = conf.Styles.find(std::to_string(style));
  if (it == conf.Styles.end()) return 0;
  for (const RoomInfo& room : it->second) {
    if (room.Index == roomIndex) return room.NumberOfPosition;
  }
  return 0;
}

}  // namespace config
