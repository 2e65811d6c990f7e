#pragma once
// Session tokens: a JWT (compact form) signed with HMAC-SHA-256 under the token key
// (auth/token_key.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/code.h"
#include "base/error.h"
#include "base/fields.h"

namespace auth {

using base::Field;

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
    return std::tuple{Field{"user_id", &JWTCustomClaims::UserId}, Field{"email", &JWTCustomClaims::Email},
                      Field{"role", &JWTCustomClaims::Role},      Field{"aud", &JWTCustomClaims::Audience},
                      Field{"exp", &JWTCustomClaims::ExpiresAt},  Field{"jti", &JWTCustomClaims::Id},
                      Field{"iat", &JWTCustomClaims::IssuedAt},   Field{"iss", &JWTCustomClaims::Issuer},
                      Field{"nbf", &JWTCustomClaims::NotBefore},  Field{"sub", &JWTCustomClaims::Subject}};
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
