#pragma once
// Redis awaited by coroutines on the event loops: hiredis's asynchronous interface, its socket
// watched by the loop that issues the command, so that no thread waits for Redis.
//
// Each loop keeps one connection per store, opened at its first command and opened again
// after the server closed it or a deadline passed. Commands of every coroutine on the loop
// share that connection: they are written as they come and their replies are read in order
// (Redis answers a connection's commands in the order it received them). A loop is run by
// one thread (the listener's loops, base::Wait's); the connection is only touched there and
// ends with its loop.
//
// The configured host is looked up once, when the store is made (at start-up), and every
// loop connects to the address found then, so that no name is looked up on a loop.
//
//   cache::LoopRedis redis(config);
//   std::array<std::string_view, 2> get{"GET", key};  // named: GCC 12 cannot build a braced list in an await
//   base::Expected<cache::Reply> reply = co_await redis.Do(get);
//
// Deadlines are those of the blocking client: a command's reply must come within the read
// timeout (DialReadTimeout; 0: no deadline), plus the connect timeout when the command opens
// the connection. Past it the command fails with "i/o timeout" and the connection is closed,
// so that a late reply never answers a later command; the commands that waited on it with
// this one fail alike.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cache/redis_client.h"

namespace cache {

class LoopRedis {
 public:
  using Command = std::span<const std::string_view>;
  template <class T>
  using Task = boost::asio::awaitable<T>;

  explicit LoopRedis(RedisConfig config);  // opens nothing
  ~LoopRedis();                            // as Close
  LoopRedis(const LoopRedis&) = delete;
  LoopRedis& operator=(const LoopRedis&) = delete;

  // One command on this loop's connection. The result is its reply; the error a transport
  // error, "i/o timeout", or the server's error reply (as Conn::Do). The arguments are sent
  // before the first suspension; they must outlive the await all the same (await at once).
  Task<base::Expected<Reply>> Do(Command command);
  // The commands written together (MULTI ... EXEC); the result is the last one's reply, the
  // error the first error reply or a transport error.
  Task<base::Expected<Reply>> Pipeline(std::span<const Command> commands);

  // Every later command fails; a loop's connection closes at that loop's next command or
  // with the loop.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace cache
