#pragma once
// A small SMTP client over TCP and OpenSSL: one connection per message, closed afterwards.
// Written by hand rather than on libcurl because the choice of the AUTH mechanism, and the
// refusal of PLAIN in clear text, depend on what the server advertises, which curl neither
// shows nor lets the caller decide.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mail {

struct SmtpSettings {
  std::string host;
  int64_t port = 0;
  std::string userName, password;  // an empty userName means no AUTH at all
  // TLS from the first byte; otherwise STARTTLS when the server offers it.
  bool implicitTls = false;
  // PEM file of trusted certificates; empty means the system store.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10'000};
  // The longest wait for one step: a TLS handshake, writing a command or the message,
  // reading one reply.
  std::chrono::milliseconds ioTimeout{30'000};
  // The longest whole dialogue after the connection stands, so that a server that answers
  // just in time at every step still cannot hold the caller for long.
  std::chrono::milliseconds sessionTimeout{120'000};
};

enum class SmtpAuthMechanism { None, CramMd5, Login, Plain };

// The AUTH mechanism for a dialogue. `advertised` holds the mechanisms after "AUTH" in the
// EHLO answer (upper case), nullopt when the server offers no AUTH. CRAM-MD5 when listed;
// else LOGIN when LOGIN is listed and PLAIN is not; else PLAIN, which is refused on a
// connection in clear text unless `host` names this machine.
base::Expected<SmtpAuthMechanism> ChooseSmtpAuth(std::string_view userName,
                                                 const std::optional<std::vector<std::string>>& advertised,
                                                 bool encrypted, std::string_view host);

// An envelope address that can be written into MAIL FROM / RCPT TO and a header as it is:
// not empty, no control characters (CR and LF above all), no white space, no angle brackets.
bool IsSafeMailAddress(std::string_view address);

// Sends `message` (CRLF lines, as BuildMessage writes it) from `from` to `to`. The error
// text names the step and the server's answer; it never holds the password, the AUTH
// exchange or the message.
base::Expected<void> SmtpSend(const SmtpSettings& settings, std::string_view from, std::string_view to,
                              std::string_view message);

}  // namespace mail
