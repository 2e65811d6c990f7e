#include "server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/http.h"
#include "logging/log.h"
#include "server/admission.h"
#include "server/connection.h"
#include "server/peer_address.h"
#include "server/tls_context.h"

namespace server {
namespace {

using boost::system::error_code;

// TCP keep-alive probing of idle connections, so that vanished peers are noticed.
constexpr int kKeepAliveSeconds = 15;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool isTemporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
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
      if (fd >= 0) Refuse(fd, !tls);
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
    Slot slot = ConnectionSlot::Take(state, ClientAddress(remote));
    if (!slot) return Refuse(socket.release(), !tls);
    std::string remoteAddr = PeerAddress(remote);
    auto executor = socket.get_executor();
    net::post(executor,
              [this, slot = std::move(slot), socket = std::move(socket), remoteAddr = std::move(remoteAddr)]() mutable {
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
    stream->async_handshake(
        net::ssl::stream_base::server, [state = state, slot = std::move(slot), stream, deadline,
                                        remoteAddr = std::move(remoteAddr)](error_code handshake) mutable {
          deadline->cancel();
          // A client that speaks no TLS or gives up gets nothing more.
          if (handshake) return;
          const unsigned char* proto = nullptr;
          unsigned protoLen = 0;
          SSL_get0_alpn_selected(stream->native_handle(), &proto, &protoLen);
          std::string_view selected(reinterpret_cast<const char*>(proto), protoLen);
          if (selected == "h2")
            StartHttp2(std::move(state), std::move(slot), std::move(*stream), std::move(remoteAddr));
          else
            StartHttp1(std::move(state), std::move(slot), std::move(*stream), std::move(remoteAddr));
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
    auto ctx = MakeTlsContext(o);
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
  m.state->maxOpen = MaxOpenConnections(m.options);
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

}  // namespace server
