/*
 * Normalizes an e-mail address into one key and judges whether its syntax is a plausible mailbox.
 * CanonicalAddress only trims and lower-cases. PlausibleMailbox checks length, each byte, the
 * count of "@" and then the domain's labels.
 */
#include "auth/address.h"

namespace auth {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool forbidden(unsigned char c) {
  // Every byte up to and including space is refused, and so is DEL; bytes above 0x7f pass.
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '[':
    case ']':
    case '`': return true;
    default: return false;
  }
}

bool plausibleDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t start = 0;
  // A trailing dot or "a..b" leaves an empty label and fails, and so does "x.-y".
  while (true) {
    size_t dot = d.find('.', start);
    std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string CanonicalAddress(std::string_view address) {
  while (!address.empty() && blank(address.front())) address.remove_prefix(1);
  while (!address.empty() && blank(address.back())) address.remove_suffix(1);
  std::string out(address);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool PlausibleMailbox(std::string_view address) {
  if (address.size() > 254) return false;
  for (unsigned char c : address)
    if (forbidden(c)) return false;
  size_t at = address.find('@');
  // A second "@" anywhere after the first one refuses the address.
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  return plausibleDomain(domain);
}

}  // namespace auth
