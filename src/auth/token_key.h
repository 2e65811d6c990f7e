#pragma once
// The key of session tokens and code digests: the decimal text of the private exponent d of
// the RSA key in certificate.jwt_private_key. The file is read again at every use, so
// replacing it signs everybody out at once.
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

// Start-up: the key file read by ReadJWTPrivateKey() from then on.
void SetTokenKeyFile(std::string path);

// The HMAC key from the key file set at start-up (or by `path`): the first PEM block as a
// PKCS #1 RSA key, else as PKCS #8. Logs "Unable to parse RSA private key: %v" on failure.
base::Expected<std::string> ReadJWTPrivateKey();
base::Expected<std::string> ReadJWTPrivateKey(const std::string& path);

enum class HmacDigest { Sha256, Sha384, Sha512 };

// The raw HMAC of `data` under `key`; empty when the digest is unavailable.
std::string Hmac(HmacDigest digest, std::string_view key, std::string_view data);

}  // namespace auth
