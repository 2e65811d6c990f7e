#include "cache/redis.h"

#include <mutex>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace cache {
namespace {

constexpr std::string_view kCodePrefix = "verification_code:";
constexpr std::string_view kAttemptsPrefix = "verification_code_attempts:";

// KEYS[1] the code, KEYS[2] the count; ARGV[1] the life in seconds, ARGV[2] the limit.
// The count lives as long as a code can: each wrong code sets its life anew.
constexpr std::string_view kCountFailureScript =
    "local n = redis.call('INCR', KEYS[2])\n"
    "redis.call('EXPIRE', KEYS[2], ARGV[1])\n"
    "if n >= tonumber(ARGV[2]) then redis.call('DEL', KEYS[1]) end\n"
    "return n\n";

std::mutex gClientMu;
std::shared_ptr<Redis> redisClient;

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
  if (reply.kind != Reply::Kind::Array)
    return base::Fail("redis: unexpected reply type " + std::string(kindName(reply.kind)) + " for a list");
  std::vector<std::string> out;
  out.reserve(reply.elements.size());
  for (const Reply& e : reply.elements) {
    if (e.kind == Reply::Kind::String || e.kind == Reply::Kind::Status) out.push_back(e.text);
    else if (e.kind == Reply::Kind::Nil) out.emplace_back();
    else return base::Fail("redis: unexpected element type " + std::string(kindName(e.kind)) + " for a text");
  }
  return out;
}

}  // namespace

RedisConfig FromConfig(const Settings& c) {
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
  return r;
}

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

void Setup(const Settings& settings) {
  auto store = NewRedis(FromConfig(settings));
  {
    std::lock_guard lock(gClientMu);
    redisClient = std::move(store);
  }
  LOG_INFO("初始化Redis完毕.");
}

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

std::string GetVerificationCode(std::string_view email) {
  const std::string key = codeKey(email);
  auto store = client();
  base::Expected<Reply> reply =
      store ? store->MultiGet([&](Conn& c) { c.Queue({"GET", key}); }) : std::unexpected(notSetUp());
  base::Expected<std::vector<std::string>> list =
      reply ? texts(*reply) : base::Expected<std::vector<std::string>>(std::unexpected(reply.error()));
  if (!list) {
    LOG_ERRORF("获取数据失败: %s\n", list.error());
    return "";
  }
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

void Close() {
  auto store = client();
  base::Expected<void> result = store ? store->Close() : std::unexpected(notSetUp());
  if (!result) LOG_ERRORF("关闭redis pool失败: %s\n", result.error());
  LOG_INFO("Redis关闭.");
}

}  // namespace cache
