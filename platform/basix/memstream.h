// A byte stream in memory with a read/write position.
//
// Growable: the stream owns a buffer that grows as it is written; a buffer
// given at construction is copied in as the first content (its size bytes).
// Fixed: a window over the caller's buffer of size bytes, read and written
// in place, never grown; a write that does not fit writes nothing.
// Read-only: a fixed window over const bytes; every write fails.
// Not thread-safe; copying is not allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class YMemStream {
 public:
  // size -1 (or any negative size) means "no initial content".
  explicit YMemStream(bool growable, void* buffer = nullptr, int64_t size = -1);
  YMemStream(const void* data, size_t size);
  YMemStream(const YMemStream&) = delete;
  YMemStream& operator=(const YMemStream&) = delete;

  // Writes all n bytes at the position and moves past them; false (nothing
  // written) when a fixed or read-only stream has no room.
  bool Write(const void* bytes, size_t n);
  // Reads up to n bytes from the position; returns the number read.
  size_t Read(void* out, size_t n);
  // Moves the position; false beyond the data size.
  bool Seek(size_t position);
  size_t Tell() const { return position_; }
  size_t Remaining() const { return size_ > position_ ? size_ - position_ : 0; }

  // The content: for a growable stream the bytes up to the furthest write,
  // for a window the whole window.
  const unsigned char* GetData() const { return data_; }
  size_t GetDataSize() const { return size_; }
  bool IsGrowable() const { return growable_; }

 private:
  bool growable_ = false;
  bool readOnly_ = false;
  std::vector<unsigned char> own_;
  unsigned char* data_ = nullptr;
  size_t size_ = 0;      // content size
  size_t capacity_ = 0;  // window size (fixed streams)
  size_t position_ = 0;
};
