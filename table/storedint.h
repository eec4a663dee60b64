// Reads, writes and interlocked changes of 64-bit counters inside mapped
// descriptors. Descriptors start on 4-byte boundaries, so the counters are
// reached through their byte address; x86-64 locked instructions accept any
// alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace qor {

inline int64_t* StoredInt64(void* base, size_t offset) {
  return reinterpret_cast<int64_t*>(static_cast<char*>(base) + offset);
}

inline int64_t LoadStored64(void* base, size_t offset) {
  return __atomic_load_n(StoredInt64(base, offset), __ATOMIC_SEQ_CST);
}

inline void StoreStored64(void* base, size_t offset, int64_t value) {
  __atomic_store_n(StoredInt64(base, offset), value, __ATOMIC_SEQ_CST);
}

// Interlocked add; returns the value after the add.
inline int64_t AddStored64(void* base, size_t offset, int64_t delta) {
  return __atomic_add_fetch(StoredInt64(base, offset), delta, __ATOMIC_SEQ_CST);
}

// Interlocked maximum: raises the counter to value when value is greater.
// True when this call raised it.
inline bool RaiseStored64(void* base, size_t offset, int64_t value) {
  int64_t* target = StoredInt64(base, offset);
  int64_t seen = __atomic_load_n(target, __ATOMIC_SEQ_CST);
  while (value > seen) {
    if (__atomic_compare_exchange_n(target, &seen, value, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

}  // namespace qor
