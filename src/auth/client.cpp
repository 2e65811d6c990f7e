#include "auth/client.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "logging/log.h"

namespace auth {
namespace {

// Written once at start-up, before any request; read-only afterwards.
std::vector<std::string> gTrusted;
std::vector<std::string> gSiteOrigins;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The address in one canonical text form (so "::0:1" and "::1" compare equal; an IPv4
// address mapped into IPv6 reads as IPv4); nullopt when `text` is no address.
std::optional<std::string> normalized(std::string_view text) {
  text = trim(text);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, out, sizeof out);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out);
}

// "a.b.c.d:port" or "[v6]:port" as the listener reports the peer.
std::string peerAddress(const std::string& remote) {
  std::string_view host = remote;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return normalized(host).value_or(remote);
}

bool trusted(const std::string& address) {
  for (const std::string& t : gTrusted)
    if (t == address) return true;
  return false;
}

}  // namespace

void SetTrustedProxies(const std::vector<std::string>& addresses) {
  gTrusted.clear();
  for (const std::string& a : addresses) {
    if (auto n = normalized(a))
      gTrusted.push_back(*n);
    else
      LOG_WARNINGF("app.trusted_proxies: (%s) is no IP address; skipped", a);
  }
}

std::string ClientAddress(const http::Request& request) {
  std::string peer = peerAddress(request.remoteAddr);
  if (!trusted(peer)) return peer;
  if (auto real = request.headers.Get("X-Real-Ip")) {
    if (auto n = normalized(*real)) return *n;
  }
  // Each proxy appends the peer it saw: from the right, the first entry that is not one of
  // ours is the client as our nearest trusted proxy saw it.
  std::vector<std::string_view> hops;
  for (std::string_view line : request.headers.Values("X-Forwarded-For")) {
    while (!line.empty()) {
      size_t comma = line.find(',');
      hops.push_back(line.substr(0, comma));
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto n = normalized(*it);
    if (!n) break;  // a malformed entry: nothing left of it can be believed
    if (!trusted(*n)) return *n;
  }
  return peer;
}

bool SecureRequest(const http::Request& request) {
  if (request.tls) return true;
  if (!trusted(peerAddress(request.remoteAddr))) return false;
  auto proto = request.headers.Get("X-Forwarded-Proto");
  if (!proto) return false;
  // A chain of proxies lists the protocols; the first is the one the client used.
  std::string_view first = *proto;
  first = trim(first.substr(0, first.find(',')));
  return lower(first) == "https";
}

void SetSiteOrigins(const std::vector<std::string>& origins) {
  gSiteOrigins.clear();
  for (const std::string& o : origins) gSiteOrigins.push_back(lower(o));
}

bool SameSiteOrigin(const http::Request& request) {
  auto origin = request.headers.Get("Origin");
  if (!origin) return true;
  std::string given = lower(trim(*origin));
  auto host = request.headers.Get("Host");
  if (host && given == (SecureRequest(request) ? "https://" : "http://") + lower(trim(*host))) return true;
  for (const std::string& o : gSiteOrigins)
    if (given == o) return true;
  return false;
}

std::string ClientKey(const std::string& address) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return normalized(address).value_or(address);
  std::memset(&v6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN];
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/64";
}

}  // namespace auth
