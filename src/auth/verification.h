#pragma once
// Sign-in codes and session tokens.
//
// A token is a JWT (compact form) signed with HMAC-SHA-256. The HMAC key is the decimal
// text of the private exponent d of the RSA key in certificate.jwt_private_key; the file is
// read again at every issue and every check, so replacing it signs everybody out at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/fields.h"

namespace auth {

using base::Field;

// ---------------------------------------------------------------- sign-in codes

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

// ---------------------------------------------------------------- session tokens

struct JWTCustomClaims {
  uint64_t UserId = 0;
  std::string Email;
  int64_t Role = 0;
  // Registered claims (RFC 7519); each is left out of a token when empty or zero.
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;

  static constexpr auto Fields() {
    return std::tuple{Field{"user_id", &JWTCustomClaims::UserId},     Field{"email", &JWTCustomClaims::Email},
                      Field{"role", &JWTCustomClaims::Role},          Field{"aud", &JWTCustomClaims::Audience},
                      Field{"exp", &JWTCustomClaims::ExpiresAt},      Field{"jti", &JWTCustomClaims::Id},
                      Field{"iat", &JWTCustomClaims::IssuedAt},       Field{"iss", &JWTCustomClaims::Issuer},
                      Field{"nbf", &JWTCustomClaims::NotBefore},      Field{"sub", &JWTCustomClaims::Subject}};
  }
};

// Who signs the tokens and with which key file.
struct TokenSettings {
  std::string issuer;   // written into every token
  std::string keyFile;  // PEM RSA private key, read at every use
};

// Start-up: the issuer and key file of every token issued and checked afterwards.
void SetupTokens(TokenSettings settings);

inline constexpr int64_t kTokenLifeSeconds = 7 * 24 * 3600;

// The HMAC key from the key file given to SetupTokens (or by `path`): the first PEM
// block as a PKCS #1 RSA key, else as PKCS #8. Logs "Unable to parse RSA private key: %v"
// on failure.
base::Expected<std::string> ReadJWTPrivateKey();
base::Expected<std::string> ReadJWTPrivateKey(const std::string& path);

// A token for the identity, expiring kTokenLifeSeconds from now, issued by the set-up issuer,
// with an id of its own ("jti": 16 random bytes in hex) by which a sign-out revokes exactly
// this token. Fails when the random source does.
base::Expected<std::string> GenerateJWT(uint64_t userId, std::string_view email, int64_t role);
// The same at the given Unix second, with the id drawn from `source`.
base::Expected<std::string> GenerateJWT(uint64_t userId, std::string_view email, int64_t role, int64_t now,
                                        const RandomSource& source = SystemRandom);

// The claims of a valid token: three segments, a known "alg" whose HMAC over the first two
// segments matches with the current key, and time claims that hold (a non-zero exp not
// before now, iat and nbf not after now). Only HS256, HS384 and HS512 can verify.
std::optional<JWTCustomClaims> ParseJWT(std::string_view text);
// The same at the given Unix second.
std::optional<JWTCustomClaims> ParseJWT(std::string_view text, int64_t now);

}  // namespace auth
