#include "cache/redis_loop.h"

#include <arpa/inet.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/hiredis_common.h"

namespace cache {

using Clock = std::chrono::steady_clock;

struct LoopRedis::State {
  RedisConfig config;
  std::string dialPrefix;  // "dial tcp <address>: ", as the blocking client's connect errors
  // The configured host as a numeric address, looked up once when the store is made: hiredis
  // looks a name up with a blocking call, which must never hold a loop. Empty when the host
  // is numeric already or the name did not resolve then (each connect then looks it up).
  std::string resolvedHost;
  std::atomic<bool> closed{false};
  // hiredis writes with write(): unless the process ignores SIGPIPE (the venue does), each
  // write holds the signal back.
  bool guardPipe = true;
};

namespace {

constexpr int kKeepAliveSeconds = 5 * 60;

// One awaited command (or pipeline): its result, and the timer that the coroutine waits on,
// cancelled when the result is in and expiring at the deadline. Shared with the commands'
// callbacks, which may come after the coroutine is gone.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& e) : timer(e) {}
  boost::asio::steady_timer timer;
  std::optional<base::Expected<Reply>> result;
  std::optional<std::string> firstError;
  bool setupFailed = false;  // AUTH or SELECT of a new connection answered an error
};

// What hiredis hands back to a command's callback.
struct Slot {
  std::shared_ptr<Waiter> waiter;
  bool last = false;   // the pipeline's last command: its reply is the result
  bool setup = false;  // AUTH or SELECT
};

// One loop's connection for one store, and the adapter that drives hiredis from the loop:
// hiredis's addRead/delRead/addWrite/delWrite/cleanup hooks onto waits of the socket.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(const boost::asio::any_io_executor& e, std::shared_ptr<LoopRedis::State> state)
      : state(std::move(state)), socket(e) {}
  ~Link() { Drop("redis: connection closed"); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // A new connection (the connect goes on in the background; commands queue meanwhile).
  base::Expected<void> Connect() {
    const RedisConfig& config = state->config;
    auto hp = detail::SplitAddress(config.Address);
    if (!hp) return base::Fail(state->dialPrefix + hp.error().message);
    const std::string& host = state->resolvedHost.empty() ? hp->host : state->resolvedHost;
    redisAsyncContext* c = redisAsyncConnect(host.c_str(), hp->port);
    if (c == nullptr) return base::Fail(state->dialPrefix + "cannot allocate a connection");
    if (c->err) {
      std::string text = state->dialPrefix + detail::LowerFirst(c->errstr);
      redisAsyncFree(c);
      return base::Fail(std::move(text));
    }
    boost::system::error_code ec;
    socket.assign(c->c.fd, ec);
    if (ec) {
      redisAsyncFree(c);
      return base::Fail(state->dialPrefix + ec.message());
    }
    int on = 1, seconds = kKeepAliveSeconds;
    setsockopt(c->c.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(c->c.fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(c->c.fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    ++generation;
    wantRead = wantWrite = readArmed = writeArmed = false;
    failure.clear();
    inFlight = 0;
    ac = c;
    c->data = this;
    c->ev.data = this;
    c->ev.addRead = [](void* p) {
      auto* l = static_cast<Link*>(p);
      l->wantRead = true;
      // hiredis asks again for reads before it hands out the replies just read; the read
      // handler decides once they are out whether any is still awaited.
      if (!l->reading) l->armRead();
    };
    c->ev.delRead = [](void* p) { static_cast<Link*>(p)->wantRead = false; };
    c->ev.addWrite = [](void* p) {
      auto* l = static_cast<Link*>(p);
      l->wantWrite = true;
      l->armWrite();
    };
    c->ev.delWrite = [](void* p) { static_cast<Link*>(p)->wantWrite = false; };
    // hiredis lets go of the context (its own close, an error, or Drop): the loop lets go of
    // the socket, which hiredis closes; waits still queued end as aborted.
    c->ev.cleanup = [](void* p) {
      auto* l = static_cast<Link*>(p);
      l->wantRead = l->wantWrite = false;
      (void)l->socket.release();
      l->ac = nullptr;
    };
    redisAsyncSetConnectCallback(c, [](const redisAsyncContext* c, int status) {
      auto* l = static_cast<Link*>(c->data);
      if (status != REDIS_OK && l && l->failure.empty())
        l->failure = l->state->dialPrefix + detail::LowerFirst(c->errstr);
    });
    return {};
  }

  bool Connected() const { return ac && (ac->c.flags & REDIS_CONNECTED); }

  // False when the idle connection has something to read: the server's close or a stray reply.
  bool StillOpen() const {
    if (!ac || ac->c.fd < 0) return false;
    pollfd p{};
    p.fd = ac->c.fd;
    p.events = POLLIN;
    int r = ::poll(&p, 1, 0);
    return r == 0 || (r < 0 && errno == EINTR);
  }

  // Queues one command; its reply goes to `slot`. False when hiredis took nothing.
  bool Send(LoopRedis::Command command, Slot slot) {
    if (!ac) return false;
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    argv.reserve(command.size());
    lengths.reserve(command.size());
    for (std::string_view a : command) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    auto* own = new Slot(std::move(slot));
    if (redisAsyncCommandArgv(ac, &Link::replied, own, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK) {
      delete own;
      return false;
    }
    ++inFlight;
    if (wantRead) armRead();
    return true;
  }

  // Closes the connection; the commands waiting on it fail with `reason`. Never called from
  // inside one of hiredis's callbacks.
  void Drop(std::string reason) {
    if (!ac) return;
    failure = std::move(reason);
    redisAsyncFree(ac);  // replies NULL to every waiting command, then the cleanup hook
  }

  const std::shared_ptr<LoopRedis::State> state;
  boost::asio::posix::stream_descriptor socket;
  redisAsyncContext* ac = nullptr;
  unsigned generation = 0;  // one per connection: waits of an earlier one leave this alone
  bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false;
  bool reading = false;  // inside redisAsyncHandleRead
  std::string failure;   // why the connection went, for the commands still waiting
  int64_t inFlight = 0;  // commands sent whose replies are unread

 private:
  // The socket is read only while a reply is awaited: an idle connection holds no wait, so a
  // loop with nothing else to do returns from run() (base::Wait's loops do), and one the
  // server closed meanwhile is found by the check before the next command.
  void armRead() {
    if (readArmed || !ac || inFlight == 0) return;
    readArmed = true;
    socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this(), gen = generation](boost::system::error_code ec) {
                        if (gen != self->generation) return;
                        self->readArmed = false;
                        if (ec || !self->ac || !self->wantRead) return;
                        self->reading = true;
                        redisAsyncHandleRead(self->ac);
                        self->reading = false;
                        if (gen == self->generation && self->wantRead) self->armRead();
                      });
  }

  void armWrite() {
    if (writeArmed || !ac) return;
    writeArmed = true;
    socket.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this(), gen = generation](boost::system::error_code ec) {
                        if (gen != self->generation) return;
                        self->writeArmed = false;
                        if (ec || !self->ac || !self->wantWrite) return;
                        if (self->state->guardPipe) {
                          detail::SigpipeGuard guard;
                          redisAsyncHandleWrite(self->ac);
                        } else {
                          redisAsyncHandleWrite(self->ac);
                        }
                        if (gen == self->generation && self->ac && self->wantWrite) self->armWrite();
                      });
  }

  // A command's reply, or NULL when the connection went first. Only records and wakes: the
  // coroutine, resumed by the loop, does the rest.
  static void replied(redisAsyncContext* c, void* r, void* privdata) {
    std::unique_ptr<Slot> slot(static_cast<Slot*>(privdata));
    auto* link = static_cast<Link*>(c->data);
    if (link) --link->inFlight;
    Waiter& w = *slot->waiter;
    if (w.result) return;  // given up on already (a deadline, a cancelled wait)
    if (r == nullptr) {
      std::string why = link && !link->failure.empty() ? link->failure
                        : c->err                       ? detail::LowerFirst(c->errstr)
                                                       : "redis: connection closed";
      w.result = base::Fail(std::move(why));
      w.timer.cancel();
      return;
    }
    Reply reply = detail::Convert(static_cast<redisReply*>(r));
    if (reply.kind == Reply::Kind::Error && !w.firstError) {
      w.firstError = reply.text;
      if (slot->setup) w.setupFailed = true;
    }
    if (!slot->last) return;
    if (w.firstError)
      w.result = base::Fail(*w.firstError);
    else
      w.result = std::move(reply);
    w.timer.cancel();
  }
};

// The connections of one loop, one per store. Touched only by the loop's thread; when the
// loop is destroyed they close before its reactor goes (the service is made after it).
class LoopLinks : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit LoopLinks(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}
  std::unordered_map<const LoopRedis::State*, std::shared_ptr<Link>> links;

