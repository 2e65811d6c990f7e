/*
 * Supplies the byte stream under the SMTP dialogue. Dial connects a non-blocking socket, trying
 * each resolved address within one deadline. StartTls then lays an OpenSSL session over that same
 * socket through a custom BIO, so it needs a dialed connection. Write and ReadLine go through TLS
 * once ssl_ is set and through the plain socket before that. Every wait is a poll bounded by the
 * caller's deadline, so no call blocks past it. ReadLine keeps bytes beyond the returned line in
 * input_ for the next call.
 */
#include "mail/smtp_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "base/file.h"

namespace mail {
namespace {

using Clock = SmtpClock;
using Deadline = SmtpDeadline;

// IPv6 literals hold colons, so they are bracketed: "::1" with port 587 gives "[::1]:587", while
// "mail.example" gives "mail.example:587".
std::string hostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

bool isIpAddress(const std::string& host) {
  // Sized for the larger family, so either inet_pton call fits.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

int remainingMs(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamps to poll's int range; a deadline already past gives 0, which waitReady reports as a
  // timeout.
  return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

base::Expected<void> waitReady(int fd, short events, Deadline deadline, std::string_view what) {
  for (;;) {
    int ms = remainingMs(deadline);
    if (ms == 0) return base::Fail(std::string(what) + ": i/o timeout");
    pollfd p{fd, events, 0};
    // A signal (EINTR) or a poll that returns 0 loops back with the time recomputed, so the loop
    // ends only on readiness, a real poll error or the deadline.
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
  // StartTls stores the descriptor itself as the BIO's data pointer.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  // The retry flag makes OpenSSL report WANT_WRITE, which sslLoop answers by polling until the
  // socket is writable.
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

// Nothing is buffered here, so a flush succeeds at once; every other control reports 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // Without the init flag OpenSSL would refuse to read or write through the BIO.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  // Built once per process on first use and never freed; the static's initialisation is
  // thread-safe.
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

// Precedence: a failed certificate check first, then the newest entry of OpenSSL's error queue,
// then a closed connection, then errno. The queue is cleared so that a later call on the same
// thread sees no stale error.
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
  // SYSCALL with errno 0 is an end of stream without close_notify, reported as a closure like
  // ZERO_RETURN.
  if (sslError == SSL_ERROR_ZERO_RETURN || (sslError == SSL_ERROR_SYSCALL && savedErrno == 0))
    return prefix + "connection closed by server";
  return prefix + base::ErrnoText(savedErrno);
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out(s);
  // Each byte outside printable ASCII, including CR, LF, tab and each byte of a UTF-8 character,
  // becomes '?', so server text cannot split a log line.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  return out;
}

SmtpConnection::~SmtpConnection() {
  if (ssl_) {
    // close_notify is only sent after a finished handshake.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);  // close_notify, not waited for
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  // Drops errors the shutdown may have queued on this thread.
  ERR_clear_error();
}

base::Expected<void> SmtpConnection::Dial(const std::string& host, int64_t port, std::chrono::milliseconds timeout) {
  std::string where = "dial tcp " + hostPort(host, port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return base::Fail(where + "lookup " + Printable(host) + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // One deadline for all addresses, counted from after the lookup, which it does not bound.
  Deadline deadline = Clock::now() + timeout;
  std::string last = "no address";
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and the wait is left to poll and the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + base::ErrnoText(errno);
      continue;
    }
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // A timeout ends the whole dial; the next address is not tried.
      if (auto ready = waitReady(fd, POLLOUT, deadline, "connect"); !ready) {
        ::close(fd);
        return base::Fail(where + ready.error().message);
      }
      // SO_ERROR holds the outcome of the pending connect: 0 when it succeeded.
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err == 0) {
      fd_ = fd;
      return {};
    }
    ::close(fd);
    // A failed address is closed and the next one tried; only the last failure is reported.
    last = "connect: " + base::ErrnoText(err);
  }
  return base::Fail(where + last);
}

// Runs an SSL call until it succeeds, waiting for the socket in between.
template <class Op>
base::Expected<int> SmtpConnection::sslLoop(Op op, Deadline deadline, std::string_view what) {
  for (;;) {
    // The queue and errno are cleared before each attempt so SSL_get_error and savedErrno see only
    // this call.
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

base::Expected<void> SmtpConnection::StartTls(const std::string& host, const std::string& caFile,
                                              SmtpDeadline deadline) {
  // A context per connection, freed in the destructor; TLS below 1.2 is refused and the peer's
  // certificate must verify.
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls"));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // An empty caFile means the system's default trust paths.
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_) : SSL_CTX_load_verify_file(ctx_, caFile.c_str());
  if (loaded != 1) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls: trusted certificates"));
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ ? BIO_new(socketBioMethod()) : nullptr;
  if (!bio) return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // One BIO serves both directions; from here the SSL object owns it and SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
  // SSL_set1_host takes an IP address as one, and checks the certificate's IP entries.
  if (!isIpAddress(host)) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (SSL_set1_host(ssl_, host.c_str()) != 1)
    return base::Fail(tlsErrorText(nullptr, SSL_ERROR_SSL, 0, "tls: host name"));
  // The handshake retries through sslLoop within the given deadline.
  if (auto done = sslLoop([&] { return SSL_connect(ssl_); }, deadline, "tls handshake"); !done)
    return std::unexpected(done.error());
  return {};
}

base::Expected<void> SmtpConnection::Write(std::string_view data, Deadline deadline, std::string_view what) {
  size_t done = 0;
  // Partial writes, plain or TLS, continue from `done` until every byte is sent.
  while (done < data.size()) {
    if (ssl_) {
      size_t written = 0;
      auto r =
          sslLoop([&] { return SSL_write_ex(ssl_, data.data() + done, data.size() - done, &written); }, deadline, what);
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

base::Expected<std::string> SmtpConnection::ReadLine(Deadline deadline, std::string_view what) {
  for (;;) {
    // The line is returned without its LF and one trailing CR; bytes after it stay buffered.
    if (size_t eol = input_.find('\n'); eol != std::string::npos) {
      std::string line = input_.substr(0, eol);
      input_.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only while no line end has arrived, so a server that never sends LF cannot grow the
    // buffer without bound.
    if (input_.size() > kMaxSmtpReplyBytes) return base::Fail(std::string(what) + ": reply too long");
    char buf[4096];
    auto n = readSome(buf, sizeof buf, deadline, what);
    if (!n) return std::unexpected(n.error());
    input_.append(buf, *n);
  }
}

base::Expected<size_t> SmtpConnection::readSome(char* buf, size_t size, Deadline deadline, std::string_view what) {
  if (ssl_) {
    size_t got = 0;
    // sslLoop does the waiting; a TLS end of stream comes back as an error text from tlsErrorText.
    auto r = sslLoop([&] { return SSL_read_ex(ssl_, buf, size, &got); }, deadline, what);
    if (!r) return std::unexpected(r.error());
    return got;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv returning 0 is an orderly close by the server, reported as an error because a reply was
    // still expected.
    if (n == 0) return base::Fail(std::string(what) + ": connection closed by server");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = waitReady(fd_, POLLIN, deadline, what); !ready) return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return base::Fail(std::string(what) + ": " + base::ErrnoText(errno));
    }
  }
}

}  // namespace mail
