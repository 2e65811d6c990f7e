#include "mail/smtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/encoding.h"
#include "base/file.h"
#include "base/secret.h"

namespace mail {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr size_t kMaxReplyBytes = 64 * 1024;

std::string hostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Server text as it may stand in an error (and so in a log line): printable ASCII only.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

base::Expected<void> waitReady(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return base::Fail(std::string(what) + ": i/o timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return {};  // an error or hang-up shows in the call that follows
    if (r < 0 && errno != EINTR) return base::Fail(std::string(what) + ": poll: " + base::ErrnoText(errno));
  }
}

// ---------------------------------------------------------------- TLS over our own socket

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE when the server has gone;
// this one sends with MSG_NOSIGNAL, and leaves waiting (and its time limits) to us.
int bioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

int bioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, data, static_cast<size_t>(length), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string tlsErrorText(SSL* ssl, int sslError, int savedErrno, std::string_view what) {
  std::string prefix = std::string(what) + ": ";
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return prefix + "certificate verify failed: " + X509_verify_cert_error_string(verify);
    }
  }
  if (unsigned long e = ERR_peek_last_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return prefix + buf;
  }
  if (sslError == SSL_ERROR_ZERO_RETURN || (sslError == SSL_ERROR_SYSCALL && savedErrno == 0))
    return prefix + "connection closed by server";
  return prefix + base::ErrnoText(savedErrno);
}

// One connection, plain or TLS, non-blocking underneath; every call waits at most until
// the deadline it is given.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_) {
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);  // close_notify, not waited for
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
  }

  base::Expected<void> Dial(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
    std::string where = "dial tcp " + hostPort(host, port) + ": ";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
      return base::Fail(where + "lookup " + printable(host) + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    Deadline deadline = Clock::now() + timeout;
    std::string last = "no address";
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        last = "socket: " + base::ErrnoText(errno);
        continue;
      }
      int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
      if (err == EINPROGRESS) {
        if (auto ready = waitReady(fd, POLLOUT, deadline, "connect"); !ready) {
          ::close(fd);
          return base::Fail(where + ready.error().message);
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
      if (err == 0) {
        fd_ = fd;
        return {};
      }
      ::close(fd);
      last = "connect: " + base::ErrnoText(err);
    }
    return base::Fail(where + last);
  }

  base::Expected<void> StartTls(const SmtpSettings& settings, Deadline deadline) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    int loaded = settings.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                         : SSL_CTX_load_verify_file(ctx_, settings.caFile.c_str());
    if (loaded != 1) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls: trusted certificates"));
    ssl_ = SSL_new(ctx_);
    BIO* bio = ssl_ ? BIO_new(socketBioMethod()) : nullptr;
    if (!bio) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls"));
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
    SSL_set_bio(ssl_, bio, bio);
    // SSL_set1_host takes an IP address as one, and checks the certificate's IP entries.
    if (!isIpAddress(settings.host)) SSL_set_tlsext_host_name(ssl_, settings.host.c_str());
    if (SSL_set1_host(ssl_, settings.host.c_str()) != 1)
      return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls: host name"));
    if (auto done = sslLoop([&] { return SSL_connect(ssl_); }, deadline, "tls handshake"); !done)
      return std::unexpected(done.error());
    return {};
  }

  base::Expected<void> Write(std::string_view data, Deadline deadline, std::string_view what) {
    size_t done = 0;
    while (done < data.size()) {
      if (ssl_) {
        size_t written = 0;
        auto r = sslLoop(
            [&] { return SSL_write_ex(ssl_, data.data() + done, data.size() - done, &written); }, deadline, what);
        if (!r) return std::unexpected(r.error());
        done += written;
        continue;
      }
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = waitReady(fd_, POLLOUT, deadline, what); !ready) return ready;
      } else if (errno != EINTR) {
        return base::Fail(std::string(what) + ": " + base::ErrnoText(errno));
      }
    }
    return {};
  }

  // One line without its CRLF (a bare LF is taken as well).
  base::Expected<std::string> ReadLine(Deadline deadline, std::string_view what) {
    for (;;) {
      if (size_t eol = input_.find('\n'); eol != std::string::npos) {
        std::string line = input_.substr(0, eol);
        input_.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (input_.size() > kMaxReplyBytes) return base::Fail(std::string(what) + ": reply too long");
      char buf[4096];
      auto n = readSome(buf, sizeof buf, deadline, what);
      if (!n) return std::unexpected(n.error());
      input_.append(buf, *n);
    }
  }

  bool Encrypted() const { return ssl_ != nullptr; }
  // Bytes that arrived after the last line read; before a TLS handshake there must be none,
  // or a man in the middle could have slipped in answers that would count as encrypted.
  bool HasUnreadInput() const { return !input_.empty(); }

 private:
  // Runs an SSL call until it succeeds, waiting for the socket in between.
  template <class Op>
  base::Expected<int> sslLoop(Op op, Deadline deadline, std::string_view what) {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      int r = op();
      if (r > 0) return r;
      int savedErrno = errno;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto ready = waitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what); !ready)
          return std::unexpected(ready.error());
        continue;
      }
      return base::Fail(tlsErrorText(ssl_, e, savedErrno, what));
    }
  }

  base::Expected<size_t> readSome(char* buf, size_t size, Deadline deadline, std::string_view what) {
    if (ssl_) {
      size_t got = 0;
      auto r = sslLoop([&] { return SSL_read_ex(ssl_, buf, size, &got); }, deadline, what);
      if (!r) return std::unexpected(r.error());
      return got;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(std::string(what) + ": connection closed by server");
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = waitReady(fd_, POLLIN, deadline, what); !ready) return std::unexpected(ready.error());
      } else if (errno != EINTR) {
        return base::Fail(std::string(what) + ": " + base::ErrnoText(errno));
      }
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string input_;
};

