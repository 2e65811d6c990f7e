// Sign-in codes and session tokens: the code generator's digits and its byte rejection,
// the RSA key file forms, the exact token text, and which tokens are accepted.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/verification.h"
#include "logging/log.h"
#include "logging/log_internal.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1700000000;

// ------------------------------------------------------------------ helpers

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "venue-verification-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything the logger writes, from construction to destruction, at every level.
class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logging::internal::InstallOutputs(logging::Level::Debug, fd_, nullptr);
  }
  ~LogCapture() {
    logging::internal::ResetToDefault();
    ::close(fd_);
  }
  std::string Text() const { return readFile(path_); }

 private:
  TempDir dir_;
  fs::path path_ = dir_ / "log.txt";
  int fd_ = -1;
};

void installKey(const fs::path& keyFile, const std::string& issuer = "venue") {
  auth::SetupTokens({.issuer = issuer, .keyFile = keyFile.string()});
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

enum class KeyForm { Pkcs1, Pkcs8, EncryptedPkcs8 };

std::string pem(EVP_PKEY* key, KeyForm form) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (form == KeyForm::Pkcs1) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
    OSSL_ENCODER_to_bio(ctx, bio);
    OSSL_ENCODER_CTX_free(ctx);
  } else if (form == KeyForm::Pkcs8) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    char pass[] = "passphrase";
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), pass, sizeof pass - 1, nullptr, nullptr);
  }
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

std::string privateExponent(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d);
  char* digits = BN_bn2dec(d);
  std::string out(digits);
  OPENSSL_free(digits);
  BN_free(d);
  return out;
}

Pkey rsaKey() { return Pkey(EVP_RSA_gen(1024)); }

// Our own encoding of tokens, independent of the code under test.
std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string b64urlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  size_t pads = s.size() - s.find_last_not_of('=') - 1;
  out.resize(out.size() - pads);
  return out;
}

std::string hmacOf(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string token(const std::string& header, const std::string& payload, const EVP_MD* md, const std::string& key) {
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(hmacOf(md, key, input));
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i; (i = s.find(sep, start)) != std::string::npos; start = i + 1)
    parts.push_back(s.substr(start, i - start));
  parts.push_back(s.substr(start));
  return parts;
}

// ------------------------------------------------------------------ sign-in codes

// Hands out a fixed list of bytes and counts what was asked for.
struct ScriptedBytes {
  std::vector<unsigned char> bytes;
  size_t next = 0;
  bool operator()(std::span<unsigned char> out) {
    if (next + out.size() > bytes.size()) return false;
    for (unsigned char& b : out) b = bytes[next++];
    return true;
  }
};

TEST(VerificationCode, MapsBytesToDigitsAndDrawsAgainForBytesFrom250) {
  // 255 and 250 are dropped; 0 -> '1', 9 -> '0', 249 -> '0'; three more bytes are drawn.
  auto bytes = std::make_shared<ScriptedBytes>(ScriptedBytes{{255, 250, 0, 9, 249, 252, 5, 3, 1, 77}});
  auto code = auth::GenerateVerificationCode(6, [bytes](std::span<unsigned char> out) { return (*bytes)(out); });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "100642");
  EXPECT_EQ(bytes->next, 9u);
}

TEST(VerificationCode, EveryDigitEquallyOftenOverAllByteValues) {
  // Bytes 0..255 in turn: with 250..255 rejected, each digit comes from exactly 25 bytes.
  auto counter = std::make_shared<unsigned>(0);
  auto cycle = [counter](std::span<unsigned char> out) {
    for (unsigned char& b : out) b = static_cast<unsigned char>((*counter)++ % 256);
    return true;
  };
  auto code = auth::GenerateVerificationCode(250 * 4, cycle);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 1000u);
  std::map<char, int> counts;
  for (char c : *code) ++counts[c];
  ASSERT_EQ(counts.size(), 10u);
  for (auto [digit, n] : counts) EXPECT_EQ(n, 100) << digit;
  EXPECT_EQ(*counter, 3 * 256u + 250u);  // the six rejected bytes of each full round drawn again
}

