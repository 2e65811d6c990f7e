#pragma once
// What the route handlers take from the configuration, handed over once at start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace controllers {

struct HandlerSettings {
  // Addresses that become administrators at their first sign-in code request.
  std::vector<std::string> administrators;
  // Venue styles with their rooms, and the page sizes of the visitors' listings.
  config::ExhibitionConfig exhibitions;
  // The site's public address that absolute links in pages begin with; empty: none known.
  std::string publicBaseUrl;
  // How long browsers and the edge may keep the answers that every visitor sees alike, in
  // seconds; negative: they are not marked cacheable.
  int64_t publicMaxAge = 5;
};

// Start-up, before the listener exists; read-only afterwards.
void Setup(HandlerSettings settings);
const HandlerSettings& Configured();

}  // namespace controllers
