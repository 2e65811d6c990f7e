#pragma once
// The server's TLS context: certificate chain and key, the protocol floor, the TLS 1.2
// suites, and ALPN that prefers HTTP/2.
#include <memory>

#include "base/error.h"
#include "server/connection.h"

namespace server {

// Fails with the reason, e.g. "open /x/key.pem: no such file or directory" or
// "tls: private key does not match public key".
base::Expected<std::unique_ptr<net::ssl::context>> MakeTlsContext(const ServerOptions& options);

}  // namespace server