TEST(VerificationCode, SourceFailureIsReported) {
  EXPECT_FALSE(auth::GenerateVerificationCode(6, [](std::span<unsigned char>) { return false; }));
  // Rejected bytes make the generator ask again; a source that fails then is a failure too.
  auto bytes = std::make_shared<ScriptedBytes>(ScriptedBytes{{1, 2, 3, 4, 5, 255}});
  EXPECT_FALSE(auth::GenerateVerificationCode(6, [bytes](std::span<unsigned char> out) { return (*bytes)(out); }));
}

TEST(VerificationCode, SystemSourceGivesSixDigits) {
  std::map<std::string, int> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = auth::GenerateVerificationCode(6);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 6u);
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
    ++seen[*code];
  }
  EXPECT_GT(seen.size(), 40u);  // 50 draws from a million codes
  EXPECT_EQ(auth::GenerateVerificationCode(0), std::string());
}

// ------------------------------------------------------------------ the key file

class JwtKey : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(JwtKey, Pkcs1AndPkcs8GiveTheDecimalPrivateExponent) {
  Pkey key = rsaKey();
  const std::string d = privateExponent(key.get());
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"pkcs1", pem(key.get(), KeyForm::Pkcs1)},
      {"pkcs8", pem(key.get(), KeyForm::Pkcs8)},
      {"text before the block", "a comment line\n" + pem(key.get(), KeyForm::Pkcs1)},
      {"only the first block counts", pem(key.get(), KeyForm::Pkcs8) + pem(rsaKey().get(), KeyForm::Pkcs1)},
  };
  ASSERT_EQ(cases[0].text.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(cases[1].text.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  for (const Case& c : cases) {
    writeFile(dir / "key.pem", c.text);
    auto got = auth::ReadJWTPrivateKey((dir / "key.pem").string());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, d) << c.name;
  }
}

TEST_F(JwtKey, UnusableFilesFailWithTheLogLine) {
  Pkey rsa = rsaKey();
  Pkey ec(EVP_EC_gen("P-256"));
  std::string pkcs1 = pem(rsa.get(), KeyForm::Pkcs1);
  std::string damaged = pkcs1;
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  damaged[41] = damaged[41] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
  } cases[] = {
      {"missing file", std::nullopt},
      {"empty file", ""},
      {"no PEM block", "just some text\n"},
      {"encrypted PKCS8", pem(rsa.get(), KeyForm::EncryptedPkcs8)},
      {"EC key", pem(ec.get(), KeyForm::Pkcs8)},
      {"damaged DER", damaged},
      {"public key first",
       [&] {
         BIO* bio = BIO_new(BIO_s_mem());
         PEM_write_bio_PUBKEY(bio, rsa.get());
         std::string t = bioText(bio);
         BIO_free(bio);
         return t + pkcs1;
       }()},
  };
  for (const Case& c : cases) {
    fs::path file = dir / "key.pem";
    fs::remove(file);
    if (c.text) writeFile(file, *c.text);
    LogCapture log;
    auto got = auth::ReadJWTPrivateKey(file.string());
    ASSERT_FALSE(got) << c.name;
    std::string text = log.Text();
    EXPECT_NE(text.find("Unable to parse RSA private key: " + got.error().message), std::string::npos)
        << c.name << ": " << text;
  }
}

