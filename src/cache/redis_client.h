#pragma once
// Our own connection pool over hiredis. hiredis stays inside src/cache: callers see Reply,
// Conn and Pool only.
//
// Connections are opened on demand (a new Pool opens none), reused newest first, and
// never tested before use. A connection that met a transport or protocol error is closed
// when it is given back instead of going to the idle list.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct redisContext;

namespace cache {

struct RedisConfig {
  int64_t MaxIdle = 0;    // idle connections kept
  int64_t MaxActive = 0;  // open connections at once; 0: no limit
  std::chrono::milliseconds IdleTimeout{0};  // an idle connection older than this is closed; 0: never
  std::string Address;    // host:port over TCP
  std::string Password;   // AUTH after connecting when not empty
  std::chrono::milliseconds DialReadTimeout{0};     // 0: none
  std::chrono::milliseconds DialWriteTimeout{0};    // 0: none
  std::chrono::milliseconds DialConnectTimeout{0};  // 0: none
  int64_t DB = 0;         // SELECT after connecting when not 0
};

struct Reply {
  enum class Kind { Nil, Status, String, Integer, Array, Error };
  Kind kind = Kind::Nil;
  std::string text;  // Status, String, Error
  int64_t integer = 0;
  std::vector<Reply> elements;
};

// One open connection. Commands are always sent as argument vectors, so no argument is
// ever parsed as part of the command text.
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes one command into the output buffer; nothing travels until the next Do or Exec.
  void Queue(std::span<const std::string_view> args);
  void Queue(std::initializer_list<std::string_view> args) { Queue(std::span(args.begin(), args.size())); }

  // Sends what is queued plus this command in one write and reads every reply; the result
  // is the reply to this command, the error a transport error or the first error reply.
  base::Expected<Reply> Do(std::span<const std::string_view> args);
  base::Expected<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::span(args.begin(), args.size()));
  }

  // True after a transport or protocol error: the connection must not be reused.
  bool Broken() const;

 private:
  friend class Pool;
  explicit Conn(redisContext* context) : context_(context) {}

  redisContext* context_;
  int pending_ = 0;  // commands queued whose replies are unread
  std::chrono::steady_clock::time_point idleSince_{};
};

class Pool {
 public:
  // A borrowed connection; given back to the pool when it goes out of scope.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  struct Stats {
    int64_t active = 0;   // open connections, lent or idle
    int64_t idle = 0;
    int64_t waiting = 0;  // borrowers blocked on MaxActive
  };

  explicit Pool(RedisConfig config);  // opens nothing
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection, or a new one; waits without deadline while MaxActive are lent.
  // Fails when the pool is closed or a new connection cannot be opened and set up.
  base::Expected<Lease> Get();

  // Closes the idle connections and refuses every later Get; waiting borrowers fail.
  // Lent connections are closed as they come back.
  base::Expected<void> Close();

  Stats Statistics() const;

 private:
  void put(std::unique_ptr<Conn> conn);
  base::Expected<std::unique_ptr<Conn>> dial() const;

  const RedisConfig config_;
  mutable std::mutex mu_;
  std::condition_variable available_;
  std::deque<std::unique_ptr<Conn>> idle_;  // front: most recently given back
  int64_t active_ = 0;
  int64_t waiting_ = 0;
  bool closed_ = false;
};

}  // namespace cache
