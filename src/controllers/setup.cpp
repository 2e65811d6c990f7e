#include "controllers/setup.h"

#include <utility>

#include "controllers/common.h"

namespace controllers {
namespace {

Settings gSettings;

}  // namespace

void Setup(Settings settings) { gSettings = std::move(settings); }

const Settings& Configured() { return gSettings; }

http::Answer Shared(const http::Request& request, http::Answer answer) {
  return std::move(answer).Shareable(request, gSettings.publicMaxAge);
}

}  // namespace controllers
