#include "auth/token_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <memory>
#include <mutex>

#include "base/file.h"
#include "base/secret.h"
#include "logging/log.h"

namespace auth {
namespace {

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
  PkeyPtr key(raw);
  if (left != 0) return nullptr;
  return key;
}

base::Expected<std::string> privateExponentText(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Fail("cannot read the key text");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
    return base::Fail("invalid key: Key must be a PEM encoded PKCS1 or PKCS8 key");
  OPENSSL_free(name);
  OPENSSL_free(header);
  PkeyPtr key = decodeKey(data, static_cast<size_t>(len), "type-specific", "RSA");
  if (!key) key = decodeKey(data, static_cast<size_t>(len), "PrivateKeyInfo", nullptr);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  if (!key) return base::Fail("the first PEM block is neither a PKCS1 nor an unencrypted PKCS8 private key");
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return base::Fail("key is not a valid RSA private key");

  BIGNUM* rawD = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &rawD) != 1 || rawD == nullptr)
    return base::Fail("key is not a valid RSA private key");
  BignumPtr d(rawD);
  char* digits = BN_bn2dec(d.get());
  if (!digits) return base::Fail("cannot write the private exponent");
  std::string out(digits);
  OPENSSL_clear_free(digits, out.size() + 1);
  return out;
}

// The file is read at every call, so a replaced key counts at once; decoding the key (far
// dearer than reading the file) is done again only when the file's bytes differ from those
// last decoded.
struct DecodedKey {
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

// Written once at start-up, before any request is served; read-only afterwards.
std::string gKeyFile;

}  // namespace

void SetTokenKeyFile(std::string path) { gKeyFile = std::move(path); }

base::Expected<std::string> ReadJWTPrivateKey() { return ReadJWTPrivateKey(gKeyFile); }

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
    if (last.pem && sameBytes(**last.pem, *pem)) return **last.exponent;
  }
  base::Expected<std::string> key = privateExponentText(*pem);
  // OpenSSL leaves its reasons (also of the PKCS #1 try that a PKCS #8 key fails) on this
  // thread's error queue; a later TLS call on the thread must not find them.
  ERR_clear_error();
  if (!key) {
    LOG_ERRORF("Unable to parse RSA private key: %v", key.error());
    return key;
  }
  std::lock_guard lock(last.mu);
  last.pem = std::make_unique<Secret>(*pem);
  last.exponent = std::make_unique<Secret>(*key);
  return key;
}

std::string Hmac(HmacDigest digest, std::string_view key, std::string_view data) {
  const EVP_MD* md = digest == HmacDigest::Sha512   ? EVP_sha512()
                     : digest == HmacDigest::Sha384 ? EVP_sha384()
                                                    : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return {};
  std::string mac(reinterpret_cast<char*>(out), len);
  OPENSSL_cleanse(out, sizeof out);
  return mac;
}

}  // namespace auth
