#pragma once
// A 64-bit hash of bytes that is the same in every process, build and machine (unlike
// std::hash), for tags that several servers must agree on, such as an answer's ETag. It reads
// eight bytes at a time in four independent lanes, so that the multiplications overlap: a
// body of tens of kilobytes costs a few microseconds, not the tens that one multiplication per
// byte took. Not for secrets: anyone can make two inputs collide on purpose.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base {

namespace hash_detail {

inline constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
inline constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
inline constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
inline constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;

// Little-endian whatever the machine, so that the value never depends on it.
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint64_t round(uint64_t lane, uint64_t word) { return std::rotl(lane + word * kPrime2, 31) * kPrime1; }

}  // namespace hash_detail

inline uint64_t StableHash64(std::string_view bytes) {
  using namespace hash_detail;
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h;
  if (n >= 32) {
    uint64_t a = kPrime1 + kPrime2, b = kPrime2, c = 0, d = 0 - kPrime1;
    for (; n >= 32; p += 32, n -= 32) {
      a = round(a, load64(p));
      b = round(b, load64(p + 8));
      c = round(c, load64(p + 16));
      d = round(d, load64(p + 24));
    }
    h = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18);
    for (uint64_t lane : {a, b, c, d}) h = (h ^ round(0, lane)) * kPrime1 + kPrime4;
  } else {
    h = kPrime3;
  }
  h += bytes.size();
  for (; n >= 8; p += 8, n -= 8) h = std::rotl(h ^ round(0, load64(p)), 27) * kPrime1 + kPrime4;
  for (; n > 0; ++p, --n) {
    uint64_t byte = static_cast<unsigned char>(*p);
    h = std::rotl(h ^ (byte * kPrime3), 11) * kPrime1;
  }
  // The last bits are mixed into every bit of the result.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

}  // namespace base
