#include "controllers/setup.h"

#include <utility>

namespace controllers {
namespace {

Settings gSettings;

}  // namespace

void Setup(Settings settings) { gSettings = std::move(settings); }

const Settings& Configured() { return gSettings; }

}  // namespace controllers
