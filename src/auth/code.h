#pragma once
// Sign-in codes: drawn from the system's random source, kept in the code store only as a
// keyed digest.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

// Fills the whole span with random bytes, or answers false.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The operating system's cryptographic random source (getrandom).
bool SystemRandom(std::span<unsigned char> out);

// `codeLen` decimal digits from the random source; nullopt when the source fails. Bytes of
// 250 and above are drawn again, so every digit is equally likely.
std::optional<std::string> GenerateVerificationCode(int codeLen, const RandomSource& source = SystemRandom);

// What the code store keeps instead of a code: the hex HMAC-SHA-256, keyed like the tokens,
// of the address and the code. Comparing digests in Redis reveals nothing about the code
// through timing, and a copy of the store does not reveal live codes.
base::Expected<std::string> CodeDigest(std::string_view address, std::string_view code);

}  // namespace auth