TEST_F(JwtKey, ConfiguredFileIsReadAtEveryCall) {
  Pkey first = rsaKey(), second = rsaKey();
  installKey(dir / "jwt.pem");
  writeFile(dir / "jwt.pem", pem(first.get(), KeyForm::Pkcs1));
  EXPECT_EQ(auth::ReadJWTPrivateKey(), privateExponent(first.get()));
  writeFile(dir / "jwt.pem", pem(second.get(), KeyForm::Pkcs8));
  EXPECT_EQ(auth::ReadJWTPrivateKey(), privateExponent(second.get()));
  EXPECT_EQ(auth::ReadJWTPrivateKey(), privateExponent(second.get()));
  // A key that was read well before does not stand in for a file that is now broken or gone.
  std::string broken = pem(second.get(), KeyForm::Pkcs8);
  broken[40] = broken[40] == 'A' ? 'B' : 'A';
  writeFile(dir / "jwt.pem", broken);
  EXPECT_FALSE(auth::ReadJWTPrivateKey());
  fs::remove(dir / "jwt.pem");
  EXPECT_FALSE(auth::ReadJWTPrivateKey());
  writeFile(dir / "jwt.pem", pem(first.get(), KeyForm::Pkcs1));
  EXPECT_EQ(auth::ReadJWTPrivateKey(), privateExponent(first.get()));
}

// ------------------------------------------------------------------ issuing tokens

// A fixed key, its private exponent, and tokens signed with it by an independent tool.
constexpr const char* kFixedKey =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIICXAIBAAKBgQDNkAMlrvhpbMAfLDpF5WYddGYfGBkSkjplwMEQKJaHyp3yiDo4\n"
    "WYmcFSX6DY2UMdlNDn42Z2gQdmDRm6xcU5N/9pJ7eN9bDaxz/4S7GoM2FmFyXMZd\n"
    "a8jvg7syFo8KTR/PfdEsYGTwKeyFZFHaSXVdEjmFwzUS0TBKsolzGlHNkQIDAQAB\n"
    "AoGBAJEF9PJ1CtR14OUdMs91FCHbqOBvA+FSQNjgsFRSDkEm9V/SNCDlKmxvjydm\n"
    "wGe483Gls+117rkOiyfWCDfqzrfI3RS37aRSWVlkpUYFO0rwZn5vuI1BZnCKChq9\n"
    "+dUY30VMkTn9FCNSsYJIogBU9VKKaN33SFoN4xBXjqmvA62xAkEA6qHKqZ6XtcFI\n"
    "npk1jWndVbhSwLiAlkn+JQKHXFRfbnhJwe3vaT4HtMajpAsa95G57t6SMLGe4vYl\n"
    "zwT0sp90OwJBAOBIfugAItH8KGZafJypR9seYJ8jYmSoR/Dg53Rq+cmcyoYwUYyz\n"
    "V2v5cvVtnEQ8wrMMxQSaby29PlJIDAyvpKMCQAHKQjWRFC86zkcHfDUb/ahNw7Pc\n"
    "tH5xChNWNZoqup+pI0brfcwbwQtMCKuTuhzxa6263PqqIEAzCI7Pxt4mAUkCQDkZ\n"
    "m92a80J8rRhp3yHPYzDhCf5Z9tnjkfU8fRDBj3iJx3HkaU6l9hLSPjdHwaoJwhPt\n"
    "o1cprjZ54Jz4JMEyEnsCQCqC1PYzWfdXID0obJXzAo0/A3dIyhXa1t1XFxSV3iqt\n"
    "fIPY50vNxczGMQQ3L4APrMNlllHHxz5INa5Ql0E6WyA=\n"
    "-----END RSA PRIVATE KEY-----\n";
constexpr const char* kFixedKeyExponent =
    "10183880265622551058269905260148594074547212886311108590897720301662042225881527145756667060902866856206"
    "36513005143634135987237035822673692715865248914708173373335572311339525450528363039486351952075356397274"
    "59007278870757106106628537691717339460892896330228326983473619626979571981576435812718240781356477873";

