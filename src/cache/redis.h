#pragma once
// Pending sign-in codes in Redis: one code per e-mail address, alive for 300 seconds,
// with a count of wrong codes beside it. The store is built at start-up (Setup), opens
// its connections on demand, and is closed after the listener has stopped (Close).
//
// Keys, the address exactly as the caller gives it (callers give its one canonical spelling):
//   verification_code:<email>           the code (callers store a digest of it)
//   verification_code_attempts:<email>  wrong codes given since the code was stored
//   code_request_recent:<email>         present while the address may not get another mail
//   code_request_hour:<email>           code mails of the address in the current hour
//   failed_tries_day:<email>            wrong codes of the address in the last day (from the first)
//   client_tries:<client>               code requests and sign-in tries of a client this minute
//   sts_requests:<user id>              upload-credential requests of a user this minute
//   sts_credentials:<scope>:<user id>   the user's upload credentials, handed out again while fresh
//                                       (scope: objectstore::CredentialScope of this configuration)
//   client_beacons:<client>             engagement reports of a client this minute
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cache/redis_client.h"
#include "cache/redis_loop.h"
#include "cache/settings.h"

namespace cache {

inline constexpr int64_t kVerificationCodeSeconds = 300;
// Wrong codes after which the stored code is deleted: a six-digit code cannot be guessed
// within its life when each address gets only this many tries.
inline constexpr int64_t kMaxVerificationAttempts = 5;

// The configuration's milliseconds as durations; negative counts read as 0.
RedisConfig FromConfig(const Settings& c);

class Redis {
 public:
  explicit Redis(RedisConfig config) : loop_(config), pool_(std::move(config)) {}

  // MULTI, the commands that `queue` writes with Conn::Queue, EXEC: written in one flush,
  // all replies read together. The error is a transport error or the first error reply,
  // including one inside the reply of EXEC.
  base::Expected<void> MultiCreate(const std::function<void(Conn&)>& queue);
  // The same, returning the reply of EXEC (one element per queued command).
  base::Expected<Reply> MultiGet(const std::function<void(Conn&)>& queue);
  // DEL of the keys as one command.
  base::Expected<void> Delete(std::initializer_list<std::string_view> keys);
  // One command on a borrowed connection.
  base::Expected<Reply> Do(std::initializer_list<std::string_view> args);
  base::Expected<void> Close() {
    loop_.Close();
    return pool_.Close();
  }

  Pool& ConnectionPool() { return pool_; }
  // The same server for coroutines on the event loops.
  LoopRedis& Loop() { return loop_; }

 private:
  LoopRedis loop_;
  Pool pool_;
};

// Builds the pool; no network activity.
std::shared_ptr<Redis> NewRedis(RedisConfig config);

// Start-up: the store from the given settings; logs "初始化Redis完毕.". Never fails,
// whether or not Redis is reachable.
void Setup(const Settings& settings);

// Stores `code` for 300 seconds, replacing an earlier code, and clears the count of
// wrong codes. Logs "创建数据失败: %s\n" on failure.
bool CreateVerificationCode(std::string_view email, std::string_view code);

// The stored code; empty when there is none, it expired, or Redis failed (only the last
// logs "获取数据失败: %s\n").
std::string GetVerificationCode(std::string_view email);

// Removes the code and its count; true also when there was none. Logs "删除数据失败: %s\n".
bool DeleteVerificationCode(std::string_view email);

// To be called once after every wrong code for `email`: counts it, and at the
// kMaxVerificationAttempts-th wrong code deletes the stored code, so the user must ask
// for a new one. Count and deletion happen as one step in Redis. False when Redis failed
// (logged "记录验证码错误次数失败: %s\n").
bool RecordFailedVerification(std::string_view email);

enum class CodeCheck { Match, Wrong, Missing, Capped, Failed };

// Compares `given` with the stored code and acts on the outcome in one Redis step: a match
// deletes the code and its count (a code signs in once, even under concurrent tries); a
// wrong code is counted and the kMaxVerificationAttempts-th deletes the code; no code
// changes nothing. Every wrong code also counts towards the address's daily cap (the
// configured failed_tries_per_day), which neither a new code nor a day's sign-ins reset;
// once it is reached every try is Capped, compared with nothing, until the day's count
// expires 24 hours after its first wrong code. Failed when Redis failed (logged "获取数据失败: %s\n").
boost::asio::awaitable<CodeCheck> CheckVerificationCodeAsync(std::string_view email, std::string_view given);

enum class Allowance { Allowed, Limited, Failed };

// Takes one code mail of the address under the configured limits, in one Redis step; a
// refused request takes nothing. Failed when Redis failed (logged "创建数据失败: %s\n").
boost::asio::awaitable<Allowance> TakeCodeRequestAsync(std::string_view email);
// Counts one code request or sign-in try of the client; Limited past the configured bound.
// Failed when Redis failed (logged "获取数据失败: %s\n").
boost::asio::awaitable<Allowance> TakeClientTryAsync(std::string_view client);
// Counts one engagement report of the client, in a count of its own (reports never use up
// sign-in tries); Limited past the configured bound. Failed when Redis failed (logged
// "获取数据失败: %s\n").
Allowance TakeClientBeacon(std::string_view client);

// The same steps awaited on the caller's event loop (redis_loop.h), with the same keys,
// limits, answers and log lines. The arguments must outlive the await.
boost::asio::awaitable<Allowance> TakeClientBeaconAsync(std::string_view client);

// Counts one call of `key` (e.g. "sts_requests:<user id>") in the current window of
// `windowSeconds`; Limited past `bound`. Failed when Redis failed (logged "获取数据失败: %s\n").
Allowance TakeTry(std::string_view key, int64_t bound, int64_t windowSeconds);
// Counts one upload-credential request of the user under the configured bound (a minute's
// window); Allowed at once when the limit is off.
boost::asio::awaitable<Allowance> TakeStsRequestAsync(std::string_view user);

// A short-lived text kept under `key` (upload credentials handed out again); nullopt when
// there is none or Redis failed (logged "获取数据失败: %s\n"). The text itself is never logged.
boost::asio::awaitable<std::optional<std::string>> GetKeptAsync(std::string_view key);
// Keeps `value` under `key` for `seconds`. False when Redis failed (logged "创建数据失败: %s\n").
boost::asio::awaitable<bool> KeepAsync(std::string_view key, std::string_view value, int64_t seconds);

// Keeps a token's id as revoked until `expiresAt` (Unix seconds). False when Redis failed
// (logged "创建数据失败: %s\n").
boost::asio::awaitable<bool> RevokeTokenAsync(std::string_view id, int64_t expiresAt);
// Whether the token id was revoked; nullopt when Redis failed (logged "获取数据失败: %s\n").
std::optional<bool> TokenRevoked(std::string_view id);
boost::asio::awaitable<std::optional<bool>> TokenRevokedAsync(std::string_view id);

// CreateVerificationCode awaited on the caller's event loop. Every ...Async step here runs on
// the caller's loop (redis_loop.h), and its arguments must outlive the await.
boost::asio::awaitable<bool> CreateVerificationCodeAsync(std::string_view email, std::string_view code);

// Shut-down: closes the pool (failure logged "关闭redis pool失败: %s\n"), then logs
// "Redis关闭.". Every later operation fails.
void Close();

}  // namespace cache
