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

// Whether the request reached the venue over HTTPS: the connection is TLS, or a trusted
// proxy's X-Forwarded-Proto says https (from any other peer the header is ignored).
bool SecureRequest(const http::Request& request);

// Start-up, before the listener exists: the origins (already normalized) besides the
// request's own scheme://Host whose pages may send the console's writes.
void SetSiteOrigins(const std::vector<std::string>& origins);

// True when the request carries no Origin, or one that is the venue's own: the request's
// scheme (as SecureRequest sees it) with its Host, or one of the site origins.
bool SameSiteOrigin(const http::Request& request);

// The name a per-client limit counts `address` (as ClientAddress gives it) under: an IPv4
// address as it is; an IPv6 address by its /64 ("2001:db8:1:2::/64"), since one subscriber
// is routinely handed a whole /64 and could otherwise step through its addresses.
std::string ClientKey(const std::string& address);

}  // namespace auth
