#pragma once

// gzip for answers made per request (pages and shared JSON answers), and the packed copies of
// the last ones. Packing costs about as much as making the answer did (zlib's state alone is
// 270 KB to set up), while a page or a shared answer goes out the same to every caller until its
// records change: a browser, which always offers gzip, would otherwise pay twice the work of a
// client that does not.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

// The bytes as one gzip member; nullopt when zlib fails or the result would not be smaller.
std::optional<std::string> Gzip(std::string_view bytes);

// The packed copies of the answers sent last, found by the hash of their bytes and checked byte
// for byte, so two answers that share a hash never get each other's copy. Bounded by the bytes
// it holds (originals and copies); the least recently used go first. Safe from any thread.
class PackedAnswers {
 public:
  using Packed = std::shared_ptr<const std::string>;
  explicit PackedAnswers(size_t budgetBytes, size_t largestBody);

  // The packed copy of `body` (whose hash is `hash`), made and kept on the first call; null
  // when packing does not make it smaller, which is remembered as well.
  Packed Get(uint64_t hash, std::string_view body);

  size_t Bytes() const;
  size_t Entries() const;

 private:
  struct Entry {
    uint64_t hash;
    std::string body;
    Packed packed;
  };
  using Order = std::list<Entry>;
  std::optional<Packed> find(uint64_t hash, std::string_view body);
  void keep(uint64_t hash, std::string_view body, Packed packed);

  const size_t budget_;
  const size_t largest_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_multimap<uint64_t, Order::iterator> byHash_;
  size_t bytes_ = 0;
};

// The one the answers use: 4 MiB, answers up to 256 KiB.
PackedAnswers& SharedPackedAnswers();

}  // namespace http
