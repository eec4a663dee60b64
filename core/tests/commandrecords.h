// The command-log records of the record commands, built byte by byte as
// the log stores them, for tests that read or compare them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/utilon/bytes.h"

namespace coretest {

using Bytes = std::vector<unsigned char>;

inline void Put32(Bytes& b, size_t at, int32_t v) { utilon::Store(b.data() + at, v); }
inline void Put64(Bytes& b, size_t at, int64_t v) { utilon::Store(b.data() + at, v); }

// 28 bytes: image size, table index, record ID, assist position, assist size.
inline Bytes ImageRecord(int32_t imageSize, int32_t table, int64_t id, int64_t pos, int32_t assist) {
  Bytes b(28, 0);
  Put32(b, 0, imageSize);
  Put32(b, 4, table);
  Put64(b, 8, id);
  Put64(b, 16, pos);
  Put32(b, 24, assist);
  return b;
}

// 36 bytes: table, field, record ID, old size, new size, assist position and size.
inline Bytes UpdateRecord(int32_t table, int32_t field, int64_t id, int32_t oldSize,
                          int32_t newSize, int64_t pos, int32_t assist) {
  Bytes b(36, 0);
  Put32(b, 0, table);
  Put32(b, 4, field);
  Put64(b, 8, id);
  Put32(b, 16, oldSize);
  Put32(b, 20, newSize);
  Put64(b, 24, pos);
  Put32(b, 32, assist);
  return b;
}

}  // namespace coretest
