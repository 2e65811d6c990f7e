#pragma once
// One spelling of an e-mail address for every store that keys on it (the code store, the
// wrong-try count, the request limits, the users table), so that two spellings of one
// mailbox can never hold two codes, two counts or two users.
#include <string>
#include <string_view>

namespace auth {

// The address without surrounding blanks (space, tab, CR, LF, VT, FF) and with ASCII
// letters in lower case. Applied once, where a route receives an address.
std::string CanonicalAddress(std::string_view address);

// Plausible mailbox syntax: one "@", a local part of 1..64 and a domain of 1..253
// characters, at most 254 in all; no blanks, control characters, angle brackets, quotes,
// parentheses, commas, semicolons, colons, backslashes or square brackets anywhere; the
// domain made of dot-separated labels that are neither empty nor start or end with "-".
// Such an address can neither inject a mail header or SMTP command nor carry markup.
bool PlausibleMailbox(std::string_view address);

}  // namespace auth
