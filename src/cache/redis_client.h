#pragma once
// Connections to Redis over hiredis, in the shared pool of base/pool.h. hiredis stays inside
// src/cache: callers see Reply, Conn and Pool only.
//
// Connections are opened on demand (a new Pool opens none) and reused newest first; an idle
// one is checked before reuse. A connection that met a transport or protocol error is closed
// when it is given back instead of going to the idle list.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/pool.h"

struct redisContext;

namespace cache {

struct RedisConfig {
  int64_t MaxIdle = 0;                              // idle connections kept
  int64_t MaxActive = 0;                            // open connections at once; 0: no limit
  std::chrono::milliseconds IdleTimeout{0};         // an idle connection older than this is closed; 0: never
  std::string Address;                              // host:port over TCP
  std::string Password;                             // AUTH after connecting when not empty
  std::chrono::milliseconds DialReadTimeout{0};     // 0: none
  std::chrono::milliseconds DialWriteTimeout{0};    // 0: none
  std::chrono::milliseconds DialConnectTimeout{0};  // 0: none
  int64_t DB = 0;                                   // SELECT after connecting when not 0
  std::chrono::milliseconds WaitTimeout{0};         // longest wait for a free connection; 0: none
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
  // False when the server closed its end (or sent something unasked) while it sat idle.
  bool StillOpen() const;

 private:
  friend class Pool;
  explicit Conn(redisContext* context) : context_(context) {}

  redisContext* context_;
  int pending_ = 0;  // commands queued whose replies are unread
};

// The pool of base/pool.h over Conn: an idle connection is checked before it is lent again,
// so one that the server closed meanwhile (a restart, its timeout) costs no command.
class Pool : public base::Pool<Conn> {
 public:
  explicit Pool(RedisConfig config);  // opens nothing
  // Closes the idle connections and refuses every later Get; waiting borrowers fail.
  // Lent connections are closed as they come back.
  base::Expected<void> Close() {
    base::Pool<Conn>::Close();
    return {};
  }

 private:
  static base::Expected<std::unique_ptr<Conn>> dial(const RedisConfig& config);
};

}  // namespace cache
