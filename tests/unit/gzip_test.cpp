#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace {

std::string gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string page(int n, size_t size = 4000) {
  std::string s = "<!doctype html><title>" + std::to_string(n) + "</title>";
  while (s.size() < size) s += "<p>展览 exhibition " + std::to_string(n) + "</p>";
  return s;
}

std::string noise(size_t size) {
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Gzip, PacksToWhatUnpacksToTheSameBytesAndGivesUpWhenItWouldNotShrink) {
  std::string text = page(1);
  std::optional<std::string> packed = http::Gzip(text);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), text.size());
  EXPECT_EQ(gunzip(*packed), text);
  EXPECT_FALSE(http::Gzip(noise(2000)));
}

TEST(PackedAnswers, KeepsOneCopyPerBodyAndNeverMixesBodiesThatShareAHash) {
  http::PackedAnswers cache(1 << 20, 64 << 10);
  std::string a = page(1), b = page(2);
  auto first = cache.Get(42, a);
  ASSERT_TRUE(first);
  EXPECT_EQ(cache.Get(42, a), first);  // the same copy, not packed again
  // Another body under the same hash is packed for itself.
  auto other = cache.Get(42, b);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);
  EXPECT_EQ(gunzip(*other), b);
  EXPECT_EQ(gunzip(*cache.Get(42, a)), a);
  EXPECT_EQ(cache.Entries(), 2u);
  // What does not shrink is remembered as such.
  std::string random = noise(3000);
  EXPECT_FALSE(cache.Get(7, random));
  EXPECT_FALSE(cache.Get(7, random));
  EXPECT_EQ(cache.Entries(), 3u);
}

TEST(PackedAnswers, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  http::PackedAnswers cache(30000, 8000);
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(page(i));
  auto kept0 = cache.Get(0, bodies[0]);
  for (int i = 1; i < 12; ++i) {
    cache.Get(static_cast<uint64_t>(i), bodies[i]);
    EXPECT_EQ(cache.Get(0, bodies[0]), kept0);  // used again each time, so it stays
    EXPECT_LE(cache.Bytes(), 30000u);
  }
  EXPECT_LT(cache.Entries(), 12u);
  // The second body was used least recently: it went first, and comes back packed anew.
  auto again = cache.Get(1, bodies[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(gunzip(*again), bodies[1]);
  // A body larger than the largest kept is packed but not kept.
  size_t entries = cache.Entries();
  std::string large = page(99, 20000);
  auto packed = cache.Get(99, large);
  ASSERT_TRUE(packed);
  EXPECT_EQ(gunzip(*packed), large);
  EXPECT_EQ(cache.Entries(), entries);
  EXPECT_NE(cache.Get(99, large), packed);
}

}  // namespace
