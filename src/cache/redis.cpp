/*
 * Redis-backed store for sign-in codes, per-client and per-user rate limits, revoked token ids and
 * short-lived kept texts. A single Redis object sits behind a mutex with the configured limits;
 * Setup replaces both together, and each operation first takes its own shared_ptr copy through
 * client(). Blocking calls borrow a connection from the pool, and the ...Async coroutines send the
 * same commands through Loop(). Steps that must read and change keys together run as Lua scripts
 * through EVAL. Before Setup, every call fails with notSetUp and logs.
 */
#include "cache/redis.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace cache {
namespace {

// The e-mail address is appended exactly as given, with no lower-casing or trimming.
constexpr std::string_view kCodePrefix = "verification_code:";
constexpr std::string_view kAttemptsPrefix = "verification_code_attempts:";

// KEYS[1] the code, KEYS[2] the count; ARGV[1] the life in seconds, ARGV[2] the limit.
// The count lives as long as a code can: each wrong code sets its life anew.
constexpr std::string_view kCountFailureScript =
    "local n = redis.call('INCR', KEYS[2])\n"
    "redis.call('EXPIRE', KEYS[2], ARGV[1])\n"
    "if n >= tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) end\n"
    "return n\n";

// KEYS[1] the code, KEYS[2] the count, KEYS[3] the day's count of wrong codes; ARGV[1] the
// given code, ARGV[2] the life, ARGV[3] the limit, ARGV[4] the daily cap (0: none).
// 1 match, -1 wrong, 0 no code, -2 the day's cap is reached (nothing compared). The day's
// count lives apart from any code, so asking for a new code does not reset it.
constexpr std::string_view kCheckScript =
    "local cap = tonumber(ARGV[4])\n"
    "if cap > 0 and tonumber(redis.call('GET', KEYS[3]) or '0') >= cap then return -2 end\n"
    "local v = redis.call('GET', KEYS[1])\n"
    "if not v then return 0 end\n"
    "if v == ARGV[1] then redis.call('DEL', KEYS[1], KEYS[2]) return 1 end\n"
    "local n = redis.call('INCR', KEYS[2])\n"
    "redis.call('EXPIRE', KEYS[2], ARGV[2])\n"
    "if n >= tonumber(ARGV[3]) then redis.call('DEL', KEYS[1]) end\n"
    "if cap > 0 and redis.call('INCR', KEYS[3]) == 1 then redis.call('EXPIRE', KEYS[3], 86400) end\n"
    "return -1\n";

// KEYS[1] the recent mark, KEYS[2] the hour's count; ARGV[1] the interval (0: none),
// ARGV[2] the mails per hour (0: any). 1 taken, 0 refused (nothing changed).
constexpr std::string_view kCodeRequestScript =
    "local interval, hourly = tonumber(ARGV[1]), tonumber(ARGV[2])\n"
    "if interval > 0 and redis.call('EXISTS', KEYS[1]) == 1 then return 0 end\n"
    "if hourly > 0 and tonumber(redis.call('GET', KEYS[2]) or '0') >= hourly then return 0 end\n"
    "if interval > 0 then redis.call('SET', KEYS[1], '1', 'EX', interval) end\n"
    "if hourly > 0 and redis.call('INCR', KEYS[2]) == 1 then redis.call('EXPIRE', KEYS[2], 3600) end\n"
    "return 1\n";

// KEYS[1] the count; ARGV[1] the bound, ARGV[2] the window in seconds. 1 allowed, 0 refused.
constexpr std::string_view kWindowTryScript =
    "local n = redis.call('INCR', KEYS[1])\n"
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[2]) end\n"
    "if n > tonumber(ARGV[1]) then return 0 end\n"
    "return 1\n";

// Guards both redisClient and gLimits; readers copy the value they need and release the lock
// before any Redis traffic.
std::mutex gClientMu;
Settings gLimits;
std::shared_ptr<Redis> redisClient;

// The returned copy keeps the store alive for the caller's whole call, even if Setup replaces it
// meanwhile.
std::shared_ptr<Redis> client() {
  std::lock_guard lock(gClientMu);
  return redisClient;
}

std::string codeKey(std::string_view email) { return std::string(kCodePrefix).append(email); }
std::string attemptsKey(std::string_view email) { return std::string(kAttemptsPrefix).append(email); }

