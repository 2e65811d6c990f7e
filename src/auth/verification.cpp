/*
 * Holds the sign-in codes and the session tokens together with the RSA key they are keyed by.
 * ReadJWTPrivateKey reads the key file at each call and turns its first PEM block into the decimal
 * text of the private exponent, reusing the last result when the bytes are unchanged. That text is
 * the HMAC key for CodeDigest, GenerateJWT and ParseJWT. Codes come from SystemRandom or another
 * RandomSource through GenerateVerificationCode. SetupTokens must run before any of the key users,
 * since they read gTokenSettings without a lock.
 */
#include "auth/verification.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/secret.h"
#include "base/json.h"
#include "logging/log.h"

namespace auth {
namespace {

// Indexed by b % 10; for example, byte 42 gives index 2, the character '3'.
constexpr std::string_view table = "1234567890";

// A byte b < 250 gives table[b % 10]; 250..255 would favour the first six digits.
constexpr unsigned kUnbiasedBound = 250;

// ---------------------------------------------------------------- secrets in memory

// Key text and key bytes are wiped when they go out of scope.
using base::Secret;

// ---------------------------------------------------------------- the RSA key

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;

// Encrypted keys are not supported: any request for a passphrase is refused.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

// One DER structure ("type-specific" is PKCS #1 for RSA, "PrivateKeyInfo" is PKCS #8);
// the whole input must be that one key.
PkeyPtr decodeKey(const unsigned char* der, size_t len, const char* structure, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  DecoderPtr ctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!ctx) return nullptr;
  OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refusePassphrase, nullptr);
  const unsigned char* p = der;
  size_t left = len;
  if (OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1) return nullptr;
  // Ownership is taken before the length check, so a key followed by trailing bytes is still
  // freed.
  PkeyPtr key(raw);
  if (left != 0) return nullptr;
  return key;
}

base::Expected<std::string> privateExponentText(const std::string& pem) {
  // BIO_new_mem_buf reads pem in place without copying, so pem must outlive bio, which holds
  // because bio is local.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail("cannot read the key text");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the first PEM block is read, and its label is not checked; later blocks in the file are
  // ignored.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return base::Fail("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  OPENSSL_free(name);
  OPENSSL_free(header);
  // PKCS #1 is tried first, then PKCS #8 of any key type, which the EVP_PKEY_is_a check below
  // narrows to RSA.
  PkeyPtr key = decodeKey(data, static_cast<size_t>(len), "type-specific", "RSA");
  if (!key) key = decodeKey(data, static_cast<size_t>(len), "PrivateKeyInfo", nullptr);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (!key) return base::Fail("the first PEM block is neither a PKCS1 nor an unencrypted PKCS8 private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return base::Fail("key is not a valid RSA private key");

  BIGNUM* rawD = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &rawD) != 1 || rawD == nullptr)
    return base::Fail("key is not a valid RSA private key");
  BignumPtr d(rawD);
  // The HMAC key is d written in base ten as text, so its length grows with the size of d.
  char* digits = BN_bn2dec(d.get());
  if (!digits) return base::Fail("cannot write the private exponent");
  std::string out(digits);
  // BN_bn2dec's buffer holds the digits plus a terminating NUL, hence size + 1 bytes are wiped.
  OPENSSL_clear_free(digits, out.size() + 1);
  return out;
}

// ---------------------------------------------------------------- signing

struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();  // null: needs a key other than bytes, never verifies here
};

constexpr Algorithm kAlgorithms[] = {
    {"HS256", EVP_sha256}, {"HS384", EVP_sha384}, {"HS512", EVP_sha512}, {"RS256", nullptr},
    {"RS384", nullptr},    {"RS512", nullptr},    {"PS256", nullptr},    {"PS384", nullptr},
    {"PS512", nullptr},    {"ES256", nullptr},    {"ES384", nullptr},    {"ES512", nullptr},
    {"EdDSA", nullptr},    {"none", nullptr},
};

