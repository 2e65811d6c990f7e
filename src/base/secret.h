#pragma once
// Key text, passwords and the lines that carry them are wiped from memory when they go out
// of scope, so a later heap dump or a reused buffer does not hold them.
#include <string>
#include <utility>

namespace base {

// Overwrites the bytes of `s` in a way the compiler may not drop.
void Wipe(std::string& s);

class Secret {
 public:
  explicit Secret(std::string s) : s_(std::move(s)) {}
  ~Secret() { Wipe(s_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  const std::string& operator*() const { return s_; }
  const std::string* operator->() const { return &s_; }

 private:
  std::string s_;
};

}  // namespace base
