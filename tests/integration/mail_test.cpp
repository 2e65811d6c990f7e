// Mail delivery against a real SMTP server: aiosmtpd (tests/integration/smtp_server.py) on a
// free loopback port, plain, with STARTTLS or with implicit TLS, advertising the AUTH
// mechanisms each case asks for. The server keeps every message it accepted with what it saw
// of the session, and decodes subject and body with Python's email package, so the checks
// here do not lean on our own encoder to read its output. Certificates come from a test CA
// made with the openssl command at the start of the suite.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "logging/log.h"
#include "logging/log_internal.h"
#include "mail/sender.h"
#include "mail/settings.h"
#include "mail/smtp.h"

extern char** environ;

namespace {

using test_support::ChildServer;
using test_support::freePort;
using test_support::issueCertificate;
using test_support::LogCapture;
using test_support::makeCa;
using test_support::readText;
using test_support::TempDir;
using test_support::writeText;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The directory of these tests and of smtp_server.py. Two levels up is the repository, from which
// the view/html templates are copied.
const fs::path kSourceDir = VENUE_INTEGRATION_DIR;
const fs::path kRepoDir = kSourceDir.parent_path().parent_path();

constexpr const char* kFrom = "venue@mail.test";
constexpr const char* kUser = "venue-mailer";
// Contains a non-ASCII letter and a colon, so every AUTH mechanism has to carry those bytes
// through its encoding.
constexpr const char* kPassword = "Pa55-wörd:secret";

// ------------------------------------------------------------------ small helpers

std::vector<std::string> lines(const std::string& text, const std::string& separator = "\n") {
  std::vector<std::string> out;
  size_t start = 0;
  // Splits on each separator and keeps empty pieces between two separators. For example, "a\n\nb"
  // gives {"a", "", "b"}.
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
    out.push_back(text.substr(start, at - start));
  // A piece after the last separator is kept only if it is non-empty. So "a\nb\n" gives {"a",
  // "b"}, and an empty text gives no lines, which lets Connections return 0.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string withoutCr(std::string s) {
  // Removes every CR, so a body the server decoded with CRLF line ends compares equal to template
  // text with LF.
  std::erase(s, '\r');
  return s;
}

std::string base64(const std::string& in) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, rounded up, plus a terminating
  // NUL. For 5 bytes that is 4 × 2 + 1 = 9. The resize drops the NUL, leaving the 8 characters it
  // returned, with no line breaks.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ------------------------------------------------------------------ certificates

// A CA, a server certificate for localhost, 127.0.0.1 and 127.0.0.2, and one for some other
// host, both issued by that CA.
struct Certificates {
  // ca signs both pairs. goodCert and goodKey serve the loopback names, and otherCert and otherKey
  // a name no test connects to.
  fs::path ca, goodCert, goodKey, otherCert, otherKey;
  bool ok = false;
};

Certificates makeCertificates(const fs::path& dir) {
  Certificates c{dir / "ca.pem", dir / "good.pem", dir / "good.key", dir / "other.pem", dir / "other.key"};
  // The && chain stops at the first openssl step that fails, and ok is true only if all three
  // succeeded. SetUp asserts it and prints openssl.log otherwise.
  c.ok = makeCa(dir, "Venue Mail Test CA") &&
         issueCertificate(dir, "good", "localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2") &&
         issueCertificate(dir, "other", "mail.elsewhere.test", "DNS:mail.elsewhere.test");
  return c;
}

// ------------------------------------------------------------------ the SMTP server

struct ServerOptions {
  std::string mode = "plain";  // plain, starttls, implicit
  std::string auth;            // advertised mechanisms, comma-separated; empty: no AUTH
  std::string bind = "127.0.0.1";
  // Serves the certificate for another host name, so a client checking the name against
  // "localhost" must reject it.
  bool otherHostCert = false;
  // When false, the server is started with --no-ehlo. The client is then expected to greet with
  // HELO, as TransportFollowsWhatTheServerOffers checks.
  bool ehlo = true;
};

struct Received {
  // The JSON the server wrote for one accepted message. raw is the message exactly as it arrived.
  json::object meta;
  std::string raw;
  std::string Text(const char* key) const {
    // A missing key or a value of another type yields "" here and false in Flag. A missing field
    // then shows as a mismatch rather than an exception.
    const json::value* v = meta.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  bool Flag(const char* key) const {
    const json::value* v = meta.if_contains(key);
    return v && v->is_bool() && v->as_bool();
  }
};

class SmtpServer {
 public:
  SmtpServer(const ServerOptions& options, const Certificates& certs) : server_("venue-smtpd") {
    port_ = freePort(options.bind.c_str());
    std::vector<std::string> args = {"/usr/bin/python3",
                                     (kSourceDir / "smtp_server.py").string(),
                                     "--dir",
                                     server_.Dir().string(),
                                     "--host",
                                     options.bind,
                                     "--port",
                                     std::to_string(port_),
                                     "--mode",
                                     options.mode,
                                     "--cert",
                                     (options.otherHostCert ? certs.otherCert : certs.goodCert).string(),
                                     "--key",
                                     (options.otherHostCert ? certs.otherKey : certs.goodKey).string(),
                                     "--auth",
                                     options.auth,
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword};
    if (!options.ehlo) args.push_back("--no-ehlo");
    // up_ records whether Start saw the server print "ready". Each test asserts Up before sending,
    // with the server output as context.
    up_ = server_.Start(args, "ready");
  }

