/*
 * Opens blocking Redis connections over hiredis and pools them. Pool::dial splits the address,
 * connects (with a limit when one is set), sets socket options and sends AUTH and/or SELECT before
 * the Conn goes to base::Pool. The pool's alive hook polls an idle Conn, and its reusable hook
 * refuses one that is broken or still owes replies. Conn::Queue only buffers a command and counts
 * it in pending_; Conn::Do buffers one more and reads replies until pending_ is zero, so a Queue
 * followed by a Do sends both together.
 */
#include "cache/redis_client.h"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "cache/hiredis_common.h"

namespace cache {
namespace {

using detail::Convert;
using detail::LowerFirst;
using detail::SigpipeGuard;

constexpr int kKeepAliveSeconds = 5 * 60;

std::string transportError(const redisContext* c) {
  // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as an I/O error carrying EAGAIN's text, which
  // is reported as "i/o timeout".
  if (c->err == REDIS_ERR_IO && std::strcmp(c->errstr, std::strerror(EAGAIN)) == 0) return "i/o timeout";
  return LowerFirst(c->errstr);
}

timeval toTimeval(std::chrono::milliseconds d) {
  // A negative duration becomes 0, so 1500 ms gives {1, 500000} and -5 ms gives {0, 0}.
  auto ms = d.count() < 0 ? 0 : d.count();
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

// Keep-alive probes after five idle minutes and every five minutes after that; read and
// write limits each on their own socket option, so neither limit stands in for the other.
void tuneSocket(int fd, const RedisConfig& config) {
  int on = 1, seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  timeval read = toTimeval(config.DialReadTimeout);
  timeval write = toTimeval(config.DialWriteTimeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write);
}

}  // namespace

// ---------------------------------------------------------------- Conn

Conn::~Conn() { redisFree(context_); }

bool Conn::Broken() const { return context_->err != 0; }

bool Conn::StillOpen() const {
  // An idle connection has nothing to read; anything readable is the server's close or a
  // stray reply, and either makes it unusable.
  if (context_->err || context_->fd < 0) return false;
  pollfd p{};
  p.fd = context_->fd;
  p.events = POLLIN;
  int r = ::poll(&p, 1, 0);
  // Zero ready descriptors means nothing was readable; an interrupted poll counts as open, so a
  // signal does not close a healthy connection.
  return r == 0 || (r < 0 && errno == EINTR);
}

void Conn::Queue(std::span<const std::string_view> args) {
  // On a broken context nothing is buffered and pending_ is unchanged, so a later Do reports the
  // transport error.
  if (context_->err) return;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // pending_ counts only the commands hiredis accepted, so Do waits for exactly their replies.
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data()) == REDIS_OK)
    ++pending_;
}

base::Expected<Reply> Conn::Do(std::span<const std::string_view> args) {
  Queue(args);
  SigpipeGuard guard;
  std::optional<std::string> firstError;
  Reply last;
  while (pending_ > 0 && !context_->err) {
    void* raw = nullptr;
    // A failed read leaves pending_ above zero; the checks after the loop turn that into an error.
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) break;
    --pending_;
    Reply reply = Convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    // Every reply is read even after an error reply, which keeps the connection in step. Only the
    // first error text is kept: with AUTH failing and SELECT answering OK, Do fails with AUTH's
    // error.
    if (reply.kind == Reply::Kind::Error && !firstError) firstError = reply.text;
    last = std::move(reply);
  }
  // Checks run in order: a transport error first, then a reply that never came, then an error
  // reply.
  if (context_->err) return base::Fail(transportError(context_));
  if (pending_ > 0) return base::Fail("redis: reply missing");
  if (firstError) return base::Fail(*firstError);
  return last;
}

// ---------------------------------------------------------------- Pool

Pool::Pool(RedisConfig config)
    : base::Pool<Conn>({.name = "redis",
                        .maxIdle = config.MaxIdle,
                        .maxOpen = config.MaxActive,
                        .waitTimeout = config.WaitTimeout,
                        .idleTimeout = config.IdleTimeout},
                       {.dial = [config] { return dial(config); },
                        .alive = [](Conn& c) { return c.StillOpen(); },
                        // Unread replies or unsent commands would answer the next borrower's commands.
                        .reusable = [](Conn& c) { return !c.Broken() && c.pending_ == 0; }}) {}

base::Expected<std::unique_ptr<Conn>> Pool::dial(const RedisConfig& config) {
  const std::string prefix = "dial tcp " + config.Address + ": ";
  auto hp = detail::SplitAddress(config.Address);
  if (!hp) return base::Fail(prefix + hp.error().message);

  // A zero or negative connect timeout means redisConnect, with no connect limit.
  redisContext* context =
      config.DialConnectTimeout.count() > 0
          ? redisConnectWithTimeout(hp->host.c_str(), hp->port, toTimeval(config.DialConnectTimeout))
          : redisConnect(hp->host.c_str(), hp->port);
  if (context == nullptr) return base::Fail(prefix + "cannot allocate a connection");
  // From here the Conn owns the context, so each early return below frees it through ~Conn.
  std::unique_ptr<Conn> conn(new Conn(context));
  if (context->err) return base::Fail(prefix + LowerFirst(context->errstr));
  // The options are set before AUTH and SELECT, so the read and write limits already cover them.
  tuneSocket(context->fd, config);

  // AUTH and SELECT travel together when both are needed; the first error reply wins.
  std::string db = std::to_string(config.DB);
  base::Expected<Reply> setup;
  // AUTH is only queued, and Do sends it together with SELECT; Do's result carries the first error
  // reply.
  if (!config.Password.empty() && config.DB != 0) {
    conn->Queue({"AUTH", config.Password});
    setup = conn->Do({"SELECT", db});
  } else if (!config.Password.empty()) {
    setup = conn->Do({"AUTH", config.Password});
  } else if (config.DB != 0) {
    setup = conn->Do({"SELECT", db});
  }
  // A failed AUTH or SELECT drops conn, closing the new connection instead of pooling it.
  if (!setup) return std::unexpected(setup.error());
  return conn;
}

}  // namespace cache
