/*
 * Keeps the handlers' settings in one global, written once by Setup and read through Configured.
 * Shared marks an answer cacheable for publicMaxAge seconds.
 */
#include "controllers/setup.h"

#include <utility>

#include "controllers/common.h"

namespace controllers {
namespace {

HandlerSettings gSettings;

}  // namespace

void Setup(HandlerSettings settings) { gSettings = std::move(settings); }

const HandlerSettings& Configured() { return gSettings; }

http::Answer Shared(const http::Request& request, http::Answer answer) {
  return std::move(answer).Shareable(request, gSettings.publicMaxAge);
}

}  // namespace controllers