base::Error notSetUp() { return base::Error{"redis: store not set up"}; }

std::string_view kindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Nil: return "nil";
    case Reply::Kind::Status: return "status";
    case Reply::Kind::String: return "string";
    case Reply::Kind::Integer: return "integer";
    case Reply::Kind::Array: return "array";
    case Reply::Kind::Error: return "error";
  }
  return "unknown";
}

// The reply of EXEC as texts: strings stay, a nil element becomes empty text, anything
// else is an error, as is a nil reply as a whole.
base::Expected<std::vector<std::string>> texts(const Reply& reply) {
  // A nil reply as a whole, as EXEC gives for an aborted transaction, fails here rather than
  // reading as no code.
  if (reply.kind != Reply::Kind::Array)
    return base::Fail("redis: unexpected reply type " + std::string(kindName(reply.kind)) + " for a list");
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) {
    // Status elements count as text too, so a queued SET's "OK" survives as a string.
    if (e.kind == Reply::Kind::String || e.kind == Reply::Kind::Status)
      out.push_back(e.text);
    else if (e.kind == Reply::Kind::Nil)
      out.emplace_back();
    else
      return base::Fail("redis: unexpected element type " + std::string(kindName(e.kind)) + " for a text");
  }
  return out;
}

// The reply of a script that answers a number; anything else, the server's error included,
// is a failure.
base::Expected<Reply> integer(base::Expected<Reply> reply) {
  // A transport failure passes through as it is; only a reply of the wrong kind becomes a failure,
  // carrying the server's own text when it is an error reply.
  if (reply && reply->kind != Reply::Kind::Integer)
    return base::Fail(reply->kind == Reply::Kind::Error
                          ? reply->text
                          : "redis: unexpected reply type " + std::string(kindName(reply->kind)));
  return reply;
}

}  // namespace

RedisConfig FromConfig(const Settings& c) {
  // Clamps a negative setting to 0 before it becomes a duration.
  auto nonNegative = [](int64_t v) { return v < 0 ? 0 : v; };
  RedisConfig r;
  r.MaxIdle = nonNegative(c.MaxIdle);
  r.MaxActive = nonNegative(c.MaxActive);
  r.IdleTimeout = std::chrono::milliseconds(nonNegative(c.IdleTimeout));
  r.Address = c.Address;
  r.Password = c.Password;
  r.DialReadTimeout = std::chrono::milliseconds(nonNegative(c.DialReadTimeout));
  r.DialWriteTimeout = std::chrono::milliseconds(nonNegative(c.DialWriteTimeout));
  r.DialConnectTimeout = std::chrono::milliseconds(nonNegative(c.DialConnectTimeout));
  r.DB = c.Database;
  // A borrower never waits without end for a free connection.
  r.WaitTimeout = std::chrono::milliseconds(c.PoolWaitTimeout > 0 ? c.PoolWaitTimeout : 5000);
  return r;
}

// MULTI is only queued, the caller's commands are queued after it, and EXEC sends everything and
// reads the replies; the first error element inside EXEC's array is returned as the failure.
base::Expected<Reply> Redis::MultiGet(const std::function<void(Conn&)>& queue) {
  auto conn = pool_.Get();
  if (!conn) return std::unexpected(conn.error());
  (*conn)->Queue({"MULTI"});
  queue(**conn);
  auto reply = (*conn)->Do({"EXEC"});
  if (!reply) return reply;
  for (const Reply& e : reply->elements) {
    if (e.kind == Reply::Kind::Error) return base::Fail(e.text);
  }
  return reply;
}