TEST(JwtIssue, ExactTokenText) {
  TempDir dir;
  writeFile(dir / "jwt.pem", kFixedKey);
  ASSERT_EQ(auth::ReadJWTPrivateKey((dir / "jwt.pem").string()), kFixedKeyExponent);
  struct Case {
    const char* issuer;
    uint64_t userId;
    const char* email;
    int64_t role;
    const char* payload;
    const char* token;
  } cases[] = {
      {"venue", 7, "Li<Lei>&@example.com", 2,
       R"({"user_id":7,"email":"Li\u003cLei\u003e\u0026@example.com","role":2,"exp":1700604800,)"
       R"("jti":"000102030405060708090a0b0c0d0e0f","iss":"venue"})",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
       "eyJ1c2VyX2lkIjo3LCJlbWFpbCI6IkxpXHUwMDNjTGVpXHUwMDNlXHUwMDI2QGV4YW1wbGUuY29tIiwicm9sZSI6MiwiZXhwIjoxNzAwNjA0ODAwLC"
       "JqdGkiOiIwMDAxMDIwMzA0MDUwNjA3MDgwOTBhMGIwYzBkMGUwZiIsImlzcyI6InZlbnVlIn0.gDoB0XVX2SE0tRCjln5Axl1fspL8-4EGiZqVLcK8BAA"},
      {"", UINT64_MAX, "", -1,
       R"({"user_id":18446744073709551615,"email":"","role":-1,"exp":1700604800,)"
       R"("jti":"000102030405060708090a0b0c0d0e0f"})",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
       "eyJ1c2VyX2lkIjoxODQ0Njc0NDA3MzcwOTU1MTYxNSwiZW1haWwiOiIiLCJyb2xlIjotMSwiZXhwIjoxNzAwNjA0ODAwLCJqdGkiOiIwMDAxMDIwMzA0"
       "MDUwNjA3MDgwOTBhMGIwYzBkMGUwZiJ9.fATx5CNPQbRXj3rga7X4rCHxizFLBH8uDL-Pgrut8WE"},
  };
  // The token's id comes from the random source: bytes 0, 1, ..., 15 here.
  auto counting = [](std::span<unsigned char> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
    return true;
  };
  for (const Case& c : cases) {
    installKey(dir / "jwt.pem", c.issuer);
    auto got = auth::GenerateJWT(c.userId, c.email, c.role, kNow, counting);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> parts = split(*got, '.');
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(b64urlDecode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(b64urlDecode(parts[1]), c.payload);
    EXPECT_EQ(*got, c.token);
  }
}

TEST(JwtIssue, RoundTripAndTheClockOfTheDay) {
  TempDir dir;
  Pkey key = rsaKey();
  writeFile(dir / "jwt.pem", pem(key.get(), KeyForm::Pkcs8));
  installKey(dir / "jwt.pem", "venue-issuer");
  auto issued = auth::GenerateJWT(42, "\"quoted\" \xE5\xBC\xA0@example.com", 1);
  ASSERT_TRUE(issued);
  auto claims = auth::ParseJWT(*issued);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserId, 42u);
  EXPECT_EQ(claims->Email, "\"quoted\" \xE5\xBC\xA0@example.com");
  EXPECT_EQ(claims->Role, 1);
  EXPECT_EQ(claims->Issuer, "venue-issuer");
  int64_t now = std::time(nullptr);
  EXPECT_GE(claims->ExpiresAt, now + auth::kTokenLifeSeconds - 60);
  EXPECT_LE(claims->ExpiresAt, now + auth::kTokenLifeSeconds);
  // A week and a second later it is no longer accepted.
  EXPECT_TRUE(auth::ParseJWT(*issued, claims->ExpiresAt));
  EXPECT_FALSE(auth::ParseJWT(*issued, claims->ExpiresAt + 1));
  // Every token has an id of its own, even for the same identity in the same second.
  auto again =
      auth::GenerateJWT(42, "\"quoted\" \xE5\xBC\xA0@example.com", 1, claims->ExpiresAt - auth::kTokenLifeSeconds);
  ASSERT_TRUE(again);
  EXPECT_EQ(claims->Id.size(), 32u);
  EXPECT_EQ(claims->Id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(auth::ParseJWT(*again)->Id, claims->Id);
  // No id, no token.
  EXPECT_FALSE(auth::GenerateJWT(42, "a@example.com", 1, 1, [](std::span<unsigned char>) { return false; }));
}

TEST(JwtIssue, MissingKeyFileFailsBothWaysWithTheLogLine) {
  TempDir dir;
  Pkey key = rsaKey();
  writeFile(dir / "jwt.pem", pem(key.get(), KeyForm::Pkcs1));
  installKey(dir / "jwt.pem");
  auto issued = auth::GenerateJWT(1, "a@example.com", 2, kNow);
  ASSERT_TRUE(issued);

  fs::remove(dir / "jwt.pem");
  LogCapture log;
  auto failed = auth::GenerateJWT(1, "a@example.com", 2, kNow);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(auth::ParseJWT(*issued, kNow));
  std::string text = log.Text();
  size_t first = text.find("Unable to parse RSA private key: open " + (dir / "jwt.pem").string());
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("Unable to parse RSA private key", first + 1), std::string::npos) << "one line per attempt";
}

