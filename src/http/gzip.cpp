/*
 * Packs answers as gzip and keeps the packed copies of recent ones. Gzip deflates a whole body in
 * one call. PackedAnswers::Get serves bodies up to `largest_` from an LRU list indexed by a hash
 * multimap: find looks up under the lock, a miss is packed outside it, then keep stores the result
 * after evicting from the old end. SharedPackedAnswers hands every caller the same instance.
 */
#include "http/gzip.h"

#include <zlib.h>

namespace http {

std::optional<std::string> Gzip(std::string_view bytes) {
  z_stream z{};
  // The window bits 15 + 16 make zlib write a gzip header and trailer instead of the zlib wrapper.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound leaves room for the whole output, so one Z_FINISH call should end the stream; any
  // other result is treated as failure.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&z, Z_FINISH);
  size_t written = z.total_out;
  deflateEnd(&z);
  // A copy that is not smaller is useless: a 10-byte body gains at least the 18 bytes of gzip
  // header and trailer, so it yields nullopt.
  if (done != Z_STREAM_END || written >= bytes.size()) return std::nullopt;
  out.resize(written);
  return out;
}

PackedAnswers::PackedAnswers(size_t budgetBytes, size_t largestBody) : budget_(budgetBytes), largest_(largestBody) {}

PackedAnswers::Packed PackedAnswers::Get(uint64_t hash, std::string_view body) {
  // Bodies above `largest_` are packed on every call and never kept, so they cannot push the
  // smaller answers out.
  if (body.size() > largest_) {
    std::optional<std::string> packed = Gzip(body);
    return packed ? std::make_shared<const std::string>(std::move(*packed)) : nullptr;
  }
  if (std::optional<Packed> known = find(hash, body)) return *known;
  // Packed outside the lock: two threads that miss the same answer at once both pack it, and
  // the second copy is dropped.
  std::optional<std::string> bytes = Gzip(body);
  Packed packed = bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
  // A null result is kept as well, so a body that does not shrink is not packed again.
  keep(hash, body, packed);
  return packed;
}

std::optional<PackedAnswers::Packed> PackedAnswers::find(uint64_t hash, std::string_view body) {
  std::lock_guard lock(mu_);
  auto [from, to] = byHash_.equal_range(hash);
  for (auto it = from; it != to; ++it) {
    Order::iterator e = it->second;
    if (e->body != body) continue;
    // splice marks the entry most recently used without invalidating the iterators stored in
    // byHash_.
    order_.splice(order_.begin(), order_, e);
    return e->packed;
  }
  return std::nullopt;
}

void PackedAnswers::keep(uint64_t hash, std::string_view body, Packed packed) {
  // The budget counts both the original and its packed copy.
  size_t size = body.size() + (packed ? packed->size() : 0);
  std::lock_guard lock(mu_);
  auto [from, to] = byHash_.equal_range(hash);
  for (auto it = from; it != to; ++it)
    if (it->second->body == body) return;
  while (!order_.empty() && bytes_ + size > budget_) {
    Order::iterator last = std::prev(order_.end());
    auto [f, t] = byHash_.equal_range(last->hash);
    // Hashes may repeat, so the index entry is matched by iterator, not by hash alone.
    for (auto it = f; it != t; ++it)
      if (it->second == last) {
        byHash_.erase(it);
        break;
      }
    bytes_ -= last->body.size() + (last->packed ? last->packed->size() : 0);
    order_.erase(last);
  }
  // An entry larger than the whole budget is not kept.
  if (size > budget_) return;
  order_.push_front(Entry{hash, std::string(body), std::move(packed)});
  byHash_.emplace(hash, order_.begin());
  bytes_ += size;
}

size_t PackedAnswers::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t PackedAnswers::Entries() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

PackedAnswers& SharedPackedAnswers() {
  // This is a function-local static, so it is built once, on the first call: a 4 MiB budget for
  // bodies up to 256 KiB.
  static PackedAnswers answers(4 << 20, 256 << 10);
  return answers;
}

}  // namespace http
