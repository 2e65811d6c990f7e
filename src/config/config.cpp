#include "config/config.h"

#include <memory>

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

}  // namespace

const Config& Conf() { return gConfig; }
const ExhibitionConfig& ExhibitionConf() { return gExhibitionConfig; }

void Install(Config c, ExhibitionConfig e) {
  gConfig = std::move(c);
  gExhibitionConfig = std::move(e);
}

base::Expected<Config> DecodeConfig(std::string_view text) { return decode<Config>(text); }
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