// ---------------------------------------------------------------- the dialogue

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code
};

std::string describe(const Reply& reply) {
  std::string text;
  for (const auto& line : reply.lines) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return std::to_string(reply.code) + (text.empty() ? "" : " " + printable(text));
}

struct Extensions {
  bool startTls = false;
  std::optional<std::vector<std::string>> auth;
};

class Dialogue {
 public:
  Dialogue(Connection& connection, const SmtpSettings& settings)
      : connection_(connection), settings_(settings), end_(Clock::now() + settings.sessionTimeout) {}

  Deadline Step() const { return std::min(Clock::now() + settings_.ioTimeout, end_); }

  base::Expected<Reply> Read(std::string_view what) {
    Deadline deadline = Step();
    Reply reply;
    size_t bytes = 0;
    for (;;) {
      auto line = connection_.ReadLine(deadline, what);
      if (!line) return std::unexpected(line.error());
      bytes += line->size();
      const std::string& l = *line;
      bool wellFormed = l.size() >= 3 && std::isdigit(static_cast<unsigned char>(l[0])) &&
                        std::isdigit(static_cast<unsigned char>(l[1])) &&
                        std::isdigit(static_cast<unsigned char>(l[2])) && (l.size() == 3 || l[3] == ' ' || l[3] == '-');
      int code = wellFormed ? std::stoi(l.substr(0, 3)) : 0;
      if (!wellFormed || (!reply.lines.empty() && code != reply.code) || bytes > kMaxReplyBytes)
        return base::Fail(std::string(what) + ": malformed reply from server");
      reply.code = code;
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // `what` names the command in errors; the line itself is never repeated there.
  base::Expected<Reply> Command(std::string_view line, std::string_view what) {
    std::string data(line);
    data += "\r\n";
    auto written = connection_.Write(data, Step(), what);
    OPENSSL_cleanse(data.data(), data.size());
    if (!written) return std::unexpected(written.error());
    return Read(what);
  }

  base::Expected<void> Expect(std::string_view line, std::string_view what, std::initializer_list<int> codes) {
    auto reply = Command(line, what);
    if (!reply) return std::unexpected(reply.error());
    if (std::ranges::find(codes, reply->code) == codes.end())
      return base::Fail(std::string(what) + " refused: " + describe(*reply));
    return {};
  }

 private:
  Connection& connection_;
  const SmtpSettings& settings_;
  Deadline end_;
};

Extensions parseExtensions(const Reply& ehlo) {
  Extensions ext;
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::vector<std::string> words;
    std::string word;
    for (char c : ehlo.lines[i] + ' ') {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(upper(word));
        word.clear();
      } else {
        word += c;
      }
    }
    if (words.empty()) continue;
    if (words[0] == "STARTTLS") ext.startTls = true;
    // "AUTH=LOGIN PLAIN" is how some older servers write it.
    if (words[0] == "AUTH" || words[0].starts_with("AUTH=")) {
      if (!ext.auth) ext.auth.emplace();
      if (words[0].size() > 5) ext.auth->push_back(words[0].substr(5));
      ext.auth->insert(ext.auth->end(), words.begin() + 1, words.end());
    }
  }
  return ext;
}

