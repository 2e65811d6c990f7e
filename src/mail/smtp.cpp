// The SMTP dialogue: greeting, EHLO, STARTTLS, AUTH, the envelope and the message, over the
// connection of mail/smtp_transport.h.
#include "mail/smtp.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/encoding.h"
#include "base/secret.h"
#include "mail/smtp_transport.h"

namespace mail {
namespace {

using Clock = SmtpClock;
using Deadline = SmtpDeadline;

// Casts through unsigned char so bytes above 0x7F never reach toupper as negative values; EHLO
// keywords and mechanism names are compared in this form, so "auth login" matches "AUTH LOGIN".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// ---------------------------------------------------------------- the dialogue

struct Reply {
  // Stays 0 until a well-formed line is read; every line of one reply must carry the same code.
  int code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code
};

// Joins the lines with single spaces behind the code and filters them through Printable: code 550
// with lines "No such" and "user" gives "550 No such user", and a reply without text gives "550".
std::string describe(const Reply& reply) {
  std::string text;
  for (const auto& line : reply.lines) {
    if (!text.empty()) text += ' ';
    text += line;
  }
  return std::to_string(reply.code) + (text.empty() ? "" : " " + Printable(text));
}

struct Extensions {
  bool startTls = false;
  // nullopt when no AUTH line was seen, which ChooseSmtpAuth reads as no authentication offered;
  // an AUTH line with no names gives an empty list instead.
  std::optional<std::vector<std::string>> auth;
};

class Dialogue {
 public:
  // end_ is fixed here from sessionTimeout, so in SmtpSend the session clock starts after Dial.
  // The connection and settings are held by reference and must outlive the Dialogue.
  Dialogue(SmtpConnection& connection, const SmtpSettings& settings)
      : connection_(connection), settings_(settings), end_(Clock::now() + settings.sessionTimeout) {}

  // Each step gets ioTimeout from now, cut back to the session's end: with ioTimeout 30 s and 10 s
  // of session left, the step's deadline is 10 s away.
  Deadline Step() const { return std::min(Clock::now() + settings_.ioTimeout, end_); }

  // One deadline covers every line of a reply. A line needs three digits, then its end, a space
  // (last line) or a hyphen (more follow): "250-SIZE" then "250 HELP" give code 250 and lines
  // "SIZE", "HELP".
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
      // A code that changes between lines, or lines totalling more than kMaxSmtpReplyBytes (line
      // ends not counted), also count as malformed.
      if (!wellFormed || (!reply.lines.empty() && code != reply.code) || bytes > kMaxSmtpReplyBytes)
        return base::Fail(std::string(what) + ": malformed reply from server");
      reply.code = code;
      // A bare "250" stores an empty string, so there is one entry per line read.
      reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
      if (l.size() == 3 || l[3] == ' ') return reply;
    }
  }

  // `what` names the command in errors; the line itself is never repeated there.
  base::Expected<Reply> Command(std::string_view line, std::string_view what) {
    std::string data(line);
    data += "\r\n";
    auto written = connection_.Write(data, Step(), what);
    // The copy with CRLF is wiped whether or not the write succeeded, as it may be an AUTH line
    // with credentials.
    OPENSSL_cleanse(data.data(), data.size());
    if (!written) return std::unexpected(written.error());
    return Read(what);
  }

  // Transport failures pass through unchanged; a reply with a code outside `codes` becomes an
  // error naming the command and the described reply.
  base::Expected<void> Expect(std::string_view line, std::string_view what, std::initializer_list<int> codes) {
    auto reply = Command(line, what);
    if (!reply) return std::unexpected(reply.error());
    if (std::ranges::find(codes, reply->code) == codes.end())
      return base::Fail(std::string(what) + " refused: " + describe(*reply));
    return {};
  }

 private:
  SmtpConnection& connection_;
  const SmtpSettings& settings_;
  Deadline end_;
};

Extensions parseExtensions(const Reply& ehlo) {
  Extensions ext;
  // Starts at 1: the first EHLO line greets the client and names no extension.
  for (size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::vector<std::string> words;
    std::string word;
    // The appended space flushes the last word; spaces and tabs both separate words.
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
      // A bare "AUTH" keyword contributes nothing itself; "AUTH=LOGIN PLAIN" gives "LOGIN" from
      // the keyword's tail after its five characters and "PLAIN" from the rest. Several AUTH lines
      // add to one list.
      if (words[0].size() > 5) ext.auth->push_back(words[0].substr(5));
      ext.auth->insert(ext.auth->end(), words.begin() + 1, words.end());
    }
  }
  return ext;
}

