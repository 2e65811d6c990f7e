/*
 * Issues and checks compact JWT session tokens signed with Hmac under the key that
 * ReadJWTPrivateKey returns. GenerateJWT draws a random id, fills the claims, serializes them with
 * encodeClaims and signs the encoded header and payload. ParseJWT splits a token, reads its alg
 * and claims, recomputes the MAC and only then checks the time claims. SetupTokens sets the issuer
 * and hands the key file on. It must run before either, because gIssuer is read without a lock.
 */
#include "auth/token.h"

#include <openssl/crypto.h>

#include <ctime>
#include <optional>

#include "auth/token_key.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/secret.h"

namespace auth {
namespace {

using base::Secret;

struct Algorithm {
  std::string_view name;
  std::optional<HmacDigest> digest;  // none: needs a key other than bytes, never verifies here
};

// Every name a header may carry is listed, so lookup fails only for unknown names; entries without
// a digest are refused later in ParseJWT.
constexpr Algorithm kAlgorithms[] = {
    {"HS256", HmacDigest::Sha256}, {"HS384", HmacDigest::Sha384}, {"HS512", HmacDigest::Sha512},
    {"RS256", std::nullopt},       {"RS384", std::nullopt},       {"RS512", std::nullopt},
    {"PS256", std::nullopt},       {"PS384", std::nullopt},       {"PS512", std::nullopt},
    {"ES256", std::nullopt},       {"ES384", std::nullopt},       {"ES512", std::nullopt},
    {"EdDSA", std::nullopt},       {"none", std::nullopt},
};

const Algorithm* findAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

void appendNumberClaim(std::string& out, std::string_view key, int64_t v) {
  out += ',';
  base::json::AppendString(out, key);
  out += ':';
  base::json::Append(out, v);
}

void appendTextClaim(std::string& out, std::string_view key, std::string_view v) {
  out += ',';
  base::json::AppendString(out, key);
  out += ':';
  base::json::AppendString(out, v);
}

// The identity always; the registered claims only when set.
std::string encodeClaims(const JWTCustomClaims& c) {
  // The text is built by hand, so the key order is fixed: identity first, then the registered
  // claims in this order. Zero or empty claims are omitted, and ParseJWT reads them back as
  // defaults and skips their checks.
  std::string out = "{\"user_id\":";
  base::json::Append(out, c.UserId);
  out += ",\"email\":";
  base::json::AppendString(out, c.Email);
  out += ",\"role\":";
  base::json::Append(out, c.Role);
  if (!c.Audience.empty()) appendTextClaim(out, "aud", c.Audience);
  if (c.ExpiresAt != 0) appendNumberClaim(out, "exp", c.ExpiresAt);
  if (!c.Id.empty()) appendTextClaim(out, "jti", c.Id);
  if (c.IssuedAt != 0) appendNumberClaim(out, "iat", c.IssuedAt);
  if (!c.Issuer.empty()) appendTextClaim(out, "iss", c.Issuer);
  if (c.NotBefore != 0) appendNumberClaim(out, "nbf", c.NotBefore);
  if (!c.Subject.empty()) appendTextClaim(out, "sub", c.Subject);
  out += '}';
  return out;
}

std::optional<std::string> headerAlgorithm(std::string_view segment) {
  auto text = base::Base64UrlDecode(segment);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // Only a string "alg" is accepted; a header without one, or with a number there, makes the token
  // invalid.
  const boost::json::value* alg = doc->get_object().if_contains("alg");
  if (!alg || !alg->is_string()) return std::nullopt;
  return std::string(alg->get_string());
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Written once at start-up, before any request is served; read-only afterwards.
std::string gIssuer;

}  // namespace

void SetupTokens(TokenSettings settings) {
  gIssuer = std::move(settings.issuer);
  SetTokenKeyFile(std::move(settings.keyFile));
}

base::Expected<std::string> GenerateJWT(uint64_t userId, std::string_view email, int64_t role, int64_t now,
                                        const RandomSource& source) {
  auto key = ReadJWTPrivateKey();
  if (!key) return std::unexpected(key.error());
  Secret secret(std::move(*key));

  unsigned char id[16];
  // The 16-byte array converts to a span of 16, so the source must fill the whole id or no token
  // is made.
  if (!source(id)) return base::Fail("cannot draw the token's id");
  JWTCustomClaims claims;
  claims.Id = base::HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id));
  claims.UserId = userId;
  claims.Email = std::string(email);
  claims.Role = role;
  // With now = 1000, exp is 1000 + 604800 = 605800, one week later.
  claims.ExpiresAt = now + kTokenLifeSeconds;
  claims.Issuer = gIssuer;

  std::string token = base::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  token += '.';
  token += base::Base64UrlEncode(encodeClaims(claims));
  // The signature covers the encoded header, the dot and the encoded payload exactly as they will
  // be sent.
  std::string signature = Hmac(HmacDigest::Sha256, *secret, token);
  if (signature.empty()) return base::Fail("cannot sign the token");
  token += '.';
  token += base::Base64UrlEncode(signature);
  return token;
}

base::Expected<std::string> GenerateJWT(uint64_t userId, std::string_view email, int64_t role) {
  return GenerateJWT(userId, email, role, unixNow());
}

std::optional<JWTCustomClaims> ParseJWT(std::string_view text, int64_t now) {
  size_t first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = text.find('.', first + 1);
  // A token needs exactly two dots; "a.b" or "a.b.c.d" is refused before any decoding.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, first);
  std::string_view payload = text.substr(first + 1, second - first - 1);
  std::string_view signature = text.substr(second + 1);

  auto alg = headerAlgorithm(header);
  if (!alg) return std::nullopt;
  auto payloadText = base::Base64UrlDecode(payload);
  if (!payloadText) return std::nullopt;
  JWTCustomClaims claims;
  if (!base::json::DecodeText(*payloadText, claims)) return std::nullopt;
  const Algorithm* algorithm = findAlgorithm(*alg);
  if (!algorithm) return std::nullopt;

  auto key = ReadJWTPrivateKey();
  if (!key) return std::nullopt;
  Secret secret(std::move(*key));
  if (!algorithm->digest) return std::nullopt;
  auto given = base::Base64UrlDecode(signature);
  if (!given) return std::nullopt;
  // The MAC is taken over the received text up to the second dot, not over a re-encoding, so any
  // changed byte there breaks the match.
  std::string expected = Hmac(*algorithm->digest, *secret, text.substr(0, second));
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The size check comes first
  // because it reads expected.size() bytes from both.
  if (expected.empty() || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;

  // With exp = 605800, now = 605800 still passes and 605801 fails; zero time claims are not
  // checked.
  if (claims.ExpiresAt != 0 && now > claims.ExpiresAt) return std::nullopt;
  if (claims.IssuedAt != 0 && now < claims.IssuedAt) return std::nullopt;
  if (claims.NotBefore != 0 && now < claims.NotBefore) return std::nullopt;
  return claims;
}

std::optional<JWTCustomClaims> ParseJWT(std::string_view text) { return ParseJWT(text, unixNow()); }

}  // namespace auth