TEST(JwtIssue, NoKeyOrTokenReachesTheLog) {
  TempDir dir;
  Pkey key = rsaKey();
  const std::string d = privateExponent(key.get());
  std::string text = pem(key.get(), KeyForm::Pkcs1);
  writeFile(dir / "jwt.pem", text);
  installKey(dir / "jwt.pem");
  LogCapture log;
  auto issued = auth::GenerateJWT(1, "a@example.com", 2, kNow);
  ASSERT_TRUE(issued);
  auth::ParseJWT(*issued, kNow);
  auth::ParseJWT(*issued + "x", kNow);
  // A damaged key file: the failure is logged, its content is not.
  writeFile(dir / "jwt.pem", text.substr(0, text.size() / 2) + "\n-----END RSA PRIVATE KEY-----\n");
  auth::ParseJWT(*issued, kNow);
  std::string logged = log.Text();
  EXPECT_NE(logged.find("Unable to parse RSA private key"), std::string::npos);
  EXPECT_EQ(logged.find(d.substr(0, 24)), std::string::npos);
  EXPECT_EQ(logged.find(split(*issued, '.')[2]), std::string::npos);
  EXPECT_EQ(logged.find(text.substr(32, 24)), std::string::npos);
}

// ------------------------------------------------------------------ checking tokens

class JwtCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    Pkey k = rsaKey();
    key = privateExponent(k.get());
    writeFile(dir / "jwt.pem", pem(k.get(), KeyForm::Pkcs1));
    installKey(dir / "jwt.pem");
  }
  std::string signedToken(const std::string& payload, const std::string& header = R"({"alg":"HS256","typ":"JWT"})",
                          const EVP_MD* md = EVP_sha256()) {
    return token(header, payload, md, key);
  }
  TempDir dir;
  std::string key;
};

std::string claimsWith(const std::string& extra) {
  return R"({"user_id":9,"email":"p@example.com","role":1)" + extra + "}";
}