const Algorithm* findAlgorithm(std::string_view name) {
  for (const Algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return {};
  return std::string(reinterpret_cast<char*>(out), len);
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
  // Field order is fixed by this code, and zero or empty registered claims are omitted. Claims
  // with only the identity and exp set give {"user_id":…,"email":…,"role":…,"exp":…}.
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
  const boost::json::value* alg = doc->get_object().if_contains("alg");
  if (!alg || !alg->is_string()) return std::nullopt;
  return std::string(alg->get_string());
}

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// ---------------------------------------------------------------- sign-in codes

bool SystemRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, so each pass continues at offset got.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      // An interrupted call is retried; any other error fails the whole fill.
      if (errno == EINTR) continue;
      return false;
    }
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
    // Each pass asks for no more than 32 bytes and no more than the digits still missing. With
    // codeLen 6 the first pass draws 6 bytes; if one of them is 250 or above, a second pass draws
    // 1.
    size_t n = std::min(buf.size(), want - code.size());
    if (!source(std::span(buf.data(), n))) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < n; ++i) {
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

// ---------------------------------------------------------------- session tokens

namespace {

// The file is read at every call, so a replaced key counts at once; decoding the key (far
// dearer than reading the file) is done again only when the file's bytes differ from those
// last decoded.
struct DecodedKey {
  // Guards pem and exponent, which concurrent token checks both read and replace; the two are set
  // together, and pem is null until the first successful decode.
  std::mutex mu;
  std::unique_ptr<Secret> pem;
  std::unique_ptr<Secret> exponent;
};

// Never destroyed: a request thread may still check a token while the process exits.
DecodedKey& lastDecoded() {
  static auto* decoded = new DecodedKey;
  return *decoded;
}

bool sameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

base::Expected<std::string> ReadJWTPrivateKey(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    LOG_ERRORF("Unable to parse RSA private key: %v", text.error());
    return std::unexpected(text.error());
  }
  Secret pem(std::move(*text));
  DecodedKey& last = lastDecoded();
  {
    std::lock_guard lock(last.mu);
    // A hit returns a copy of the cached exponent under the lock. A miss releases the lock before
    // the costly decode, so two threads may decode the same new file and the later one stores
    // last.
    if (last.pem && sameBytes(**last.pem, *pem)) return **last.exponent;
  }
  base::Expected<std::string> key = privateExponentText(*pem);
  // OpenSSL leaves its reasons (also of the PKCS #1 try that a PKCS #8 key fails) on this
  // thread's error queue; a later TLS call on the thread must not find them.
  ERR_clear_error();
  if (!key) {
    LOG_ERRORF("Unable to parse RSA private key: %v", key.error());
    // A failed decode leaves the cache as it was, so a later call with the previous file's bytes
    // still hits.
    return key;
  }
  std::lock_guard lock(last.mu);
  // Both are replaced under one lock, so a reader never pairs one file's pem with another file's
  // exponent.
  last.pem = std::make_unique<Secret>(*pem);
  last.exponent = std::make_unique<Secret>(*key);
  return key;
}

namespace {

// Written once at start-up, before any request is served; read-only afterwards.
TokenSettings gTokenSettings;

}  // namespace

// Must be called before any token or digest work, because ReadJWTPrivateKey and GenerateJWT read
// gTokenSettings without a lock.
void SetupTokens(TokenSettings settings) { gTokenSettings = std::move(settings); }

base::Expected<std::string> ReadJWTPrivateKey() { return ReadJWTPrivateKey(gTokenSettings.keyFile); }

base::Expected<std::string> CodeDigest(std::string_view address, std::string_view code) {
  auto key = ReadJWTPrivateKey();
  if (!key) return std::unexpected(key.error());
  Secret secret(std::move(*key));
  // The NUL separators keep the parts apart: address "ab" with code "1" and address "a" with code
  // "b1" hash different data.
  std::string data = "verification-code";
  data.push_back('\0');
  data.append(address);
  data.push_back('\0');
  data.append(code);
  std::string mac = hmac(EVP_sha256(), *secret, data);
  if (mac.empty()) return base::Fail("code digest failed");
  return base::HexEncode(mac);
}

base::Expected<std::string> GenerateJWT(uint64_t userId, std::string_view email, int64_t role, int64_t now,
                                        const RandomSource& source) {
  auto key = ReadJWTPrivateKey();
  if (!key) return std::unexpected(key.error());
  Secret secret(std::move(*key));

  unsigned char id[16];
  // id converts to a span of its 16 bytes, so the source must fill all of them or no token is
  // made.
  if (!source(id)) return base::Fail("cannot draw the token's id");
  JWTCustomClaims claims;
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high nibble first: 0x3c gives "3c", so the id has
  // 32 characters.
  for (unsigned char b : id) {
    claims.Id.push_back(kHex[b >> 4]);
    claims.Id.push_back(kHex[b & 15]);
  }
  claims.UserId = userId;
  claims.Email = std::string(email);
  claims.Role = role;
  // With now = 1000, exp = 1000 + 604800 = 605800; iat and nbf stay zero and are left out of the
  // token.
  claims.ExpiresAt = now + kTokenLifeSeconds;
  claims.Issuer = gTokenSettings.issuer;

  std::string token = base::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  token += '.';
  token += base::Base64UrlEncode(encodeClaims(claims));
  // The MAC covers the encoded header, the dot and the encoded payload, which is exactly the text
  // ParseJWT later passes to hmac.
  std::string signature = hmac(EVP_sha256(), *secret, token);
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
  // Exactly two dots are required: "a.b" and "a.b.c.d" are refused before any decoding.
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view header = text.substr(0, first);
  std::string_view payload = text.substr(first + 1, second - first - 1);
  std::string_view signature = text.substr(second + 1);

  auto alg = headerAlgorithm(header);
  if (!alg) return std::nullopt;
  auto payloadText = base::Base64UrlDecode(payload);
  if (!payloadText) return std::nullopt;
  JWTCustomClaims claims;
  // The payload must decode into the claims before the algorithm is looked up; the claims are
  // returned only if the signature matches.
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
  std::string expected = hmac(algorithm->digest(), *secret, text.substr(0, second));
  // The size check comes first because CRYPTO_memcmp reads expected.size() bytes from both.
  if (expected.empty() || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;

  // With exp = 605800, now = 605800 still passes and 605801 fails; a zero exp, iat or nbf is not
  // checked at all.
  if (claims.ExpiresAt != 0 && now > claims.ExpiresAt) return std::nullopt;
  if (claims.IssuedAt != 0 && now < claims.IssuedAt) return std::nullopt;
  if (claims.NotBefore != 0 && now < claims.NotBefore) return std::nullopt;
  return claims;
}

std::optional<JWTCustomClaims> ParseJWT(std::string_view text) { return ParseJWT(text, unixNow()); }

}  // namespace auth
