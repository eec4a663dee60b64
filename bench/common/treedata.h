// The record addresses and checksum mixing that the tree benchmarks share:
// our trees hold Rec(i), the peers hold i.
#pragma once

#include <cstdint>

#include "platform/utilon/fileaddress.h"

namespace bench {

inline FileAddress Rec(int64_t i) {
  return FileAddress{static_cast<int32_t>(300 + i / 1000), static_cast<int32_t>(16 + 4 * (i % 1000))};
}
inline int64_t RecIndex(const FileAddress& a) { return int64_t{a.page - 300} * 1000 + (a.offset - 16) / 4; }

// Order-free part of a search's checksum.
inline uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace bench
