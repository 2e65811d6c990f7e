#pragma once
// The SMTP client's transport: one TCP connection, plain or TLS (from the first byte or after
// STARTTLS), non-blocking underneath, where every call waits at most until the deadline it is
// given. The dialogue itself lives in smtp.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

struct ssl_st;
struct ssl_ctx_st;

namespace mail {

using SmtpClock = std::chrono::steady_clock;
using SmtpDeadline = SmtpClock::time_point;

// The most a reply (all its lines) may hold.
inline constexpr size_t kMaxSmtpReplyBytes = 64 * 1024;

// Server text as it may stand in an error (and so in a log line): printable ASCII only.
std::string Printable(std::string_view s);

class SmtpConnection {
 public:
  SmtpConnection() = default;
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;
  ~SmtpConnection();

  base::Expected<void> Dial(const std::string& host, int64_t port, std::chrono::milliseconds timeout);
  // The TLS handshake, checking the server's certificate against `host` and the trusted
  // certificates of `caFile` (empty: the system store).
  base::Expected<void> StartTls(const std::string& host, const std::string& caFile, SmtpDeadline deadline);
  base::Expected<void> Write(std::string_view data, SmtpDeadline deadline, std::string_view what);
  // One line without its CRLF (a bare LF is taken as well).
  base::Expected<std::string> ReadLine(SmtpDeadline deadline, std::string_view what);

  bool Encrypted() const { return ssl_ != nullptr; }
  // Bytes that arrived after the last line read; before a TLS handshake there must be none,
  // or a man in the middle could have slipped in answers that would count as encrypted.
  bool HasUnreadInput() const { return !input_.empty(); }

 private:
  template <class Op>
  base::Expected<int> sslLoop(Op op, SmtpDeadline deadline, std::string_view what);
  base::Expected<size_t> readSome(char* buf, size_t size, SmtpDeadline deadline, std::string_view what);

  int fd_ = -1;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  std::string input_;
};

}  // namespace mail
