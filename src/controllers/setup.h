#pragma once
// What the route handlers take from the configuration, handed over once at start-up.
#include <string>
#include <vector>

#include "config/config.h"

namespace controllers {

struct Settings {
  // Addresses that become administrators at their first sign-in code request.
  std::vector<std::string> administrators;
  // Venue styles with their rooms, and the page sizes of the visitors' listings.
  config::ExhibitionConfig exhibitions;
  // The site's public address that absolute links in pages begin with; empty: none known.
  std::string publicBaseUrl;
};

// Start-up, before the listener exists; read-only afterwards.
void Setup(Settings settings);
const Settings& Configured();

}  // namespace controllers
