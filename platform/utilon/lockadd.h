// Interlocked adds on plain integers (also integers inside mapped file
// bytes). Each returns the value held before the add.
#pragma once

#include <cstdint>

inline int32_t LockAdd(int32_t* target, int32_t delta) {
  return __atomic_fetch_add(target, delta, __ATOMIC_SEQ_CST);
}
inline int32_t LockAdd(volatile int32_t* target, int32_t delta) {
  return __atomic_fetch_add(target, delta, __ATOMIC_SEQ_CST);
}
inline int64_t LockAdd64(int64_t* target, int64_t delta) {
  return __atomic_fetch_add(target, delta, __ATOMIC_SEQ_CST);
}
inline int64_t LockAdd64(volatile int64_t* target, int64_t delta) {
  return __atomic_fetch_add(target, delta, __ATOMIC_SEQ_CST);
}

// Interlocked read of a counter that others change through LockAdd.
inline int32_t LockRead(const int32_t* target) { return __atomic_load_n(target, __ATOMIC_SEQ_CST); }
inline int64_t LockRead64(const int64_t* target) { return __atomic_load_n(target, __ATOMIC_SEQ_CST); }