TEST_F(JwtCheck, AcceptedAndRefusedTokens) {
  const std::string now = std::to_string(kNow), before = std::to_string(kNow - 1), after = std::to_string(kNow + 1);
  const std::string valid = signedToken(claimsWith(",\"exp\":" + after));
  const auto parts = split(valid, '.');
  Pkey other = rsaKey();
  struct Case {
    const char* name;
    std::string token;
    bool accepted;
  } cases[] = {
      {"valid", valid, true},
      {"exp is now", signedToken(claimsWith(",\"exp\":" + now)), true},
      {"exp a second ago", signedToken(claimsWith(",\"exp\":" + before)), false},
      {"no exp at all", signedToken(claimsWith("")), true},
      {"nbf and iat now", signedToken(claimsWith(",\"nbf\":" + now + ",\"iat\":" + now)), true},
      {"nbf in the future", signedToken(claimsWith(",\"nbf\":" + after)), false},
      {"iat in the future", signedToken(claimsWith(",\"iat\":" + after)), false},
      {"iss, aud, sub, jti are not checked",
       signedToken(claimsWith(R"(,"iss":"elsewhere","aud":"x","sub":"y","jti":"z")")), true},
      {"HS384 with the same key", signedToken(claimsWith(""), R"({"alg":"HS384"})", EVP_sha384()), true},
      {"HS512 with the same key", signedToken(claimsWith(""), R"({"typ":"JWT","alg":"HS512"})", EVP_sha512()), true},
      {"HS384 header, HS256 signature", signedToken(claimsWith(""), R"({"alg":"HS384"})", EVP_sha256()), false},
      {"alg none, no signature", b64url(R"({"alg":"none"})") + "." + parts[1] + ".", false},
      {"alg none, HMAC signature", signedToken(claimsWith(""), R"({"alg":"none"})"), false},
      {"RS256 header", signedToken(claimsWith(""), R"({"alg":"RS256","typ":"JWT"})"), false},
      {"unknown alg", signedToken(claimsWith(""), R"({"alg":"HS257"})"), false},
      {"no alg", signedToken(claimsWith(""), R"({"typ":"JWT"})"), false},
      {"alg not a string", signedToken(claimsWith(""), R"({"alg":256})"), false},
      {"header not JSON", signedToken(claimsWith(""), "HS256"), false},
      {"another key", token(R"({"alg":"HS256"})", claimsWith(""), EVP_sha256(), privateExponent(other.get())), false},
      {"another user",
       parts[0] + "." + b64url(R"({"user_id":8,"email":"p@example.com","role":1,"exp":)" + after + "}") + "." +
           parts[2],
       false},
      {"role raised",
       parts[0] + "." + b64url(R"({"user_id":9,"email":"p@example.com","role":2,"exp":)" + after + "}") + "." +
           parts[2],
       false},
      {"truncated signature", valid.substr(0, valid.size() - 2), false},
      {"payload of the wrong type", signedToken(R"({"user_id":"9","email":"p@example.com","role":1})"), false},
      {"two segments", parts[0] + "." + parts[1], false},
      {"four segments", valid + "." + parts[2], false},
      {"empty", "", false},
      {"bad base64 in the header", "*" + valid, false},
      {"bad base64 in the signature", valid + "!", false},
      {"padded segments",
       parts[0] + "." + parts[1] + std::string((4 - parts[1].size() % 4) % 4, '=') + "." + parts[2] +
           std::string((4 - parts[2].size() % 4) % 4, '='),
       true},
  };
  for (const Case& c : cases) {
    auto claims = auth::ParseJWT(c.token, kNow);
    EXPECT_EQ(claims.has_value(), c.accepted) << c.name << ": " << c.token;
  }
}

TEST_F(JwtCheck, ClaimsComeBackAsSigned) {
  auto claims = auth::ParseJWT(
      signedToken(R"({"user_id":18446744073709551615,"email":"x\u003cy@example.com","role":2,"exp":)" +
                  std::to_string(kNow) + R"(,"iss":"venue","sub":"s","nbf":)" + std::to_string(kNow - 5) + "}"),
      kNow);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->UserId, UINT64_MAX);
  EXPECT_EQ(claims->Email, "x<y@example.com");
  EXPECT_EQ(claims->Role, 2);
  EXPECT_EQ(claims->ExpiresAt, kNow);
  EXPECT_EQ(claims->NotBefore, kNow - 5);
  EXPECT_EQ(claims->Issuer, "venue");
  EXPECT_EQ(claims->Subject, "s");
}

TEST_F(JwtCheck, ReplacingTheKeyFileEndsEarlierTokens) {
  const std::string issued = signedToken(claimsWith(""));
  ASSERT_TRUE(auth::ParseJWT(issued, kNow));
  Pkey next = rsaKey();
  writeFile(dir / "jwt.pem", pem(next.get(), KeyForm::Pkcs8));
  EXPECT_FALSE(auth::ParseJWT(issued, kNow));
}

}  // namespace
