// Runs a cleanup when the scope ends, by any exit (exceptions included),
// unless Release() was called:
//   ScopeExit unmap([&] { block->ReleaseData(at, false); });
#pragma once

#include <utility>

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Release() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};
