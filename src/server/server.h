#pragma once
// The network listener: HTTP/1.1 over plain TCP or TLS, and HTTP/2 when the TLS handshake
// agrees on it. A request's handler runs on a bounded worker pool, or, when it is a coroutine
// (`onLoop`), on the connection's own I/O thread, where its waits hold no thread. Nothing here
// exposes Beast or nghttp2; of Asio only the coroutine type.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/http.h"

namespace server {

struct ServerOptions {
  std::string host = "0.0.0.0";  // "0.0.0.0" (or empty) listens on every local address, IPv6 too
  std::string port;              // decimal text; "0" picks a free port
  bool tls = false;
  std::string certFile;  // PEM; may hold the chain after the server certificate
  std::string keyFile;   // PEM, unencrypted
  // OpenSSL cipher list for TLS 1.2 (TLS 1.3 keeps OpenSSL's own suites, all of them AEAD).
  // Empty: ECDHE with AES-GCM or ChaCha20-Poly1305 only, so every agreed suite has forward
  // secrecy and none is CBC, which HTTP/2 forbids anyway.
  std::string tlsCiphers;
  size_t ioThreads = 0;  // 0: hardware concurrency, at least 2
  size_t workers = 64;   // threads on which handlers run

  // Every socket step has a deadline; past it the connection is closed (HTTP/2: GOAWAY first).
  std::chrono::milliseconds handshakeTimeout{10'000};  // TLS handshake
  std::chrono::milliseconds headerTimeout{10'000};     // a request head, from its first byte
  std::chrono::milliseconds bodyTimeout{60'000};       // between two pieces of a request body
  std::chrono::milliseconds idleTimeout{75'000};       // keep-alive wait for the next request
  std::chrono::milliseconds writeTimeout{60'000};      // the peer taking each piece of an answer
  std::chrono::milliseconds http2IdleTimeout{75'000};  // an HTTP/2 connection with no open stream
  // A request head larger than this is answered 431 (HTTP/2: the decoded header list).
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxHeaderFields = 100;
  // Open connections past these are refused (plain HTTP: 503). The total is further kept
  // below the descriptor limit so that accept never runs dry. 0: no per-address cap.
  size_t maxConnections = 10'000;
  size_t maxConnectionsPerClient = 256;

  // Requests for which this returns true (static files: a quick look at the disk, no outside
  // service) are answered on the connection's own I/O thread, never queued behind handlers.
  std::function<bool(const http::Request&)> quick;
  // Requests for which this returns true are answered by `loopHandler`, a coroutine run on the
  // connection's own event loop: no worker, no hand-off between threads. It must never block.
  std::function<bool(const http::Request&)> onLoop;
  std::function<boost::asio::awaitable<void>(http::Request&, http::ResponseWriter&)> loopHandler;
  // Handlers waiting for a worker past this many (a handler on its loop counts as one waiting
  // once the workers are all taken) are answered 503 at once (0: no limit), so
  // that a frozen dependency fills a bounded queue, not memory and not every client's wait.
  size_t maxQueued = 256;

  // Serve only: on SIGTERM or SIGINT the server stops with Shutdown(stopTimeout). The caller
  // must have blocked both signals in every thread (see BlockStopSignals).
  std::chrono::milliseconds stopTimeout{30'000};
};

using Handler = std::function<void(http::Request&, http::ResponseWriter&)>;

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate and key (TLS) and opens the listening socket. Returns the bound
  // port, or the reason, e.g. "listen tcp 0.0.0.0:abc: unknown port" or
  // "open /x/key.pem: no such file or directory".
  base::Expected<uint16_t> Listen();
  // Serves until the listener fails or Stop() is called, then returns why it ended.
  // Handlers still running are waited for.
  std::string Run();
  // Ends Run from any thread; open connections are dropped.
  void Stop();
  // Ends Run from any thread once the requests in flight are answered, or after `deadline`:
  // no new connection is accepted, HTTP/1 connections close after their answer, idle ones
  // are dropped. Returns when Run is ending.
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocks SIGTERM and SIGINT in the calling thread and every thread started after it; called
// first thing in main, so that Serve alone takes them.
void BlockStopSignals();

// Listen and Run in one: returns when the listener has failed (or could not start), with the
// failure text, or after SIGTERM or SIGINT stopped it gracefully, with kStoppedBySignal.
inline constexpr std::string_view kStoppedBySignal = "stopped by signal";
std::string Serve(const ServerOptions& options, Handler handler);

}  // namespace server