base::Expected<Extensions> hello(Dialogue& dialogue) {
  auto ehlo = dialogue.Command("EHLO localhost", "EHLO");
  if (!ehlo) return std::unexpected(ehlo.error());
  if (ehlo->code == 250) return parseExtensions(*ehlo);
  if (auto helo = dialogue.Expect("HELO localhost", "HELO", {250}); !helo) return std::unexpected(helo.error());
  return Extensions{};
}

// The error of a failed AUTH: the server's verdict, but never a 334 line, which carries the
// exchange itself.
base::Error authRefused(std::string_view mechanism, const Reply& reply) {
  std::string what = "AUTH " + std::string(mechanism);
  if (reply.code == 334) return {what + ": unexpected challenge"};
  return {what + " refused: " + describe(reply)};
}

base::Expected<void> authenticate(Dialogue& dialogue, SmtpAuthMechanism mechanism, const SmtpSettings& settings) {
  auto step = [&](std::string_view line, std::string_view name, int expected) -> base::Expected<Reply> {
    auto reply = dialogue.Command(line, "AUTH " + std::string(name));
    if (!reply) return reply;
    if (reply->code != expected) return std::unexpected(authRefused(name, *reply));
    return reply;
  };
  switch (mechanism) {
    case SmtpAuthMechanism::None:
      return {};
    case SmtpAuthMechanism::Plain: {
      // Lines that carry credentials are wiped once sent.
      base::Secret blob(std::string(1, '\0') + settings.userName + '\0' + settings.password);
      base::Secret line("AUTH PLAIN " + base::Base64Encode(*blob));
      if (auto r = step(*line, "PLAIN", 235); !r) return std::unexpected(r.error());
      return {};
    }
    case SmtpAuthMechanism::Login: {
      if (auto r = step("AUTH LOGIN", "LOGIN", 334); !r) return std::unexpected(r.error());
      if (auto r = step(base::Base64Encode(settings.userName), "LOGIN", 334); !r) return std::unexpected(r.error());
      base::Secret password(base::Base64Encode(settings.password));
      if (auto r = step(*password, "LOGIN", 235); !r) return std::unexpected(r.error());
      return {};
    }
    case SmtpAuthMechanism::CramMd5: {
      auto challenge = step("AUTH CRAM-MD5", "CRAM-MD5", 334);
      if (!challenge) return std::unexpected(challenge.error());
      auto decoded = base::Base64Decode(challenge->lines.empty() ? "" : challenge->lines[0]);
      if (!decoded || decoded->empty()) return base::Fail("AUTH CRAM-MD5: malformed challenge");
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (!HMAC(EVP_md5(), settings.password.data(), static_cast<int>(settings.password.size()),
                reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(), digest, &length))
        return base::Fail("AUTH CRAM-MD5: HMAC-MD5 unavailable");
      static constexpr char kHex[] = "0123456789abcdef";
      std::string text = settings.userName + ' ';
      for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
      }
      base::Secret response(std::move(text));
      base::Secret line(base::Base64Encode(*response));
      if (auto r = step(*line, "CRAM-MD5", 235); !r) return std::unexpected(r.error());
      return {};
    }
  }
  return {};
}

