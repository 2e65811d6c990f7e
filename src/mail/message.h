#pragma once
// The one kind of message the service sends: a single text/html part in UTF-8, encoded
// quoted-printable, with every line ending in CRLF, ready for the SMTP DATA phase.
#include <string>
#include <string_view>

#include "base/time.h"

namespace mail {

struct MailMessage {
  std::string from, to, subject, htmlBody;
  base::Timestamp date;
};

// A header value as it is written: unchanged when it holds only printable ASCII and tabs,
// otherwise RFC 2047 encoded words (UTF-8, "Q"), each at most 75 characters and never
// splitting a character, joined by folding white space. A CR or LF is therefore never
// written raw and cannot start a header of its own.
std::string EncodeHeaderValue(std::string_view value);

// RFC 2045 quoted-printable: lines of at most 76 characters with soft breaks, "=" and every
// byte outside printable ASCII encoded, white space at a line end encoded, each line break
// of the text (LF or CRLF) written as CRLF.
std::string QuotedPrintable(std::string_view text);

// "Mime-Version" first, then "Date" (RFC 5322, local time), From, To, Subject, the content
// headers, a blank line and the encoded body.
std::string BuildMessage(const MailMessage& message);

}  // namespace mail
