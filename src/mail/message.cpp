/*
 * Builds one HTML mail message as text. BuildMessage writes fixed MIME headers, passes From, To
 * and Subject through EncodeHeaderValue, and passes the body through QuotedPrintable. Header
 * encoding cuts the value into UTF-8 characters with charLength, encodes each with qChar, and
 * packs them into encoded words. Body encoding walks the bytes and counts the line length so that
 * soft breaks keep each line within 76 characters.
 */
#include "mail/message.h"

namespace mail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::string_view kWordStart = "=?UTF-8?Q?";
constexpr std::string_view kWordEnd = "?=";
constexpr size_t kMaxWord = 75;
// 75 - 10 - 2 leaves 63 payload characters in each encoded word.
constexpr size_t kMaxWordPayload = kMaxWord - kWordStart.size() - kWordEnd.size();
// A quoted-printable line holds 76 characters; one is kept free for the "=" of a soft break.
constexpr size_t kMaxQpText = 75;

void appendHex(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

bool needsEncoding(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return true;
  return false;
}

// Length of the UTF-8 sequence that starts at `pos`; a byte that does not start a
// well-formed sequence counts as a character of its own.
size_t charLength(std::string_view s, size_t pos) {
  unsigned char lead = static_cast<unsigned char>(s[pos]);
  // A lead byte from 0xC0 to 0xDF gives 2 bytes, 0xE0 to 0xEF gives 3, and 0xF0 to 0xF7 gives 4; a
  // stray continuation byte gives 1.
  size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x06 ? 2 : (lead >> 4) == 0x0E ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the value is encoded one byte at a time.
  if (pos + n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(s[pos + i]) & 0xC0) != 0x80) return 1;
  return n;
}

// The "Q" form of one character. Only letters, digits and the few specials that RFC 2047
// allows in every header position stay literal.
std::string qChar(std::string_view ch) {
  std::string out;
  for (unsigned char c : ch) {
    if (c == ' ')
      out += '_';
    else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '!' || c == '*' ||
             c == '+' || c == '-' || c == '/')
      out += static_cast<char>(c);
    else
      appendHex(out, c);
  }
  return out;
}

bool isLineBreak(std::string_view text, size_t pos) {
  return text[pos] == '\n' || (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n');
}

}  // namespace

std::string EncodeHeaderValue(std::string_view value) {
  if (!needsEncoding(value)) return std::string(value);
  std::string out, payload;
  auto flush = [&] {
    // Every word after the first starts a folded line, so the CRLF is always followed by a space.
    if (!out.empty()) out += "\r\n ";
    out += kWordStart;
    out += payload;
    out += kWordEnd;
    payload.clear();
  };
  for (size_t pos = 0; pos < value.size();) {
    size_t n = charLength(value, pos);
    std::string q = qChar(value.substr(pos, n));
    // A character's encoded text is never split. A three-byte character takes 9 payload
    // characters, so if fewer are left it moves whole into the next word.
    if (payload.size() + q.size() > kMaxWordPayload) flush();
    payload += q;
    pos += n;
  }
  flush();
  return out;
}

std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2);
  size_t lineLength = 0;
  auto put = [&](std::string_view token) {
    // Tokens are never split, so a 3-character =XX arriving at length 74 gets a soft break first.
    if (lineLength + token.size() > kMaxQpText) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += token;
    lineLength += token.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The CR of a CRLF is dropped here and its LF writes the CRLF. A lone CR falls through and is
    // hex-encoded.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    // A space or tab just before a line break or the end of the text is encoded, so it does not
    // end a line as bare white space.
    bool lineEnd = i + 1 == text.size() || isLineBreak(text, i + 1);
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    if (literal) {
      char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      std::string hex;
      appendHex(hex, c);
      put(hex);
    }
  }
  return out;
}

std::string BuildMessage(const MailMessage& message) {
  std::string out = "Mime-Version: 1.0\r\n";
  out += "Date: " + base::Rfc5322Date(message.date) + "\r\n";
  out += "From: " + EncodeHeaderValue(message.from) + "\r\n";
  out += "To: " + EncodeHeaderValue(message.to) + "\r\n";
  out += "Subject: " + EncodeHeaderValue(message.subject) + "\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += QuotedPrintable(message.htmlBody);
  return out;
}

}  // namespace mail