// RFC 5321 transparency: a line that begins with "." gets a second one.
std::string dotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

base::Expected<SmtpAuthMechanism> ChooseSmtpAuth(std::string_view userName,
                                                 const std::optional<std::vector<std::string>>& advertised,
                                                 bool encrypted, std::string_view host) {
  if (userName.empty() || !advertised) return SmtpAuthMechanism::None;
  auto listed = [&](std::string_view name) {
    return std::ranges::any_of(*advertised, [&](const std::string& m) { return upper(m) == name; });
  };
  if (listed("CRAM-MD5")) return SmtpAuthMechanism::CramMd5;
  if (listed("LOGIN") && !listed("PLAIN")) return SmtpAuthMechanism::Login;
  bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (!encrypted && !local)
    return base::Fail("AUTH PLAIN refused: the connection to " + printable(host) + " is not encrypted");
  return SmtpAuthMechanism::Plain;
}

bool IsSafeMailAddress(std::string_view address) {
  if (address.empty()) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  return true;
}

base::Expected<void> SmtpSend(const SmtpSettings& settings, std::string_view from, std::string_view to,
                              std::string_view message) {
  if (!IsSafeMailAddress(from)) return base::Fail("sender address is empty or holds a forbidden character");
  if (!IsSafeMailAddress(to)) return base::Fail("recipient address is empty or holds a forbidden character");
  if (settings.port < 1 || settings.port > 65535) return base::Fail("invalid port " + std::to_string(settings.port));

  Connection connection;
  if (auto dialed = connection.Dial(settings.host, settings.port, settings.connectTimeout); !dialed) return dialed;
  Dialogue dialogue(connection, settings);
  if (settings.implicitTls) {
    if (auto tls = connection.StartTls(settings, dialogue.Step()); !tls) return tls;
  }
  auto greeting = dialogue.Read("greeting");
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return base::Fail("greeting refused: " + describe(*greeting));

  auto extensions = hello(dialogue);
  if (!extensions) return std::unexpected(extensions.error());
  if (!connection.Encrypted() && extensions->startTls) {
    if (auto r = dialogue.Expect("STARTTLS", "STARTTLS", {220}); !r) return r;
    if (connection.HasUnreadInput()) return base::Fail("STARTTLS: server sent data before the TLS handshake");
    if (auto tls = connection.StartTls(settings, dialogue.Step()); !tls) return tls;
    extensions = hello(dialogue);
    if (!extensions) return std::unexpected(extensions.error());
  }

  auto mechanism = ChooseSmtpAuth(settings.userName, extensions->auth, connection.Encrypted(), settings.host);
  if (!mechanism) return std::unexpected(mechanism.error());
  if (auto authed = authenticate(dialogue, *mechanism, settings); !authed) return authed;

  if (auto r = dialogue.Expect("MAIL FROM:<" + std::string(from) + ">", "MAIL FROM", {250}); !r) return r;
  if (auto r = dialogue.Expect("RCPT TO:<" + std::string(to) + ">", "RCPT TO", {250, 251}); !r) return r;
  if (auto r = dialogue.Expect("DATA", "DATA", {354}); !r) return r;
  if (auto w = connection.Write(dotStuffed(message), dialogue.Step(), "DATA"); !w) return w;
  auto accepted = dialogue.Read("DATA");
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 250) return base::Fail("message refused: " + describe(*accepted));
  // The message is accepted; a server that answers QUIT badly changes nothing.
  (void)dialogue.Command("QUIT", "QUIT");
  return {};
}

}  // namespace mail