 private:
  void shutdown() override {
    for (auto& [state, link] : links) link->Drop("redis: the event loop ended");
    links.clear();
  }
};
boost::asio::execution_context::id LoopLinks::id;

std::shared_ptr<Link> linkFor(const boost::asio::any_io_executor& executor,
                              const std::shared_ptr<LoopRedis::State>& state) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!boost::asio::has_service<LoopLinks>(context)) {
    // The reactor first, so that the loop shuts the connections down while it is still there.
    boost::asio::posix::stream_descriptor reactorFirst(executor);
  }
  auto& links = boost::asio::use_service<LoopLinks>(context).links;
  // A closed store's connection goes at the loop's next command.
  std::erase_if(links, [](auto& entry) {
    if (!entry.second->state->closed) return false;
    entry.second->Drop("redis: get on closed pool");
    return true;
  });
  auto& link = links[state.get()];
  if (!link) link = std::make_shared<Link>(executor, state);
  return link;
}

}  // namespace

namespace {

// The numeric address of a host name, its first for a stream socket; empty for a host that is
// numeric already or does not resolve.
std::string numericAddress(const std::string& host) {
  in6_addr ignored{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &ignored) == 1 ||
      inet_pton(AF_INET6, host.c_str(), &ignored) == 1)
    return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[NI_MAXHOST] = {};
  int r = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(found);
  return r == 0 ? std::string(text) : "";
}

}  // namespace

