#pragma once
// The client address that the per-client sign-in limits count against.
//
// It is the socket peer, unless the peer is one of the configured front proxies: then the
// address that proxy reports is believed (X-Real-Ip, else the nearest X-Forwarded-For entry
// that is not itself a trusted proxy). A header from any other peer is ignored, so a client
// cannot pick the address its tries are counted under.
#include <string>
#include <vector>

#include "http/http.h"

namespace auth {

// Start-up, before the listener exists: the proxies' addresses (IPv4 or IPv6, exact).
// Entries that are no address are skipped and logged at WARNING.
void SetTrustedProxies(const std::vector<std::string>& addresses);

// The client's IP address in its usual text form, without port.
std::string ClientAddress(const http::Request& request);

}  // namespace auth
