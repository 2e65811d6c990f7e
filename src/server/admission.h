#pragma once
// Who gets a connection: the total and per-address caps (ConnectionSlot, in connection.h)
// and the plain refusal of those past them.
#include <cstddef>

#include "server/connection.h"

namespace server {

// Closes a freshly accepted socket; a plain HTTP peer first gets a 503 (a TLS peer nothing,
// it could not read it).
void Refuse(int fd, bool plain);

// options.maxConnections, lowered to stay below the descriptor limit so that accept never
// runs dry.
size_t MaxOpenConnections(const ServerOptions& options);

}  // namespace server