// The EXEC reply is dropped; only success or failure is kept.
base::Expected<void> Redis::MultiCreate(const std::function<void(Conn&)>& queue) {
  auto reply = MultiGet(queue);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Expected<Reply> Redis::Do(std::initializer_list<std::string_view> args) {
  auto conn = pool_.Get();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->Do(args);
}

// The number of keys removed is not read, so deleting keys that do not exist still succeeds.
base::Expected<void> Redis::Delete(std::initializer_list<std::string_view> keys) {
  std::vector<std::string_view> args{"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  auto conn = pool_.Get();
  if (!conn) return std::unexpected(conn.error());
  auto reply = (*conn)->Do(args);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::shared_ptr<Redis> NewRedis(RedisConfig config) { return std::make_shared<Redis>(std::move(config)); }

// The store is built outside the lock; the pointer and the limits are swapped together, so a
// reader never pairs new limits with the old store.
void Setup(const Settings& settings) {
  auto store = NewRedis(FromConfig(settings));
  {
    std::lock_guard lock(gClientMu);
    redisClient = std::move(store);
    gLimits = settings;
  }
  LOG_INFO("初始化Redis完毕.");
}

// SET, EXPIRE and DEL run in one transaction: a new code never keeps an old code's count of wrong
// tries, and never exists without its 300-second life.
bool CreateVerificationCode(std::string_view email, std::string_view code) {
  const std::string key = codeKey(email), attempts = attemptsKey(email);
  const std::string life = std::to_string(kVerificationCodeSeconds);
  auto store = client();
  base::Expected<void> result = store ? store->MultiCreate([&](Conn& c) {
    c.Queue({"SET", key, code});
    c.Queue({"EXPIRE", key, life});
    c.Queue({"DEL", attempts});
  })
                                      : std::unexpected(notSetUp());
  if (!result) {
    LOG_ERRORF("创建数据失败: %s\n", result.error());
    return false;
  }
  return true;
}

// A single GET inside MULTI/EXEC; texts turns a nil element into "", so a missing or expired code
// returns "" without a log line.
std::string GetVerificationCode(std::string_view email) {
  const std::string key = codeKey(email);
  auto store = client();
  base::Expected<Reply> reply = store ? store->MultiGet([&](Conn& c) {
    c.Queue({"GET", key});
  })
                                      : std::unexpected(notSetUp());
  base::Expected<std::vector<std::string>> list =
      reply ? texts(*reply) : base::Expected<std::vector<std::string>>(std::unexpected(reply.error()));
  if (!list) {
    LOG_ERRORF("获取数据失败: %s\n", list.error());
    return "";
  }
  // The list is empty only if EXEC answered with no elements.
  return list->empty() ? "" : list->front();
}

bool DeleteVerificationCode(std::string_view email) {
  const std::string key = codeKey(email), attempts = attemptsKey(email);
  auto store = client();
  base::Expected<void> result = store ? store->Delete({key, attempts}) : std::unexpected(notSetUp());
  if (!result) {
    LOG_ERRORF("删除数据失败: %s\n", result.error());
    return false;
  }
  return true;
}

// EVAL with two keys (code, count) and then the script's ARGV, life "300" and limit "5"; the
// returned count is not read, so only a failing call returns false.
bool RecordFailedVerification(std::string_view email) {
  const std::string key = codeKey(email), attempts = attemptsKey(email);
  const std::string life = std::to_string(kVerificationCodeSeconds);
  const std::string limit = std::to_string(kMaxVerificationAttempts);
  auto store = client();
  base::Expected<Reply> reply =
      store ? store->Do({"EVAL", kCountFailureScript, "2", key, attempts, life, limit}) : std::unexpected(notSetUp());
  if (!reply) {
    LOG_ERRORF("记录验证码错误次数失败: %s\n", reply.error());
    return false;
  }
  return true;
}

namespace {

// An empty key2 sends numkeys "1" and leaves it out, so TakeTry sends {"EVAL", script, "1", key,
// limit, window}. The reply must be an integer: 1 is Allowed, any other integer Limited, and
// anything else Failed.
Allowance runLimit(std::string_view script, std::string_view key1, std::string_view key2,
                   std::initializer_list<std::string_view> args, std::string_view failureLine) {
  auto store = client();
  std::vector<std::string_view> cmd{"EVAL", script, key2.empty() ? "1" : "2", key1};
  if (!key2.empty()) cmd.push_back(key2);
  cmd.insert(cmd.end(), args.begin(), args.end());
  // Redis::Do accepts only an initializer list, so the assembled vector is sent on a connection
  // borrowed straight from the pool.
  base::Expected<Reply> reply = integer(store ? [&]() -> base::Expected<Reply> {
    auto conn = store->ConnectionPool().Get();
    if (!conn) return std::unexpected(conn.error());
    return (*conn)->Do(cmd);
  }()
                                               : std::unexpected(notSetUp()));
  if (!reply) {
    // failureLine is a caller-chosen format with one %s, passed as a runtime format.
    LOG_ERRORF(logging::RuntimeFormat{failureLine}, reply.error());
    return Allowance::Failed;
  }
  return reply->integer == 1 ? Allowance::Allowed : Allowance::Limited;
}

}  // namespace

namespace {

// runLimit on the caller's loop.
boost::asio::awaitable<Allowance> runLimitAsync(std::string_view script, std::string_view key1, std::string_view key2,
                                                std::span<const std::string_view> args, std::string_view failureLine) {
  // cmd holds views into the caller's strings, which must stay alive across the await.
  auto store = client();
  std::vector<std::string_view> cmd{"EVAL", script, key2.empty() ? "1" : "2", key1};
  if (!key2.empty()) cmd.push_back(key2);
  cmd.insert(cmd.end(), args.begin(), args.end());
  // Starting as notSetUp means a missing store goes through the same logging and Failed path as a
  // Redis error.
  base::Expected<Reply> reply = std::unexpected(notSetUp());
  if (store) reply = co_await store->Loop().Do(cmd);
  reply = integer(std::move(reply));
  if (!reply) {
    LOG_ERRORF(logging::RuntimeFormat{failureLine}, reply.error());
    co_return Allowance::Failed;
  }
  co_return reply->integer == 1 ? Allowance::Allowed : Allowance::Limited;
}

}  // namespace

// The window opens at the first call and does not slide; with bound 3, calls 1-3 are Allowed and
// the 4th and later are Limited until the key expires, while the count keeps growing.
Allowance TakeTry(std::string_view key, int64_t bound, int64_t windowSeconds) {
  const std::string limit = std::to_string(bound), window = std::to_string(windowSeconds);
  return runLimit(kWindowTryScript, key, "", {limit, window}, "获取数据失败: %s\n");
}

namespace {

// Counts one call of `who` under `prefix` in a minute's window against the configured bound
// that `perMinute` names; Allowed at once when that limit is off.
Allowance takePerMinute(int64_t Settings::*perMinute, std::string_view prefix, std::string_view who) {
  // The member pointer selects which configured bound is read, under the same lock that Setup
  // holds while writing.
  int64_t bound;
  {
    std::lock_guard lock(gClientMu);
    bound = gLimits.*perMinute;
  }
  // A zero or negative bound turns the limit off, and Redis is not contacted.
  if (bound <= 0) return Allowance::Allowed;
  return TakeTry(std::string(prefix).append(who), bound, 60);
}

}  // namespace

Allowance TakeClientBeacon(std::string_view clientAddress) {
  return takePerMinute(&Settings::ClientBeaconsPerMinute, "client_beacons:", clientAddress);
}

// The same steps as takePerMinuteAsync, spelled out for the beacon bound and prefix.
boost::asio::awaitable<Allowance> TakeClientBeaconAsync(std::string_view clientAddress) {
  int64_t bound;
  {
    std::lock_guard lock(gClientMu);
    bound = gLimits.ClientBeaconsPerMinute;
  }
  if (bound <= 0) co_return Allowance::Allowed;
  const std::string key = "client_beacons:" + std::string(clientAddress);
  const std::string limit = std::to_string(bound), window = "60";
  // The views point at limit and window, which live in the coroutine frame until the awaited call
  // returns.
  const std::string_view args[] = {limit, window};
  co_return co_await runLimitAsync(kWindowTryScript, key, "", args, "获取数据失败: %s\n");
}

// EXISTS answers how many of the keys exist, so any non-zero count means revoked; nullopt leaves
// it to the caller whether a Redis failure counts as revoked.
std::optional<bool> TokenRevoked(std::string_view id) {
  const std::string key = "revoked_token:" + std::string(id);
  auto store = client();
  base::Expected<Reply> reply = store ? store->Do({"EXISTS", key}) : std::unexpected(notSetUp());
  // An error or other non-integer reply is turned into a failure instead of being read as an
  // integer.
  if (reply && reply->kind != Reply::Kind::Integer) reply = base::Fail("redis: unexpected reply to EXISTS");
  if (!reply) {
    LOG_ERRORF("获取数据失败: %s\n", reply.error());
    return std::nullopt;
  }
  return reply->integer != 0;
}

boost::asio::awaitable<std::optional<bool>> TokenRevokedAsync(std::string_view id) {
  const std::string key = "revoked_token:" + std::string(id);
  const std::string_view cmd[] = {"EXISTS", key};
  auto store = client();
  base::Expected<Reply> reply = std::unexpected(notSetUp());
  if (store) reply = co_await store->Loop().Do(cmd);
  if (reply && reply->kind != Reply::Kind::Integer) reply = base::Fail("redis: unexpected reply to EXISTS");
  if (!reply) {
    LOG_ERRORF("获取数据失败: %s\n", reply.error());
    co_return std::nullopt;
  }
  co_return reply->integer != 0;
}

namespace {

// One command on the caller's loop; a store not set up fails as the blocking forms do.
boost::asio::awaitable<base::Expected<Reply>> doOnLoop(std::span<const std::string_view> cmd) {
  // Only the store pointer is copied; the command views must outlive the await.
  auto store = client();
  if (!store) co_return std::unexpected(notSetUp());
  co_return co_await store->Loop().Do(cmd);
}

// A reply that is the server's error counts as a failure (SET, GET).
base::Expected<Reply> noErrorReply(base::Expected<Reply> reply) {
  // Only error replies fail; a nil reply, as GET gives for a missing key, passes through.
  if (reply && reply->kind == Reply::Kind::Error) return base::Fail(reply->text);
  return reply;
}

// takePerMinute on the caller's loop.
boost::asio::awaitable<Allowance> takePerMinuteAsync(int64_t Settings::*perMinute, std::string_view prefix,
                                                     std::string_view who) {
  int64_t bound;
  {
    std::lock_guard lock(gClientMu);
    bound = gLimits.*perMinute;
  }
  if (bound <= 0) co_return Allowance::Allowed;
  const std::string key = std::string(prefix).append(who);
  const std::string limit = std::to_string(bound), window = "60";
  const std::string_view args[] = {limit, window};
  co_return co_await runLimitAsync(kWindowTryScript, key, "", args, "获取数据失败: %s\n");
}

}  // namespace

boost::asio::awaitable<bool> CreateVerificationCodeAsync(std::string_view email, std::string_view code) {
  const std::string key = codeKey(email), attempts = attemptsKey(email);
  const std::string life = std::to_string(kVerificationCodeSeconds);
  const std::string_view multi[] = {"MULTI"}, set[] = {"SET", key, code}, expire[] = {"EXPIRE", key, life},
                         del[] = {"DEL", attempts}, exec[] = {"EXEC"};
  // EXEC is last and MULTI first, so SET, EXPIRE and DEL apply together, as in
  // CreateVerificationCode.
  const LoopRedis::Command commands[] = {multi, set, expire, del, exec};
  auto store = client();
  base::Expected<Reply> reply = std::unexpected(notSetUp());
  if (store) reply = co_await store->Loop().Pipeline(commands);
  // As MultiGet: an error inside the reply of EXEC is the failure.
  if (reply)
    for (const Reply& e : reply->elements)
      if (e.kind == Reply::Kind::Error) {
        reply = base::Fail(e.text);
        break;
      }
  if (!reply) {
    LOG_ERRORF("创建数据失败: %s\n", reply.error());
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<CodeCheck> CheckVerificationCodeAsync(std::string_view email, std::string_view given) {
  const std::string key = codeKey(email), attempts = attemptsKey(email);
  const std::string life = std::to_string(kVerificationCodeSeconds);
  const std::string limit = std::to_string(kMaxVerificationAttempts);
  const std::string day = "failed_tries_day:" + std::string(email);
  int64_t cap;
  {
    std::lock_guard lock(gClientMu);
    cap = gLimits.FailedTriesPerDay;
  }
  // A negative configured cap is sent as 0, which the script reads as no daily cap.
  const std::string daily = std::to_string(std::max<int64_t>(cap, 0));
  // After numkeys "3", the keys go in KEYS order (code, count, day) and then ARGV in order (given,
  // life, limit, cap); changing this order breaks the script. With cap 10 and a day's count of 10,
  // the script returns -2 before any GET.
  const std::string_view cmd[] = {"EVAL", kCheckScript, "3", key, attempts, day, given, life, limit, daily};
  base::Expected<Reply> reply = integer(co_await doOnLoop(cmd));
  if (!reply) {
    LOG_ERRORF("获取数据失败: %s\n", reply.error());
    co_return CodeCheck::Failed;
  }
  if (reply->integer == 1) co_return CodeCheck::Match;
  if (reply->integer == -1) co_return CodeCheck::Wrong;
  if (reply->integer == -2) co_return CodeCheck::Capped;
  // 0 (no stored code) and any other unexpected integer both end here.
  co_return CodeCheck::Missing;
}

boost::asio::awaitable<Allowance> TakeCodeRequestAsync(std::string_view email) {
  Settings limits;
  {
    std::lock_guard lock(gClientMu);
    // The whole settings struct is copied so that both limits come from the same Setup.
    limits = gLimits;
  }
  // With both limits off, no keys are touched and no Redis call is made.
  if (limits.CodeInterval <= 0 && limits.CodesPerHour <= 0) co_return Allowance::Allowed;
  const std::string recent = "code_request_recent:" + std::string(email);
  const std::string hour = "code_request_hour:" + std::string(email);
  const std::string interval = std::to_string(std::max<int64_t>(limits.CodeInterval, 0));
  const std::string hourly = std::to_string(std::max<int64_t>(limits.CodesPerHour, 0));
  const std::string_view args[] = {interval, hourly};
  // Two keys make numkeys "2". With interval 60 and hourly 5, a second request within 60 seconds
  // or a sixth within the hour returns 0, and that refusal sets and counts nothing.
  co_return co_await runLimitAsync(kCodeRequestScript, recent, hour, args, "创建数据失败: %s\n");
}

boost::asio::awaitable<Allowance> TakeClientTryAsync(std::string_view clientAddress) {
  co_return co_await takePerMinuteAsync(&Settings::ClientTriesPerMinute, "client_tries:", clientAddress);
}

boost::asio::awaitable<Allowance> TakeStsRequestAsync(std::string_view user) {
  co_return co_await takePerMinuteAsync(&Settings::StsRequestsPerMinute, "sts_requests:", user);
}

// A missing key or any non-string reply gives nullopt with no log line; only Redis failures are
// logged, and the text is moved out.
boost::asio::awaitable<std::optional<std::string>> GetKeptAsync(std::string_view key) {
  const std::string_view cmd[] = {"GET", key};
  base::Expected<Reply> reply = noErrorReply(co_await doOnLoop(cmd));
  if (!reply) {
    LOG_ERRORF("获取数据失败: %s\n", reply.error());
    co_return std::nullopt;
  }
  if (reply->kind != Reply::Kind::String) co_return std::nullopt;
  co_return std::move(reply->text);
}

boost::asio::awaitable<bool> KeepAsync(std::string_view key, std::string_view value, int64_t seconds) {
  const std::string ex = std::to_string(seconds);
  // SET with EX replaces any earlier value and its life in one command.
  const std::string_view cmd[] = {"SET", key, value, "EX", ex};
  base::Expected<Reply> reply = noErrorReply(co_await doOnLoop(cmd));
  if (!reply) {
    LOG_ERRORF("创建数据失败: %s\n", reply.error());
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> RevokeTokenAsync(std::string_view id, int64_t expiresAt) {
  const std::string key = "revoked_token:" + std::string(id), at = std::to_string(expiresAt);
  // EXAT sets an absolute Unix expiry, so the revoked mark vanishes when the token itself would
  // expire.
  const std::string_view cmd[] = {"SET", key, "1", "EXAT", at};
  base::Expected<Reply> reply = noErrorReply(co_await doOnLoop(cmd));
  if (!reply) {
    LOG_ERRORF("创建数据失败: %s\n", reply.error());
    co_return false;
  }
  co_return true;
}

// "Redis关闭." is logged even after a failed close, and the store pointer stays set; closing the
// store closes the loop first and then the pool.
void Close() {
  auto store = client();
  base::Expected<void> result = store ? store->Close() : std::unexpected(notSetUp());
  if (!result) LOG_ERRORF("关闭redis pool失败: %s\n", result.error());
  LOG_INFO("Redis关闭.");
}

}  // namespace cache
