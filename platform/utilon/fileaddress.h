// Address of a stored item: a logical page and a byte offset in it.
#pragma once

#include <cstdint>

struct FileAddress {
  int32_t page = -1;   // logical page; -1 means none
  int32_t offset = 0;  // 16..4095 within a 4096-byte page; negated for the temporary file's block

  bool IsNull() const { return page < 0; }
  friend bool operator==(const FileAddress& a, const FileAddress& b) {
    return a.page == b.page && a.offset == b.offset;
  }
  friend bool operator!=(const FileAddress& a, const FileAddress& b) { return !(a == b); }
  friend bool operator<(const FileAddress& a, const FileAddress& b) {
    return a.page != b.page ? a.page < b.page : a.offset < b.offset;
  }
};
static_assert(sizeof(FileAddress) == 8, "FileAddress is stored: 8 bytes");

inline constexpr FileAddress kNullFileAddress{-1, 0};
