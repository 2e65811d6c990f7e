/*
 * Turns hiredis replies into the library's own Reply tree, parses "host:port" server addresses,
 * and holds SIGPIPE back on the calling thread around hiredis writes. Convert walks nested arrays
 * recursively. SplitAddress accepts a bracketed IPv6 host. SigpipeGuard keeps the signal mask it
 * replaced and restores it in its destructor, after draining any SIGPIPE raised while the guard
 * was alive.
 */
#include "cache/hiredis_common.h"

#include <hiredis/hiredis.h>
#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>

namespace cache::detail {

// Any reply type not matched below (nil included) becomes Kind::Nil; integer is copied for every
// kind, and text only for string, status and error replies.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING: out.kind = Reply::Kind::String; break;
    case REDIS_REPLY_STATUS: out.kind = Reply::Kind::Status; break;
    case REDIS_REPLY_ERROR: out.kind = Reply::Kind::Error; break;
    case REDIS_REPLY_INTEGER: out.kind = Reply::Kind::Integer; break;
    case REDIS_REPLY_ARRAY: out.kind = Reply::Kind::Array; break;
    default: out.kind = Reply::Kind::Nil; break;
  }
  if (r->str && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR))
    out.text.assign(r->str, r->len);
  out.integer = r->integer;
  if (r->type == REDIS_REPLY_ARRAY) {
    out.elements.reserve(r->elements);
    for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
  }
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

base::Expected<HostPort> SplitAddress(const std::string& address) {
  // The last colon is taken, so "[::1]:6379" splits into host "[::1]" (then "::1") and port
  // "6379".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail("missing port in address");
  HostPort hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  std::string_view port = std::string_view(address).substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), hp.port);
  // The port must be all digits and in 0..65535: "6379x", "" and "70000" all fail.
  if (ec != std::errc{} || end != port.data() + port.size() || port.empty() || hp.port < 0 || hp.port > 65535)
    return base::Fail("unknown port");
  if (hp.host.empty()) hp.host = "127.0.0.1";
  return hp;
}

SigpipeGuard::SigpipeGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE already pending before the guard is left alone, and the mask is not changed, so the
  // destructor has nothing to undo.
  alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  if (!alreadyPending_) pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (alreadyPending_) return;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{};
    // A zero timeout takes the pending SIGPIPE without waiting; it is retried only when
    // interrupted, so the restored mask cannot deliver it.
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace cache::detail
