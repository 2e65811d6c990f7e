#include "config/config.h"

#include <cctype>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "logging/log.h"

namespace config {
namespace {

// Written once during start-up, before any other thread exists.
Config gConfig;
ExhibitionConfig gExhibitionConfig;

template <class T>
base::Expected<T> decode(std::string_view text) {
  T value{};
  auto doc = base::json::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (auto r = base::json::Decode(*doc, value); !r) return std::unexpected(r.error());
  return value;
}

template <class T>
T loadFile(std::string_view path, base::Expected<T> (*decodeFn)(std::string_view)) {
  auto text = base::ReadFile(std::string(path));
  if (!text) logging::PlainFatal(logging::Sprintf("加载配置文件失败: %v", text.error()));
  auto value = decodeFn(*text);
  if (!value) logging::PlainFatal(logging::Sprintf("解析配置文件失败: %v", value.error()));
  return std::move(*value);
}

bool hostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Settings that must hold origins are checked where the file is read: a bad one stops the
// start with the setting and the value named.
base::Expected<void> checkOrigins(Config& c) {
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
  if (!c.Others.PublicBaseUrl.empty()) {
    auto o = NormalizeOrigin(c.Others.PublicBaseUrl);
    if (!o) return base::Fail("others.public_base_url: " + o.error().message);
    c.Others.PublicBaseUrl = std::move(*o);
  }
  return {};
}

}  // namespace

base::Expected<std::string> NormalizeOrigin(std::string_view text) {
  auto bad = [&] {
    return base::Fail("\"" + std::string(text) + "\" is not an origin (scheme://host[:port], http or https)");
  };
  std::string s(text);
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s.ends_with('/')) s.pop_back();
  std::string_view rest = s;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  else if (rest.starts_with("http://")) rest.remove_prefix(7);
  else return bad();
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return bad();
    for (char ch : rest.substr(1, close - 1))
      if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == ':' || ch == '.')) return bad();
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad();
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return bad();
    for (char ch : host)
      if (!hostChar(ch)) return bad();
  }
  if (host.empty() || (port.empty() && rest.ends_with(':'))) return bad();
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return bad();
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return bad();
  }
  return s;
}

const Config& Conf() { return gConfig; }
const ExhibitionConfig& ExhibitionConf() { return gExhibitionConfig; }

void Install(Config c, ExhibitionConfig e) {
  gConfig = std::move(c);
  gExhibitionConfig = std::move(e);
}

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
  auto it = conf.Styles.find(std::to_string(style));
  if (it == conf.Styles.end()) return 0;
  for (const RoomInfo& room : it->second) {
    if (room.Index == roomIndex) return room.NumberOfPosition;
  }
  return 0;
}

}  // namespace config
