#include "server/peer_address.h"

namespace server {
namespace {

net::ip::address unmapped(net::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

std::string ClientAddress(const tcp::endpoint& endpoint) { return unmapped(endpoint.address()).to_string(); }

std::string PeerAddress(const tcp::endpoint& endpoint) {
  net::ip::address address = unmapped(endpoint.address());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace server
