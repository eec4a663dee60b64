// Reads, writes and interlocked changes of 64-bit counters inside mapped
// descriptors. Descriptors start on 4-byte boundaries, so a counter may be
// misaligned; a locked instruction on such an address can straddle two
// cache lines and lock the whole memory bus. Misaligned counters therefore
// change under one of a few small spin locks picked by address, aligned
// ones with plain atomics. Every access to a counter goes through these
// functions, so each counter always takes the same road.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/utilon/bytes.h"

namespace qor {

namespace storedint_detail {

inline std::atomic_flag& LockFor(const void* at) {
  static std::atomic_flag locks[64] = {};
  return locks[(reinterpret_cast<uintptr_t>(at) >> 3) & 63];
}

class Guard {
 public:
  explicit Guard(const void* at) : flag_(LockFor(at)) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Guard() { flag_.clear(std::memory_order_release); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::atomic_flag& flag_;
};

inline bool Aligned(const void* at) { return reinterpret_cast<uintptr_t>(at) % 8 == 0; }

}  // namespace storedint_detail

inline int64_t* StoredInt64(void* base, size_t offset) {
  return reinterpret_cast<int64_t*>(static_cast<char*>(base) + offset);
}

inline int64_t LoadStored64(void* base, size_t offset) {
  int64_t* at = StoredInt64(base, offset);
  if (storedint_detail::Aligned(at)) return __atomic_load_n(at, __ATOMIC_SEQ_CST);
  storedint_detail::Guard guard(at);
  return utilon::Load<int64_t>(at);
}

inline void StoreStored64(void* base, size_t offset, int64_t value) {
  int64_t* at = StoredInt64(base, offset);
  if (storedint_detail::Aligned(at)) {
    __atomic_store_n(at, value, __ATOMIC_SEQ_CST);
    return;
  }
  storedint_detail::Guard guard(at);
  utilon::Store(at, value);
}

// Interlocked add; returns the value after the add.
inline int64_t AddStored64(void* base, size_t offset, int64_t delta) {
  int64_t* at = StoredInt64(base, offset);
  if (storedint_detail::Aligned(at)) return __atomic_add_fetch(at, delta, __ATOMIC_SEQ_CST);
  storedint_detail::Guard guard(at);
  const auto value = static_cast<int64_t>(utilon::Load<uint64_t>(at) + static_cast<uint64_t>(delta));
  utilon::Store(at, value);
  return value;
}

// Interlocked maximum: raises the counter to value when value is greater.
// True when this call raised it.
inline bool RaiseStored64(void* base, size_t offset, int64_t value) {
  int64_t* at = StoredInt64(base, offset);
  if (!storedint_detail::Aligned(at)) {
    storedint_detail::Guard guard(at);
    if (value <= utilon::Load<int64_t>(at)) return false;
    utilon::Store(at, value);
    return true;
  }
  int64_t seen = __atomic_load_n(at, __ATOMIC_SEQ_CST);
  while (value > seen) {
    if (__atomic_compare_exchange_n(at, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

}  // namespace qor
