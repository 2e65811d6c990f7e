/*
 * Draws decimal sign-in codes from a random source and turns a code into a hex HMAC that is bound
 * to its address and keyed like the session tokens.
 */
#include "auth/code.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "auth/token_key.h"
#include "base/encoding.h"
#include "base/secret.h"

namespace auth {
namespace {

constexpr std::string_view table = "1234567890";

// A byte b < 250 gives table[b % 10]; 250..255 would favour the first six digits.
constexpr unsigned kUnbiasedBound = 250;

}  // namespace

bool SystemRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error fails the whole fill.
      if (errno == EINTR) continue;
      return false;
    }
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    got += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> GenerateVerificationCode(int codeLen, const RandomSource& source) {
  std::string code;
  if (codeLen <= 0) return code;
  const size_t want = static_cast<size_t>(codeLen);
  code.reserve(want);
  std::array<unsigned char, 32> buf{};
  bool ok = true;
  while (code.size() < want) {
    size_t n = std::min(buf.size(), want - code.size());
    if (!source(std::span(buf.data(), n))) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < n; ++i) {
      // A rejected byte adds no digit, so the outer loop draws again. For example, byte 237 gives
      // 237 % 10 = 7, which selects table[7], the character '8'.
      if (buf[i] < kUnbiasedBound) code += table[buf[i] % 10];
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!ok) {
    OPENSSL_cleanse(code.data(), code.size());
    return std::nullopt;
  }
  return code;
}

base::Expected<std::string> CodeDigest(std::string_view address, std::string_view code) {
  auto key = ReadJWTPrivateKey();
  if (!key) return std::unexpected(key.error());
  base::Secret secret(std::move(*key));
  std::string data = "verification-code";
  // The NUL separators keep the parts apart: address "ab" with code "1" and address "a" with code
  // "b1" hash different data.
  data.push_back('\0');
  data.append(address);
  data.push_back('\0');
  data.append(code);
  std::string mac = Hmac(HmacDigest::Sha256, *secret, data);
  if (mac.empty()) return base::Fail("code digest failed");
  return base::HexEncode(mac);
}

}  // namespace auth
