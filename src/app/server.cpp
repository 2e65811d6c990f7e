#include "app/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/connection.h"
#include "base/file.h"
#include "base/secret.h"
#include "http/http.h"
#include "logging/log.h"

namespace app {
namespace {

using boost::system::error_code;

// ALPN wire format; h2 first, so that a client offering both gets HTTP/2.
constexpr std::string_view kAlpn = "\x02h2\x08http/1.1";
// TCP keep-alive probing of idle connections, so that vanished peers are noticed.
constexpr int kKeepAliveSeconds = 15;
// Descriptors kept out of the connection cap for the database, Redis, mail, logs and files.
constexpr size_t kDescriptorHeadroom = 128;

constexpr std::string_view kRefusal =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    VENUE_PROTECTIVE_HEADER_LINES
    "Connection: close\r\n"
    "Retry-After: 1\r\n"
    "Content-Length: 23\r\n"
    "\r\n"
    "503 Service Unavailable";

// A fresh socket's send buffer is empty, so the short refusal goes out at once or not at all;
// either way the listener never waits on the refused peer.
void refuse(int fd, bool plain) {
  if (plain) (void)!::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string clientOf(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen,
               void*) {
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  // SSL_select_next_proto picks the first entry of its first list that the second holds:
  // our list goes first, so the server's preference wins.
  int rv = SSL_select_next_proto(&selected, &selectedLen, reinterpret_cast<const unsigned char*>(kAlpn.data()),
                                 static_cast<unsigned>(kAlpn.size()), in, inLen);
  if (rv != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  *outLen = selectedLen;
  return SSL_TLSEXT_ERR_OK;
}

std::string openSslReason(const error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "invalid PEM data" : text;
}

// The intermediate profile that current browsers and TLS scanners agree on for TLS 1.2.
const std::string kModernCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

base::Expected<std::unique_ptr<net::ssl::context>> makeTlsContext(const ServerOptions& options) {
  auto cert = base::ReadFile(options.certFile);
  if (!cert) return std::unexpected(cert.error());
  auto keyText = base::ReadFile(options.keyFile);
  if (!keyText) return std::unexpected(keyText.error());
  base::Secret key(std::move(*keyText));

  std::unique_ptr<net::ssl::context> ctx;
  try {
    ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Fail(std::string("tls: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  const std::string& ciphers = options.tlsCiphers.empty() ? kModernCiphers : options.tlsCiphers;
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1)
    return base::Fail("tls: no usable cipher in the list " + ciphers);
  error_code ec;
  // An encrypted key would otherwise make OpenSSL prompt on the terminal.
  ctx->set_password_callback([](size_t, net::ssl::context::password_purpose) { return std::string(); }, ec);
  ctx->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return base::Fail("tls: load certificate " + options.certFile + ": " + openSslReason(ec));
  ctx->use_private_key(net::buffer(*key), net::ssl::context::pem, ec);
  if (ec) return base::Fail("tls: load private key " + options.keyFile + ": " + openSslReason(ec));
  if (SSL_CTX_check_private_key(native) != 1) return base::Fail("tls: private key does not match public key");
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  return ctx;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string formatAddress(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  // A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; route code wants a.b.c.d.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

struct OpenFailure {
  const char* step;
  error_code ec;
  bool noDualStack = false;
};

std::optional<OpenFailure> openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack) {
  error_code ec;
  auto fail = [&](const char* step, bool noDualStack = false) {
    error_code ignored;
    acceptor.close(ignored);
    return OpenFailure{step, ec, noDualStack};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  if (dualStack) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt", true);
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::nullopt;
}

bool lacksIpv6(const OpenFailure& failure) {
  if (failure.noDualStack) return true;
  if (failure.ec.category() != boost::system::system_category()) return false;
  int err = failure.ec.value();
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

}  // namespace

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

http::ResponseWriter RunHandler(const ServerState& state, http::Request& request) {
  http::ResponseWriter writer;
  try {
    state.handler(request, writer);
    writer.Finish();
  } catch (const std::exception& e) {
    // Handlers report failures as values; this only keeps a stray exception from taking
    // the thread down with it.
    LOG_ERROR("listener: handler failed:", e.what());
    writer = http::ResponseWriter{};
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(500);
    writer.Write("500 Internal Server Error");
    writer.Finish();
  } catch (...) {
    LOG_ERROR("listener: handler failed with a non-standard exception");
    writer = http::ResponseWriter{};
    writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(500);
    writer.Write("500 Internal Server Error");
    writer.Finish();
  }
  return writer;
}

namespace {

http::ResponseWriter internalError() {
  http::ResponseWriter writer;
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(500);
  writer.Write("500 Internal Server Error");
  writer.Finish();
  return writer;
}

// A request answered on its connection's loop, start to end.
net::awaitable<void> runOnLoop(std::shared_ptr<ServerState> state, http::Request request,
                               std::function<void(http::ResponseWriter)> done,
                               std::shared_ptr<std::atomic<bool>> cancelled) {
  http::ResponseWriter writer;
  bool failed = false;
  if (!cancelled || !cancelled->load()) {
    try {
      co_await state->options.loopHandler(request, writer);
      writer.Finish();
    } catch (const std::exception& e) {
      LOG_ERROR("listener: handler failed:", e.what());
      failed = true;
    } catch (...) {
      LOG_ERROR("listener: handler failed with a non-standard exception");
      failed = true;
    }
  }
  if (failed) writer = internalError();
  state->pending.fetch_sub(1);
  done(std::move(writer));
}

}  // namespace

void Dispatch(const std::shared_ptr<ServerState>& state, http::Request request, net::any_io_executor connection,
              std::function<void(http::ResponseWriter)> userDone, std::shared_ptr<std::atomic<bool>> cancelled) {
  // In flight until the connection has taken the answer (HTTP/1 counts its write on top).
  auto counted = std::make_shared<InFlight>(state);
  std::function<void(http::ResponseWriter)> done = [counted = std::move(counted),
                                                    userDone = std::move(userDone)](http::ResponseWriter w) {
    userDone(std::move(w));
  };
  // Posted, never run inline: the caller may be inside the HTTP/2 session's callbacks.
  if (state->options.quick && state->options.quick(request)) {
    net::post(connection, [state, request = std::move(request), done = std::move(done)]() mutable {
      done(RunHandler(*state, request));
    });
    return;
  }
  // Requests in the hands of a handler, on a worker, queued for one or on their loop, are
  // bounded together: past the bound a frozen dependency is answered 503 at once.
  size_t limit = state->options.maxQueued == 0 ? SIZE_MAX : state->options.workers + state->options.maxQueued;
  if (state->pending.fetch_add(1) >= limit) {
    state->pending.fetch_sub(1);
    http::ResponseWriter writer;
    writer.Header().Set("Content-Type", "application/json; charset=utf-8");
    writer.Header().Set("Retry-After", "1");
    writer.WriteHeader(503);
    writer.Write(R"({"error":"server busy"})");
    writer.Finish();
    net::post(connection, [writer = std::move(writer), done = std::move(done)]() mutable { done(std::move(writer)); });
    return;
  }
  if (state->options.onLoop && state->options.loopHandler && state->options.onLoop(request)) {
    net::post(connection, [state, request = std::move(request), connection, done = std::move(done),
                           cancelled = std::move(cancelled)]() mutable {
      net::co_spawn(connection, runOnLoop(state, std::move(request), std::move(done), std::move(cancelled)),
                    net::detached);
    });
    return;
  }
  state->workers->Post([state, request = std::move(request), connection = std::move(connection),
                        done = std::move(done), cancelled = std::move(cancelled)]() mutable {
    http::ResponseWriter writer;
    if (!cancelled || !cancelled->load()) writer = RunHandler(*state, request);
    state->pending.fetch_sub(1);
    net::post(connection, [writer = std::move(writer), done = std::move(done)]() mutable { done(std::move(writer)); });
  });
}

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  // Declared before the io_context so that it outlives every TLS stream.
  std::unique_ptr<net::ssl::context> tls;
  // Each I/O thread runs an event loop of its own, so that a connection's reads, writes and
  // timers are always handled by the thread that polls its socket, never handed across. The
  // first loop also holds the acceptor, which deals connections out to every loop in turn.
  // The further loops are declared first: a pending accept on the first loop holds a socket of
  // the loop it was dealt to, so the first loop must be torn down before the others.
  std::vector<std::unique_ptr<net::io_context>> moreLoops;  // one per further I/O thread
  net::io_context ioc{1};
  size_t nextLoop = 0;  // only touched by the accept handler
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  std::string address;  // host:port as given, for error texts
  std::unique_ptr<base::Workers> workers;
  std::shared_ptr<ServerState> state;

  std::mutex mutex;
  std::string result;
  // Held open so that, when descriptors run out, one can be freed to accept and refuse a
  // waiting peer instead of leaving the whole backlog hanging.
  int reserveFd = -1;

  ~Impl() {
    if (reserveFd >= 0) ::close(reserveFd);
  }

  void finish(std::string why) {
    std::lock_guard lock(mutex);
    if (result.empty()) result = std::move(why);
    ioc.stop();
    for (auto& loop : moreLoops) loop->stop();
  }

  net::io_context& takeLoop() {
    size_t at = nextLoop++ % (moreLoops.size() + 1);
    return at == 0 ? ioc : *moreLoops[at - 1];
  }

  void accept() {
    // A loop is run by one thread only, so its executor keeps each connection's work in
    // order without a strand.
    acceptor.async_accept(takeLoop().get_executor(), [this](error_code ec, tcp::socket socket) {
      if (ec) return onAcceptError(ec);
      acceptDelay = std::chrono::milliseconds(0);
      accept();
      try {
        startConnection(std::move(socket));
      } catch (const std::exception& e) {
        // Out of memory or TLS state for this one connection; the listener goes on.
        LOG_ERROR("listener: connection not started:", e.what());
      }
    });
  }

  void onAcceptError(const error_code& ec) {
    if (ec == net::error::operation_aborted) return;
    if (!isTemporaryAcceptError(ec)) return finish("accept tcp " + address + ": " + lowerFirst(ec.message()));
    if ((ec.value() == EMFILE || ec.value() == ENFILE) && reserveFd >= 0) {
      ::close(reserveFd);
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) refuse(fd, !tls);
      reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) return accept();
    }
    // Out of descriptors or memory: back off and try again, as connections close.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    retry.expires_after(acceptDelay);
    retry.async_wait([this](error_code waitError) {
      if (!waitError) accept();
    });
  }

  void startConnection(tcp::socket socket) {
    error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // already gone
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(net::socket_base::keep_alive(true), ec);
    int seconds = kKeepAliveSeconds;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    // Places are taken here, in the order of arrival; the connection then starts on its own
    // loop.
    Slot slot = ConnectionSlot::Take(state, clientOf(remote));
    if (!slot) return refuse(socket.release(), !tls);
    std::string remoteAddr = formatAddress(remote);
    auto executor = socket.get_executor();
    net::post(executor, [this, slot = std::move(slot), socket = std::move(socket),
                         remoteAddr = std::move(remoteAddr)]() mutable {
      try {
        startProtocol(std::move(slot), std::move(socket), std::move(remoteAddr));
      } catch (const std::exception& e) {
        LOG_ERROR("listener: connection not started:", e.what());
      }
    });
  }

  void startProtocol(Slot slot, tcp::socket socket, std::string remoteAddr) {
    if (!tls) return StartHttp1(state, std::move(slot), std::move(socket), std::move(remoteAddr));

    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls);
    // A peer that never finishes its ClientHello is cut off; the timer is on the
    // connection's loop, like the handshake.
    auto deadline = std::make_shared<net::steady_timer>(stream->get_executor());
    deadline->expires_after(state->options.handshakeTimeout);
    deadline->async_wait([stream](error_code ec) {
      if (ec) return;
      error_code ignored;
      stream->lowest_layer().close(ignored);
    });
    stream->async_handshake(net::ssl::stream_base::server,
                            [state = state, slot = std::move(slot), stream, deadline,
                             remoteAddr = std::move(remoteAddr)](error_code handshake) mutable {
                              deadline->cancel();
                              // A client that speaks no TLS or gives up gets nothing more.
                              if (handshake) return;
                              const unsigned char* proto = nullptr;
                              unsigned protoLen = 0;
                              SSL_get0_alpn_selected(stream->native_handle(), &proto, &protoLen);
                              std::string_view selected(reinterpret_cast<const char*>(proto), protoLen);
                              if (selected == "h2")
                                StartHttp2(std::move(state), std::move(slot), std::move(*stream),
                                           std::move(remoteAddr));
                              else
                                StartHttp1(std::move(state), std::move(slot), std::move(*stream),
                                           std::move(remoteAddr));
                            });
  }

  static void runIo(net::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        // A throwing completion handler loses its connection, not the server.
        LOG_ERROR("listener: I/O handler failed:", e.what());
      } catch (...) {
        LOG_ERROR("listener: I/O handler failed with a non-standard exception");
      }
    }
  }
};

Server::Server(ServerOptions options, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->handler = std::move(handler);
}

Server::~Server() = default;

base::Expected<uint16_t> Server::Listen() {
  Impl& m = *impl_;
  const ServerOptions& o = m.options;
  std::string host = o.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  m.address = joinHostPort(host, o.port);
  std::string prefix = "listen tcp " + m.address + ": ";

  if (o.port.empty() || !std::all_of(o.port.begin(), o.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Fail(prefix + "unknown port");
  if (o.port.size() > 5 || std::stoul(o.port) > 65535) return base::Fail(prefix + "invalid port");
  auto port = static_cast<uint16_t>(std::stoul(o.port));

  if (o.tls) {
    auto ctx = makeTlsContext(o);
    if (!ctx) return std::unexpected(ctx.error());
    m.tls = std::move(*ctx);
  }

  std::optional<OpenFailure> failure;
  if (host.empty() || host == "0.0.0.0") {
    failure = openAcceptor(m.acceptor, tcp::endpoint(tcp::v6(), port), true);
    // Without IPv6 (disabled in the kernel or the container) every address is an IPv4 one.
    if (failure && lacksIpv6(*failure)) failure = openAcceptor(m.acceptor, tcp::endpoint(tcp::v4(), port), false);
  } else {
    error_code ec;
    net::ip::address address = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(m.ioc);
      auto results = resolver.resolve(host, o.port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty())
        return base::Fail(prefix + "lookup " + host + ": " + lowerFirst(ec ? ec.message() : "no such host"));
      address = results.begin()->endpoint().address();
    }
    failure = openAcceptor(m.acceptor, tcp::endpoint(address, port), false);
  }
  if (failure) return base::Fail(prefix + failure->step + ": " + lowerFirst(failure->ec.message()));

  error_code ec;
  tcp::endpoint local = m.acceptor.local_endpoint(ec);
  if (ec) return base::Fail(prefix + lowerFirst(ec.message()));
  return local.port();
}

std::string Server::Run() {
  Impl& m = *impl_;
  if (!m.acceptor.is_open()) return "listen tcp " + m.address + ": not listening";
  size_t ioThreads = m.options.ioThreads;
  if (ioThreads == 0) ioThreads = std::max<size_t>(2, std::thread::hardware_concurrency());
  m.workers = std::make_unique<base::Workers>(std::max<size_t>(1, m.options.workers));
  {
    std::lock_guard lock(m.mutex);
    m.state = std::make_shared<ServerState>();
  }
  m.state->handler = m.handler;
  m.state->workers = m.workers.get();
  m.state->options = m.options;
  m.state->maxOpen = m.options.maxConnections == 0 ? SIZE_MAX : m.options.maxConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    size_t room = files.rlim_cur > 2 * kDescriptorHeadroom ? files.rlim_cur - kDescriptorHeadroom : files.rlim_cur / 2;
    m.state->maxOpen = std::min(m.state->maxOpen, room);
  }
  if (m.reserveFd < 0) m.reserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  {
    std::lock_guard lock(m.mutex);
    for (size_t i = 1; i < ioThreads; ++i) {
      m.moreLoops.push_back(std::make_unique<net::io_context>(1));
      if (!m.result.empty()) m.moreLoops.back()->stop();  // stopped before it could run
    }
  }
  m.accept();
  // Keeps the I/O threads running once a graceful stop has closed the acceptor: a handler
  // still at work has its answer to write.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  work.push_back(net::make_work_guard(m.ioc));
  for (auto& loop : m.moreLoops) work.push_back(net::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (auto& loop : m.moreLoops) threads.emplace_back([&loop] { Impl::runIo(*loop); });
  Impl::runIo(m.ioc);
  for (auto& t : threads) t.join();

  // Handlers still running finish; queued ones are dropped with their connections.
  m.workers->Stop();
  m.workers->Join();
  error_code ignored;
  m.acceptor.close(ignored);
  std::lock_guard lock(m.mutex);
  return m.result;
}

void Server::Stop() { impl_->finish("server stopped"); }

void Server::Shutdown(std::chrono::milliseconds deadline) {
  Impl& m = *impl_;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::shared_ptr<ServerState> state;
  {
    std::lock_guard lock(m.mutex);
    state = m.state;
  }
  if (state) state->stopping = true;
  // No new connection from here on; the port is free for a successor at once.
  net::post(m.ioc, [&m] {
    error_code ignored;
    m.acceptor.close(ignored);
    m.retry.cancel();
  });
  while (state && state->inFlight.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (state && state->inFlight.load() > 0)
    LOG_WARNING("listener: stopped with requests still unanswered:", state->inFlight.load());
  m.finish("server stopped");
}

void BlockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

std::string Serve(const ServerOptions& options, Handler handler) {
  Server server(options, std::move(handler));
  auto port = server.Listen();
  if (!port) return port.error().message;
  // One thread takes SIGTERM and SIGINT (blocked everywhere) and stops the server gracefully;
  // it looks up now and then to end with the server when the listener fails instead.
  std::atomic<bool> ended{false}, signalled{false};
  std::thread watcher([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    timespec tick{0, 200'000'000};
    while (!ended) {
      int sig = sigtimedwait(&stop, nullptr, &tick);
      if (sig != SIGTERM && sig != SIGINT) continue;
      LOG_NOTICE("listener: stopping on signal", sig, "; answering the requests in flight");
      signalled = true;
      server.Shutdown(options.stopTimeout);
      return;
    }
  });
  std::string why = server.Run();
  ended = true;
  watcher.join();
  return signalled ? std::string(kStoppedBySignal) : why;
}

}  // namespace app
