#include "server/admission.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace server {
namespace {

// Descriptors kept out of the connection cap for the database, Redis, mail, logs and files.
constexpr size_t kDescriptorHeadroom = 128;

// The raw answer reads as it goes out on the wire, one header to a line.
// clang-format off
constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    VENUE_PROTECTIVE_HEADER_LINES
    "Connection: close\r\n"
    "Retry-After: 1\r\n"
    "Content-Length: 23\r\n"
    "\r\n"
    "503 Service Unavailable";
// clang-format on

// A fresh socket's send buffer is empty, so the short refusal goes out at once or not at all;
// either way the listener never waits on the refused peer.
}  // namespace

void Refuse(int fd, bool plain) {
  if (plain) (void)!::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

size_t MaxOpenConnections(const ServerOptions& options) {
  size_t maxOpen = options.maxConnections == 0 ? SIZE_MAX : options.maxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > 2 * kDescriptorHeadroom ? files.rlim_cur - kDescriptorHeadroom : files.rlim_cur / 2;
    maxOpen = std::min(maxOpen, room);
  }
  return maxOpen;
}

std::shared_ptr<ConnectionSlot> ConnectionSlot::Take(const std::shared_ptr<ServerState>& state, std::string client) {
  if (state->open.fetch_add(1) >= state->maxOpen) {
    state->open.fetch_sub(1);
    return nullptr;
  }
  if (size_t cap = state->options.maxConnectionsPerClient; cap > 0) {
    std::lock_guard lock(state->perClientMutex);
    size_t& count = state->perClient[client];
    if (count >= cap) {
      if (count == 0) state->perClient.erase(client);
      state->open.fetch_sub(1);
      return nullptr;
    }
    ++count;
  } else {
    client.clear();
  }
  return std::make_shared<ConnectionSlot>(state, std::move(client));
}

ConnectionSlot::~ConnectionSlot() {
  if (state_->options.maxConnectionsPerClient > 0) {
    std::lock_guard lock(state_->perClientMutex);
    auto it = state_->perClient.find(client_);
    if (it != state_->perClient.end() && --it->second == 0) state_->perClient.erase(it);
  }
  state_->open.fetch_sub(1);
}

}  // namespace server