  bool Up() const { return up_; }
  int Port() const { return port_; }
  std::string Output() const { return server_.Output(); }

  std::vector<Received> Messages() const {
    std::vector<Received> out;
    // Reads 0.json and 0.eml, then 1, 2 and so on, up to the first missing number. Messages come
    // back in the order the server numbered them.
    for (int n = 0; fs::exists(server_.Dir() / (std::to_string(n) + ".json")); ++n) {
      Received r;
      r.meta = json::parse(readText(server_.Dir() / (std::to_string(n) + ".json"))).as_object();
      r.raw = readText(server_.Dir() / (std::to_string(n) + ".eml"));
      out.push_back(std::move(r));
    }
    return out;
  }
  // "MECHANISM ok|fail" for every AUTH the server saw.
  std::vector<std::string> AuthAttempts() const { return lines(readText(server_.Dir() / "auth.log")); }
  // One line per connection the server logged. Tests that expect nothing to be sent require 0.
  size_t Connections() const { return lines(readText(server_.Dir() / "connections.log")).size(); }

 private:
  ChildServer server_;
  int port_ = 0;
  bool up_ = false;
};

// ------------------------------------------------------------------ the log

// ------------------------------------------------------------------ fixture

void useSmtp(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& loginUrl = "https://venue.test/manage/login") {
  // Configures the mailer that SendVerificationCode, SendInvitationEmail and SendEmail use. The
  // login address becomes the link in the invitation, as
  // InvitationCarriesTheSignInAddressUnescaped checks.
  mail::Settings smtp;
  smtp.FromEmail = kFrom;
  smtp.Host = host;
  smtp.Port = port;
  smtp.UserName = user;
  smtp.Password = password;
  mail::Setup(std::move(smtp), loginUrl);
}

// Each test runs in a working directory of its own holding copies of the real mail
// templates, so deleting or editing them touches nothing else.
class Mail : public ::testing::Test {
 protected:
  // The PKI is made once for the suite. A failure is not asserted here but in each SetUp, so every
  // test reports it.
  static void SetUpTestSuite() {
    pki_ = std::make_unique<TempDir>("venue-mail-pki");
    certs_ = makeCertificates(pki_->Path());
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(certs_.ok) << readText(pki_->Path() / "openssl.log");
    fs::create_directories(work_.Path() / "view/html");
    for (const char* name : {"verification_code.html", "invitation.html"})
      fs::copy_file(kRepoDir / "view/html" / name, work_.Path() / "view/html" / name);
    // The mail code is expected to read view/html relative to the working directory, so after this
    // switch it sees the copies. TearDown switches back before work_ is destroyed.
    previous_ = fs::current_path();
    fs::current_path(work_.Path());
  }
  void TearDown() override { fs::current_path(previous_); }