LoopRedis::LoopRedis(RedisConfig config) : state_(std::make_shared<State>()) {
  state_->dialPrefix = "dial tcp " + config.Address + ": ";
  if (auto hp = detail::SplitAddress(config.Address)) state_->resolvedHost = numericAddress(hp->host);
  state_->config = std::move(config);
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  state_->guardPipe = current.sa_handler != SIG_IGN;
}

LoopRedis::~LoopRedis() { Close(); }

void LoopRedis::Close() { state_->closed = true; }

LoopRedis::Task<base::Expected<Reply>> LoopRedis::Do(Command command) {
  co_return co_await Pipeline(std::span<const Command>(&command, 1));
}

LoopRedis::Task<base::Expected<Reply>> LoopRedis::Pipeline(std::span<const Command> commands) {
  std::shared_ptr<State> state = state_;
  if (state->closed) co_return base::Fail("redis: get on closed pool");
  if (commands.empty()) co_return Reply{};
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Link> link = linkFor(executor, state);
  const RedisConfig& config = state->config;

  // An idle connection is looked at first (one poll): a server that closed it meanwhile (a
  // restart, its timeout) costs no command.
  const auto now = Clock::now();
  if (link->ac && link->inFlight == 0 && !link->StillOpen()) link->Drop("redis: connection closed");
  bool opened = false;
  if (!link->ac) {
    if (auto connected = link->Connect(); !connected) co_return std::unexpected(connected.error());
    opened = true;
  }
  const bool connecting = !link->Connected();
  const unsigned generation = link->generation;

  auto waiter = std::make_shared<Waiter>(executor);
  bool sent = true;
  if (opened) {
    // AUTH and SELECT go first on a new connection, in the same write; the first error wins.
    const std::string db = std::to_string(config.DB);
    const std::string_view auth[] = {"AUTH", config.Password};
    const std::string_view select[] = {"SELECT", db};
    if (!config.Password.empty()) sent = link->Send(auth, Slot{waiter, false, true});
    if (sent && config.DB != 0) sent = link->Send(select, Slot{waiter, false, true});
  }
  for (size_t i = 0; sent && i < commands.size(); ++i)
    sent = link->Send(commands[i], Slot{waiter, i + 1 == commands.size(), false});
  if (!sent) {
    // Replies of what was sent find the result decided and are dropped; the connection
    // cannot take more, so it goes.
    waiter->result = base::Fail("redis: the connection refused the command");
    link->Drop("redis: connection closed");
    co_return std::move(*waiter->result);
  }

  std::optional<Clock::time_point> deadline;
  if (config.DialReadTimeout.count() > 0)
    deadline = now + config.DialReadTimeout + (connecting ? config.DialConnectTimeout : std::chrono::milliseconds(0));
  while (!waiter->result) {
    waiter->timer.expires_at(deadline.value_or(Clock::time_point::max()));
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (waiter->result) break;
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      // The reply, when it comes, is read and dropped: the connection stays in step.
      waiter->result = base::Fail("redis: the wait was cancelled");
      break;
    }
    if (deadline && Clock::now() >= *deadline) {
      waiter->result = base::Fail("i/o timeout");
      if (link->generation == generation) link->Drop("i/o timeout");
    }
  }
  // A connection whose AUTH or SELECT failed serves nobody.
  if (waiter->setupFailed && link->generation == generation) link->Drop(*waiter->firstError);
  co_return std::move(*waiter->result);
}

}  // namespace cache
