// Fixed-width values at any byte offset, as every stored format and every
// in-memory image lays them out: little-endian and unaligned. memcpy is the
// one access that is defined at any alignment; compilers turn it into a
// plain move. Every format loads and stores through these two functions.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

// The compiler's macro rather than std::endian: hosts may include this
// through the public headers without C++20.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "stored values are little-endian and are loaded as they lie");

namespace utilon {

// The value at p, or offset bytes past p (an opaque key's field).
template <class T>
inline T Load(const void* p, std::ptrdiff_t offset = 0) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain bytes are loaded");
  T v;
  std::memcpy(&v, static_cast<const char*>(p) + offset, sizeof(T));
  return v;
}

template <class T>
inline void Store(void* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain bytes are stored");
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace utilon