  fs::path Template(const char* name) const { return work_.Path() / "view/html" / name; }

  // Settings for a test server: our CA trusted, everything else as production has it.
  mail::SmtpSettings Settings(const std::string& host, const SmtpServer& server, bool implicitTls = false,
                              const std::string& user = kUser, const std::string& password = kPassword) const {
    mail::SmtpSettings s;
    s.host = host;
    // The port comes from the running server. The host is chosen per case so that both the
    // certificate name check and the clear-text AUTH rule see the name under test.
    s.port = server.Port();
    s.userName = user;
    s.password = password;
    s.implicitTls = implicitTls;
    s.caFile = certs_.ca.string();
    return s;
  }

  static std::unique_ptr<TempDir> pki_;
  static Certificates certs_;
  TempDir work_{"venue-mail-work"};
  fs::path previous_;
};

std::unique_ptr<TempDir> Mail::pki_;
Certificates Mail::certs_;

// The TZ of the process for one scope; the Date header must follow it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // Keeps any previous TZ so the destructor can restore it, or unset TZ if there was none. tzset
    // makes the C library reread TZ at once.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The header block is everything before the first blank line, or the whole text if there is none.
// body then returns "".
std::string header(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n")); }
std::string body(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : raw.substr(at + 4);
}

// ------------------------------------------------------------------ the two mails

TEST_F(Mail, CodeMailIsRenderedEncodedAndDelivered) {
  SmtpServer server({.mode = "plain", .auth = "LOGIN"}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  useSmtp("localhost", server.Port(), kUser, kPassword);
  // In POSIX TZ syntax, "CST-8" is eight hours east of UTC, so the Date header must end in +0800.
  ZoneScope zone("CST-8");
  LogCapture log;

  ASSERT_TRUE(mail::SendVerificationCode("publisher@example.com", "042917")) << log.Text();

  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const Received& m = messages[0];
  EXPECT_EQ(m.Text("mail_from"), kFrom);
  // Serialized whole, so exactly one recipient in this order must have been accepted.
  EXPECT_EQ(json::serialize(m.meta.at("rcpt_tos")), R"(["publisher@example.com"])");
  EXPECT_EQ(m.Text("greeting"), "EHLO");
  EXPECT_EQ(m.Text("host_name"), "localhost");
  EXPECT_EQ(m.Text("auth"), "LOGIN");
  EXPECT_EQ(m.Text("subject"), "验证码");
  EXPECT_EQ(m.Text("content_type"), "text/html");
  EXPECT_EQ(m.Text("charset"), "utf-8");

  // The body reads back as the template with the code where {{.}} stands.
  std::string expected = readText(Template("verification_code.html"));
  ASSERT_NE(expected.find("{{.}}"), std::string::npos);
  // Replaces the first "{{.}}", which is 5 characters, with the code, as the mail should have
  // done.
  expected.replace(expected.find("{{.}}"), 5, "042917");
  EXPECT_EQ(withoutCr(m.Text("body")), expected);

  // On the wire: Mime-Version first, then Date in local time, everything 7-bit.
  auto head = lines(header(m.raw), "\r\n");
  ASSERT_GE(head.size(), 7u);
  EXPECT_EQ(head[0], "Mime-Version: 1.0");
  std::smatch date;
  ASSERT_TRUE(std::regex_match(head[1], date,
                               std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) (Jan|Feb|Mar|Apr|May|Jun|)"
                                          R"(Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) (\d\d):(\d\d):(\d\d) \+0800)")))
      << head[1];
  // Each month takes three letters here, so its position divided by 3 is tm_mon. For example,
  // "Mar" at position 6 gives 2.
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  tm.tm_mday = std::stoi(date[2]);
  tm.tm_mon = static_cast<int>(kMonths.find(date[3].str()) / 3);
  tm.tm_year = std::stoi(date[4]) - 1900;
  tm.tm_hour = std::stoi(date[5]);
  tm.tm_min = std::stoi(date[6]);
  tm.tm_sec = std::stoi(date[7]);
  // timegm reads the fields as UTC. Subtracting 8 × 3600 turns the +0800 wall clock into true UTC
  // seconds, which must be within 600 s of now.
  long skew = static_cast<long>(::timegm(&tm) - 8 * 3600 - std::time(nullptr));
  EXPECT_LT(std::labs(skew), 600) << "Date is not the local time of +0800: " << head[1];
  // Every byte of the message must be below 0x80. The Chinese subject and body therefore reach the
  // server only in encoded form.
  for (unsigned char c : m.raw) ASSERT_LT(c, 0x80) << "raw 8-bit byte in the message";
  EXPECT_NE(m.raw.find("\r\nSubject: =?UTF-8?Q?"), std::string::npos);
  EXPECT_NE(m.raw.find("\r\nContent-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  EXPECT_NE(m.raw.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_TRUE(log.Lines(" ERRO ").empty()) << log.Text();
}

TEST_F(Mail, InvitationCarriesTheSignInAddressUnescaped) {
  SmtpServer server({}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  const std::string url = "https://venue.test/manage/login?from=mail&lang=zh-CN";
  // Empty user and password, so this send uses no AUTH.
  useSmtp("127.0.0.1", server.Port(), "", "", url);

  ASSERT_TRUE(mail::SendInvitationEmail("artist@example.com"));

  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Text("subject"), "邀请邮件");
  std::string text = messages[0].Text("body");
  // The address contains "&", so an escaped copy would not match. The next check also rejects
  // "&amp;" anywhere in the body.
  EXPECT_NE(text.find("href=\"" + url + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find("&amp;"), std::string::npos);
}

// A template that is gone or no longer parses: no connection at all, the template's line.
TEST_F(Mail, BrokenTemplateSendsNothing) {
  struct Case {
    const char* name;
    const char* file;
    std::function<bool()> send;
    const char* logLine;
    bool remove;  // otherwise replaced by an unparsable template
  };
  const std::vector<Case> cases = {
      {"code mail, deleted", "verification_code.html",
       [] { return mail::SendVerificationCode("a@example.com", "123456"); }, "读取验证码邮件模板失败: ", true},
      {"code mail, unparsable", "verification_code.html",
       [] { return mail::SendVerificationCode("a@example.com", "123456"); }, "读取验证码邮件模板失败: ", false},
      {"invitation, deleted", "invitation.html", [] { return mail::SendInvitationEmail("a@example.com"); },
       "读取邀请邮件模板失败: ", true},
      {"invitation, unparsable", "invitation.html", [] { return mail::SendInvitationEmail("a@example.com"); },
       "读取邀请邮件模板失败: ", false},
  };
  SmtpServer server({}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  useSmtp("127.0.0.1", server.Port(), "", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string saved = readText(Template(c.file));
    // A deleted file and a file that does not parse must each fail the send, logging the line for
    // that template.
    if (c.remove)
      fs::remove(Template(c.file));
    else
      writeText(Template(c.file), "<p>{{#open}}{{.}}</p>");
    LogCapture log;
    EXPECT_FALSE(c.send());
    // Exactly one template line is logged, and no general send failure, since the send never got
    // as far as SMTP.
    EXPECT_EQ(log.Lines(c.logLine).size(), 1u) << log.Text();
    EXPECT_TRUE(log.Lines("发送邮件失败").empty());
    // Writing the saved text back also restores a deleted file, so each case starts from the
    // original template.
    writeText(Template(c.file), saved);
  }
  // None of the four cases may have opened a connection to the server.
  EXPECT_EQ(server.Connections(), 0u);
}

TEST_F(Mail, EditedTemplateCountsForTheNextMail) {
  SmtpServer server({}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  useSmtp("127.0.0.1", server.Port(), "", "");

  // The second send must use the file as edited between the two calls, not a copy read for the
  // first.
  ASSERT_TRUE(mail::SendVerificationCode("a@example.com", "111111"));
  writeText(Template("verification_code.html"), "<p>新的模板：{{.}}</p>\n");
  ASSERT_TRUE(mail::SendVerificationCode("a@example.com", "222222"));

  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].Text("body").find("111111"), std::string::npos);
  EXPECT_EQ(withoutCr(messages[1].Text("body")), "<p>新的模板：222222</p>\n");
}

// ------------------------------------------------------------------ transport

TEST(MailSettings, ImplicitTlsExactlyOnPort465) {
  // Only 465 gives implicit TLS. Production settings trust no extra CA file and wait 10 s to
  // connect.
  for (int64_t port : {465, 587, 25, 2525}) {
    mail::Settings smtp;
    smtp.Host = "smtp.example.com";
    smtp.Port = port;
    mail::SmtpSettings s = mail::SmtpSettingsFrom(smtp);
    EXPECT_EQ(s.implicitTls, port == 465) << port;
    EXPECT_TRUE(s.caFile.empty()) << "production trusts the system store";
    EXPECT_EQ(s.connectTimeout, 10s);
  }
}

TEST_F(Mail, TransportFollowsWhatTheServerOffers) {
  struct Case {
    const char* name;
    ServerOptions server;
    bool implicitTls;
    bool encrypted;
    const char* greeting;
  };
  const std::vector<Case> cases = {
      {"plain, no STARTTLS offered", {.mode = "plain"}, false, false, "EHLO"},
      {"STARTTLS offered and required", {.mode = "starttls"}, false, true, "EHLO"},
      {"implicit TLS", {.mode = "implicit"}, true, true, "EHLO"},
      {"server without EHLO", {.mode = "plain", .ehlo = false}, false, false, "HELO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.server, certs_);
    ASSERT_TRUE(server.Up()) << server.Output();
    LogCapture log;
    ASSERT_TRUE(mail::SendEmailWith(Settings("localhost", server, c.implicitTls), kFrom, "to@example.com", "主题",
                                    "<p>正文</p>\n"))
        << log.Text();
    auto messages = server.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // The server records whether the session was encrypted. With STARTTLS offered, the client must
    // have upgraded before sending.
    EXPECT_EQ(messages[0].Flag("tls"), c.encrypted);
    EXPECT_EQ(messages[0].Text("greeting"), c.greeting);
    EXPECT_EQ(messages[0].Text("host_name"), "localhost");
    EXPECT_EQ(withoutCr(messages[0].Text("body")), "<p>正文</p>\n");
  }
}

TEST_F(Mail, UntrustedCertificateEndsTheAttempt) {
  struct Case {
    const char* name;
    ServerOptions server;
    bool implicitTls;
    bool trustTestCa;
  };
  const std::vector<Case> cases = {
      {"implicit TLS, certificate for another host", {.mode = "implicit", .otherHostCert = true}, true, true},
      {"STARTTLS, certificate for another host", {.mode = "starttls", .otherHostCert = true}, false, true},
      {"STARTTLS, issuer not in the system store", {.mode = "starttls"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.server, certs_);
    ASSERT_TRUE(server.Up()) << server.Output();
    mail::SmtpSettings settings = Settings("localhost", server, c.implicitTls);
    // With caFile cleared, only the default trust store is used, which does not hold the test CA.
    if (!c.trustTestCa) settings.caFile.clear();
    LogCapture log;
    EXPECT_FALSE(mail::SendEmailWith(settings, kFrom, "to@example.com", "主题", "<p>x</p>"));
    auto failed = log.Lines("发送邮件失败: ");
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    EXPECT_NE(failed[0].find("certificate verify failed"), std::string::npos) << failed[0];
    EXPECT_TRUE(server.Messages().empty());
    // Each case must fail at the TLS check, before any AUTH is attempted or any message is
    // accepted.
    EXPECT_TRUE(server.AuthAttempts().empty()) << "credentials went out before the server was verified";
  }
}

TEST_F(Mail, UnreachableOrSilentServerFails) {
  // Nothing listens on a port freePort just returned, so the connect is refused.
  useSmtp("127.0.0.1", freePort(), "", "");
  {
    LogCapture log;
    EXPECT_FALSE(mail::SendEmail("to@example.com", "主题", "<p>x</p>"));
    auto failed = log.Lines("发送邮件失败: ");
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    EXPECT_NE(failed[0].find("connection refused"), std::string::npos) << failed[0];
  }
  // A server that accepts the connection and never says a word.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a port, which getsockname reads back. The socket listens but
  // never accepts, so the connect completes and the greeting never arrives.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  mail::SmtpSettings silent;
  silent.host = "127.0.0.1";
  silent.port = ntohs(addr.sin_port);
  // The other fields keep their defaults. Only the read wait is cut to 200 ms, so the test ends
  // quickly with "greeting: i/o timeout".
  silent.ioTimeout = 200ms;
  {
    LogCapture log;
    EXPECT_FALSE(mail::SendEmailWith(silent, kFrom, "to@example.com", "主题", "<p>x</p>"));
    auto failed = log.Lines("发送邮件失败: ");
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    EXPECT_NE(failed[0].find("greeting: i/o timeout"), std::string::npos) << failed[0];
  }
  ::close(listener);
}

// ------------------------------------------------------------------ AUTH

TEST(SmtpAuthChoice, FollowsTheAdvertisedMechanisms) {
  using M = mail::SmtpAuthMechanism;
  using List = std::optional<std::vector<std::string>>;
  // Arguments are user name, advertised mechanisms (nullopt when the server offers no AUTH),
  // whether the session is encrypted, and host. The expected choice is given, or nullopt when the
  // choice must fail.
  struct Case {
    const char* user;
    List advertised;
    bool encrypted;
    const char* host;
    std::optional<M> expected;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"u", List{{"CRAM-MD5", "LOGIN", "PLAIN"}}, false, "smtp.example.com", M::CramMd5},
      {"u", List{{"PLAIN", "CRAM-MD5"}}, false, "smtp.example.com", M::CramMd5},
      {"u", List{{"LOGIN"}}, false, "smtp.example.com", M::Login},
      {"u", List{{"LOGIN", "PLAIN"}}, true, "smtp.example.com", M::Plain},
      {"u", List{{"PLAIN"}}, true, "smtp.example.com", M::Plain},
      {"u", List{{"XOAUTH2"}}, true, "smtp.example.com", M::Plain},
      {"u", List{{"LOGIN", "PLAIN"}}, false, "smtp.example.com", std::nullopt},
      {"u", List{{"PLAIN"}}, false, "127.0.0.2", std::nullopt},
      {"u", List{{"PLAIN"}}, false, "localhost", M::Plain},
      {"u", List{{"PLAIN"}}, false, "127.0.0.1", M::Plain},
      {"u", List{{"PLAIN"}}, false, "::1", M::Plain},
      {"u", std::nullopt, false, "smtp.example.com", M::None},
      {"", List{{"CRAM-MD5", "LOGIN", "PLAIN"}}, false, "smtp.example.com", M::None},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto got = mail::ChooseSmtpAuth(c.user, c.advertised, c.encrypted, c.host);
    if (c.expected) {
      ASSERT_TRUE(got) << "case " << i << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << "case " << i;
    } else {
      EXPECT_FALSE(got) << "case " << i;
    }
  }
}

TEST_F(Mail, AuthMechanismFollowsTheServer) {
  struct Case {
    const char* name;
    ServerOptions server;
    const char* host;
    const char* user;
    const char* mechanism;  // what the server saw succeed; "" for none
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"all three offered", {.auth = "CRAM-MD5,LOGIN,PLAIN"}, "localhost", kUser, "CRAM-MD5", true},
      {"LOGIN only", {.auth = "LOGIN"}, "localhost", kUser, "LOGIN", true},
      {"LOGIN and PLAIN", {.auth = "LOGIN,PLAIN"}, "localhost", kUser, "PLAIN", true},
      {"PLAIN in clear text to this machine", {.auth = "PLAIN"}, "localhost", kUser, "PLAIN", true},
      {"PLAIN over STARTTLS to another address",
       {.mode = "starttls", .auth = "PLAIN", .bind = "127.0.0.2"},
       "127.0.0.2",
       kUser,
       "PLAIN",
       true},
      {"PLAIN in clear text to another address", {.auth = "PLAIN", .bind = "127.0.0.2"}, "127.0.0.2", kUser, "", false},
      {"no AUTH offered", {.auth = ""}, "localhost", kUser, "", true},
      {"no user name, AUTH offered", {.auth = "CRAM-MD5,LOGIN,PLAIN"}, "localhost", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServer server(c.server, certs_);
    ASSERT_TRUE(server.Up()) << server.Output();
    LogCapture log;
    bool sent =
        mail::SendEmailWith(Settings(c.host, server, false, c.user), kFrom, "to@example.com", "主题", "<p>x</p>");
    ASSERT_EQ(sent, c.delivered) << log.Text();
    std::string mechanism = c.mechanism;
    auto attempts = server.AuthAttempts();
    // An empty mechanism means the server must have seen no AUTH. Otherwise it saw exactly one,
    // and it succeeded.
    if (mechanism.empty())
      EXPECT_TRUE(attempts.empty()) << attempts[0];
    else
      EXPECT_EQ(attempts, std::vector<std::string>{mechanism + " ok"});
    auto messages = server.Messages();
    ASSERT_EQ(messages.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(messages[0].Text("auth"), mechanism);
    } else {
      auto failed = log.Lines("发送邮件失败: ");
      ASSERT_EQ(failed.size(), 1u) << log.Text();
      EXPECT_NE(failed[0].find("AUTH PLAIN refused"), std::string::npos) << failed[0];
    }
  }
}

// A wrong password fails the mail; neither the password, nor what was sent for it, nor the
// code in the mail shows in the log.
TEST_F(Mail, RefusedLoginLeaksNothing) {
  const std::string wrong = "Wr0ng-Passw0rd-7781";
  const std::string code = "864209";
  // Holds the wrong password, its base64 as LOGIN sends it, and the base64 PLAIN response of NUL,
  // user, NUL, password. It also holds the code carried in the mail.
  const std::vector<std::string> secrets = {wrong, base64(wrong), base64(std::string(1, '\0') + kUser + '\0' + wrong),
                                            code};
  for (const char* mechanism : {"CRAM-MD5", "LOGIN", "PLAIN"}) {
    SCOPED_TRACE(mechanism);
    SmtpServer server({.auth = mechanism}, certs_);
    ASSERT_TRUE(server.Up()) << server.Output();
    useSmtp("localhost", server.Port(), kUser, wrong);
    LogCapture log;
    EXPECT_FALSE(mail::SendVerificationCode("to@example.com", code));
    // Exactly one attempt, which failed. The client must not retry with another mechanism after
    // the refusal.
    EXPECT_EQ(server.AuthAttempts(), std::vector<std::string>{std::string(mechanism) + " fail"});
    EXPECT_TRUE(server.Messages().empty());
    auto failed = log.Lines("发送邮件失败: ");
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    // The log names the mechanism and the server's 535 reply. The loop below then checks that none
    // of the secrets appear in the whole log.
    EXPECT_NE(failed[0].find("AUTH " + std::string(mechanism) + " refused: 535"), std::string::npos) << failed[0];
    std::string text = log.Text();
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

// ------------------------------------------------------------------ the message

TEST_F(Mail, LineBreaksInAddressesNeverReachTheServer) {
  SmtpServer server({}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  mail::SmtpSettings settings = Settings("127.0.0.1", server);
  struct Case {
    const char* from;
    const char* to;
  };
  // Rejected cases: CRLF, LF or a lone CR in the recipient; a ">" followed by more text; an empty
  // recipient; and CRLF in the sender. Each must fail without connecting.
  const std::vector<Case> cases = {
      {kFrom, "to@example.com\r\nRCPT TO:<evil@example.com>"},
      {kFrom, "to@example.com\nBcc: evil@example.com"},
      {kFrom, "to@example.com\r"},
      {kFrom, "to@example.com> NOTIFY=NEVER"},
      {kFrom, ""},
      {"venue@mail.test\r\nBcc: evil@example.com", "to@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.from) + " -> " + c.to));
    LogCapture log;
    EXPECT_FALSE(mail::SendEmailWith(settings, c.from, c.to, "主题", "<p>x</p>"));
    auto failed = log.Lines("发送邮件失败: ");
    ASSERT_EQ(failed.size(), 1u) << log.Text();
    // Besides failing, the log must not echo the address it rejected.
    EXPECT_EQ(log.Text().find("evil@"), std::string::npos) << "the address itself is not logged";
  }
  EXPECT_EQ(server.Connections(), 0u);

  // In a subject, a line break is encoded and stays inside the one Subject header.
  ASSERT_TRUE(mail::SendEmailWith(settings, kFrom, "to@example.com", "通知\r\nBcc: evil@example.com", "<p>x</p>"));
  // The CRLF in the subject must stay inside the encoded Subject. The header list is exactly these
  // seven in this order, the only recipient is the intended one, and no header line starts with
  // Bcc.
  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(json::serialize(messages[0].meta.at("headers")),
            R"(["Mime-Version","Date","From","To","Subject","Content-Type","Content-Transfer-Encoding"])");
  EXPECT_EQ(json::serialize(messages[0].meta.at("rcpt_tos")), R"(["to@example.com"])");
  for (const auto& line : lines(header(messages[0].raw), "\r\n")) EXPECT_FALSE(line.starts_with("Bcc")) << line;
}

// Long lines, a long Chinese subject, lines of dots, white space at line ends, "=" and a
// lone CR: everything must come back exactly, within the line limits of RFC 2045 and 2047.
TEST_F(Mail, LongAndAwkwardContentSurvivesTheWire) {
  SmtpServer server({}, certs_);
  ASSERT_TRUE(server.Up()) << server.Output();
  // Long enough that its encoding must be split into several encoded words.
  std::string subject = "线上展馆：您的展览《山水之间·当代水墨与装置艺术特展》已通过审核并将于下周一正式开幕 (v2)";
  std::string html = "<p>" + std::string(180, 'x') + "=" + std::string(100, 'y') + "</p>\n" + ".\n" + "..\n" +
                     ".hidden line\n" + "trailing spaces   \n" + "trailing tab\t\n" + std::string(40, '=') + "\n" +
                     "展览介绍：" + std::string(120, 'a') + "中文在行尾\n" + "bare\rcarriage return\n" + "last line\n";

  ASSERT_TRUE(mail::SendEmailWith(Settings("127.0.0.1", server), kFrom, "to@example.com", subject, html));

  auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 1u);
  const Received& m = messages[0];
  EXPECT_EQ(m.Text("subject"), subject);
  // Only LF becomes CRLF in the expected body, so the lone CR in the html must come back as a lone
  // CR.
  EXPECT_EQ(m.Text("body"), std::regex_replace(html, std::regex("\n"), "\r\n"));

  const json::array& words = m.meta.at("subject_words").as_array();
  EXPECT_GT(words.size(), 1u);
  for (const auto& w : words) {
    // An encoded word may be at most 75 characters. Its text must decode on its own, which fails
    // if a UTF-8 character was split between two words.
    EXPECT_LE(w.at("raw").as_string().size(), 75u) << w.at("raw").as_string();
    EXPECT_TRUE(w.at("text").is_string()) << "a character split across encoded words: " << w.at("raw").as_string();
  }
  for (const auto& line : lines(body(m.raw), "\r\n")) {
    // Each encoded body line is at most 76 characters, ends without raw space or tab, and holds no
    // raw CR. The lone CR and trailing white space must therefore be encoded.
    EXPECT_LE(line.size(), 76u) << line;
    EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << "trailing white space left raw: [" << line << "]";
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

}  // namespace
