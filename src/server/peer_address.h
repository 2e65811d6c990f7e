#pragma once
// A peer's address as the caps and the route code see it. A dual-stack socket reports IPv4
// peers as ::ffff:a.b.c.d; both forms here give a.b.c.d.
#include <string>

#include "server/connection.h"

namespace server {

// The address alone ("192.0.2.1", "2001:db8::1"): what the per-client cap counts.
std::string ClientAddress(const tcp::endpoint& endpoint);
// With the port ("192.0.2.1:5000", "[2001:db8::1]:5000"): the request's remote address.
std::string PeerAddress(const tcp::endpoint& endpoint);

}  // namespace server
