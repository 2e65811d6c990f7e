#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "base/hash.h"

namespace {

// Tags made from these values are compared across processes and releases: they never change.
TEST(StableHashTest, KnownValues) {
  struct Case {
    std::string bytes;
    uint64_t hash;
  } cases[] = {
      {"", 0xd8a310150df90781ULL},
      {"a", 0x112ea4abef90e8ecULL},
      {"{}", 0x11b44aa1fb7038b7ULL},
      {R"({"type":0,"exhibitions":[]})", 0x7e661c8e03dc8593ULL},
      {"0123456789abcdef0123456789abcdef0123456789", 0x4bb0cee4514e3323ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(base::StableHash64(c.bytes), c.hash) << c.bytes;
}

// Every length from empty to past two 32-byte blocks, and every single bit flipped in each:
// all different, wherever the bit falls (block lanes, eight-byte words, the last bytes).
TEST(StableHashTest, EveryLengthAndBitCounts) {
  std::set<uint64_t> seen;
  size_t made = 0;
  for (size_t n = 0; n <= 72; ++n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    seen.insert(base::StableHash64(bytes));
    ++made;
    for (size_t i = 0; i < n; ++i)
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = bytes;
        flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
        seen.insert(base::StableHash64(flipped));
        ++made;
      }
  }
  EXPECT_EQ(seen.size(), made);
}

}  // namespace
