// Session tokens: any text is refused or yields claims without harm, and a token issued from
// fuzzed claims reads back as those claims until one byte of it changes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "auth/verification.h"
#include "check.h"

namespace {

constexpr int64_t kNow = 1'700'000'000;

std::string keyFile;

void writeKey() {
  std::string pattern = (std::filesystem::temp_directory_path() / "venue-token-fuzz-XXXXXX").string();
  int fd = ::mkstemp(pattern.data());
  FUZZ_CHECK(fd >= 0);
  keyFile = pattern;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  FUZZ_CHECK(key != nullptr);
  FILE* out = ::fdopen(fd, "w");
  FUZZ_CHECK(PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(out);
  EVP_PKEY_free(key);
  std::atexit([] { std::filesystem::remove(keyFile); });
  auth::SetupTokens({"venue-fuzz", keyFile});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  writeKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every check that gets as far as the signature reads the key file again, which costs more
  // than the parsing; so an input either is a token or describes one to issue.
  if (size == 0) return 0;
  if (data[0] != '\x01') {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto claims = auth::ParseJWT(text, kNow)) FUZZ_CHECK(claims->ExpiresAt == 0 || claims->ExpiresAt >= kNow);
    return 0;
  }

  FuzzedDataProvider in(data + 1, size - 1);
  uint64_t userId = in.ConsumeIntegral<uint64_t>();
  int64_t role = in.ConsumeIntegral<int64_t>();
  size_t flip = in.ConsumeIntegral<size_t>();
  std::string email = in.ConsumeRemainingBytesAsString();
  auto token = auth::GenerateJWT(userId, email, role, kNow);
  FUZZ_CHECK(token.has_value());
  auto back = auth::ParseJWT(*token, kNow);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->UserId == userId && back->Role == role && back->Issuer == "venue-fuzz");
  // Bytes that are not UTF-8 travel as U+FFFD; everything else comes back as it was.
  if (back->Email != email) FUZZ_CHECK(back->Email.find("\xEF\xBF\xBD") != std::string::npos);

  // A token past its expiry, or with one character changed, fails. Changing the last
  // character of the signature may leave its decoded bytes as they were (unused low bits).
  std::string changed = *token;
  size_t at = flip % changed.size();
  changed[at] = changed[at] == 'A' ? 'B' : 'A';
  if (flip % 2 == 0)
    FUZZ_CHECK(!auth::ParseJWT(*token, back->ExpiresAt + 1).has_value());
  else if (at + 1 < changed.size())
    FUZZ_CHECK(!auth::ParseJWT(changed, kNow).has_value());
  return 0;
}
