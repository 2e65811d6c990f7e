#pragma once
// What both Redis clients (the blocking one and the one on the event loops) share: replies as
// our own type, error texts, the server's address, and SIGPIPE held back while hiredis writes.
// Inside src/cache only.
#include <signal.h>

#include <string>

#include "base/error.h"
#include "cache/redis_client.h"

struct redisReply;

namespace cache::detail {

Reply Convert(const redisReply* r);

// hiredis's error texts start with a capital; ours do not.
std::string LowerFirst(std::string s);

struct HostPort {
  std::string host;
  int port = 0;
};
// "host:port" ("[v6]:port"); an empty host is 127.0.0.1.
base::Expected<HostPort> SplitAddress(const std::string& address);

// hiredis writes with plain write(): a peer that has gone away would raise SIGPIPE and end
// the process. The signal is held back for this thread while hiredis writes, and a
// SIGPIPE that became pending meanwhile is taken before the old mask comes back.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool alreadyPending_ = false;
};

}  // namespace cache::detail