base::Expected<Extensions> hello(Dialogue& dialogue) {
  auto ehlo = dialogue.Command("EHLO localhost", "EHLO");
  if (!ehlo) return std::unexpected(ehlo.error());
  // Any code other than 250 falls back to HELO, which offers no extensions, so no STARTTLS and no
  // AUTH follow.
  if (ehlo->code == 250) return parseExtensions(*ehlo);
  if (auto helo = dialogue.Expect("HELO localhost", "HELO", {250}); !helo) return std::unexpected(helo.error());
  return Extensions{};
}

// The error of a failed AUTH: the server's verdict, but never a 334 line, which carries the
// exchange itself.
base::Error authRefused(std::string_view mechanism, const Reply& reply) {
  std::string what = "AUTH " + std::string(mechanism);
  // A 334 carries part of the exchange, so its text is kept out of the error.
  if (reply.code == 334) return {what + ": unexpected challenge"};
  return {what + " refused: " + describe(reply)};
}

base::Expected<void> authenticate(Dialogue& dialogue, SmtpAuthMechanism mechanism, const SmtpSettings& settings) {
  // Requires exactly the expected code; errors name the mechanism, never the line sent.
  auto step = [&](std::string_view line, std::string_view name, int expected) -> base::Expected<Reply> {
    auto reply = dialogue.Command(line, "AUTH " + std::string(name));
    if (!reply) return reply;
    if (reply->code != expected) return std::unexpected(authRefused(name, *reply));
    return reply;
  };
  switch (mechanism) {
    case SmtpAuthMechanism::None: return {};
    case SmtpAuthMechanism::Plain: {
      // Lines that carry credentials are wiped once sent.
      base::Secret blob(std::string(1, '\0') + settings.userName + '\0' + settings.password);
      base::Secret line("AUTH PLAIN " + base::Base64Encode(*blob));
      if (auto r = step(*line, "PLAIN", 235); !r) return std::unexpected(r.error());
      return {};
    }
    case SmtpAuthMechanism::Login: {
      // LOGIN takes three round trips: 334 after the command, 334 after the base64 user name, 235
      // after the base64 password.
      if (auto r = step("AUTH LOGIN", "LOGIN", 334); !r) return std::unexpected(r.error());
      if (auto r = step(base::Base64Encode(settings.userName), "LOGIN", 334); !r) return std::unexpected(r.error());
      base::Secret password(base::Base64Encode(settings.password));
      if (auto r = step(*password, "LOGIN", 235); !r) return std::unexpected(r.error());
      return {};
    }
    case SmtpAuthMechanism::CramMd5: {
      auto challenge = step("AUTH CRAM-MD5", "CRAM-MD5", 334);
      if (!challenge) return std::unexpected(challenge.error());
      // The challenge is the first line of the 334 reply in base64; a missing, undecodable or
      // empty one stops before any HMAC.
      auto decoded = base::Base64Decode(challenge->lines.empty() ? "" : challenge->lines[0]);
      if (!decoded || decoded->empty()) return base::Fail("AUTH CRAM-MD5: malformed challenge");
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      // The response is the user name, a space and the hex of HMAC-MD5 keyed with the password
      // over the decoded challenge, then base64 encoded.
      if (!HMAC(EVP_md5(), settings.password.data(), static_cast<int>(settings.password.size()),
                reinterpret_cast<const unsigned char*>(decoded->data()), decoded->size(), digest, &length))
        return base::Fail("AUTH CRAM-MD5: HMAC-MD5 unavailable");
      base::Secret hex(base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length)));
      // The raw digest is wiped once its hex copy exists.
      OPENSSL_cleanse(digest, sizeof digest);
      base::Secret response(settings.userName + ' ' + *hex);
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
  // Capacity only; a message with more dot-led lines still grows the string.
  out.reserve(message.size() + message.size() / 64 + 8);
  bool lineStart = true;
  for (char c : message) {
    // The message's first byte counts as a line start, and later ones only after LF: "a\r\n.b"
    // becomes "a\r\n..b".
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The terminating "." must sit on its own line: "x" becomes "x\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

base::Expected<SmtpAuthMechanism> ChooseSmtpAuth(std::string_view userName,
                                                 const std::optional<std::vector<std::string>>& advertised,
                                                 bool encrypted, std::string_view host) {
  // An empty user name means no AUTH even when the server offers it; an offer missing means no
  // AUTH even with a user name.
  if (userName.empty() || !advertised) return SmtpAuthMechanism::None;
  auto listed = [&](std::string_view name) {
    return std::ranges::any_of(*advertised, [&](const std::string& m) { return upper(m) == name; });
  };
  // CRAM-MD5 wins whenever listed; LOGIN only when PLAIN is absent, so {"LOGIN", "PLAIN"} gives
  // PLAIN.
  if (listed("CRAM-MD5")) return SmtpAuthMechanism::CramMd5;
  if (listed("LOGIN") && !listed("PLAIN")) return SmtpAuthMechanism::Login;
  // Only these three exact spellings count as this machine.
  bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (!encrypted && !local)
    return base::Fail("AUTH PLAIN refused: the connection to " + Printable(host) + " is not encrypted");
  return SmtpAuthMechanism::Plain;
}

bool IsSafeMailAddress(std::string_view address) {
  if (address.empty()) return false;
  // Rejects space, control bytes and DEL as well as angle brackets; bytes above 0x7F pass.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  return true;
}

base::Expected<void> SmtpSend(const SmtpSettings& settings, std::string_view from, std::string_view to,
                              std::string_view message) {
  // All three checks come before any network access.
  if (!IsSafeMailAddress(from)) return base::Fail("sender address is empty or holds a forbidden character");
  if (!IsSafeMailAddress(to)) return base::Fail("recipient address is empty or holds a forbidden character");
  if (settings.port < 1 || settings.port > 65535) return base::Fail("invalid port " + std::to_string(settings.port));

  SmtpConnection connection;
  if (auto dialed = connection.Dial(settings.host, settings.port, settings.connectTimeout); !dialed) return dialed;
  Dialogue dialogue(connection, settings);
  if (settings.implicitTls) {
    // Implicit TLS handshakes before the greeting, within one step's deadline.
    if (auto tls = connection.StartTls(settings.host, settings.caFile, dialogue.Step()); !tls) return tls;
  }
  auto greeting = dialogue.Read("greeting");
  if (!greeting) return std::unexpected(greeting.error());
  if (greeting->code != 220) return base::Fail("greeting refused: " + describe(*greeting));

  auto extensions = hello(dialogue);
  if (!extensions) return std::unexpected(extensions.error());
  // Without a STARTTLS offer the dialogue goes on in clear text, and ChooseSmtpAuth then decides
  // whether PLAIN may be used.
  if (!connection.Encrypted() && extensions->startTls) {
    if (auto r = dialogue.Expect("STARTTLS", "STARTTLS", {220}); !r) return r;
    // Bytes already buffered came in clear text and would be read as if sent under TLS, so they
    // end the dialogue.
    if (connection.HasUnreadInput()) return base::Fail("STARTTLS: server sent data before the TLS handshake");
    if (auto tls = connection.StartTls(settings.host, settings.caFile, dialogue.Step()); !tls) return tls;
    // EHLO is repeated under TLS and its list replaces the earlier one, as AUTH offers may differ.
    extensions = hello(dialogue);
    if (!extensions) return std::unexpected(extensions.error());
  }

  auto mechanism = ChooseSmtpAuth(settings.userName, extensions->auth, connection.Encrypted(), settings.host);
  if (!mechanism) return std::unexpected(mechanism.error());
  if (auto authed = authenticate(dialogue, *mechanism, settings); !authed) return authed;

  if (auto r = dialogue.Expect("MAIL FROM:<" + std::string(from) + ">", "MAIL FROM", {250}); !r) return r;
  // 251 (a forwarded recipient) is accepted as well as 250.
  if (auto r = dialogue.Expect("RCPT TO:<" + std::string(to) + ">", "RCPT TO", {250, 251}); !r) return r;
  if (auto r = dialogue.Expect("DATA", "DATA", {354}); !r) return r;
  // The message goes out raw rather than through Command, its terminator added by dotStuffed; the
  // server's verdict is read separately.
  if (auto w = connection.Write(dotStuffed(message), dialogue.Step(), "DATA"); !w) return w;
  auto accepted = dialogue.Read("DATA");
  if (!accepted) return std::unexpected(accepted.error());
  if (accepted->code != 250) return base::Fail("message refused: " + describe(*accepted));
  // The message is accepted; a server that answers QUIT badly changes nothing.
  (void)dialogue.Command("QUIT", "QUIT");
  return {};
}

}  // namespace mail
