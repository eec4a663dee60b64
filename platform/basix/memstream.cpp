/*
 * A byte stream with one position for reading and writing, over a growable buffer of its own, a
 * caller's fixed buffer or read-only data. Growable streams copy their initial bytes; the other
 * two work directly on the caller's memory, which must outlive them.
 */
#include "platform/basix/memstream.h"

#include <cstring>

YMemStream::YMemStream(bool growable, void* buffer, int64_t size) : growable_(growable) {
  size_t n = size > 0 ? static_cast<size_t>(size) : 0;
  if (buffer == nullptr) n = 0;
  if (growable_) {
    if (n > 0) {
      const auto* b = static_cast<const unsigned char*>(buffer);
      own_.assign(b, b + n);
    }
    data_ = own_.data();
    size_ = n;
    return;
  }
  data_ = static_cast<unsigned char*>(buffer);
  size_ = n;
  capacity_ = n;
}

// Casting const away is sound because readOnly_ makes Write return before it touches data_.
YMemStream::YMemStream(const void* data, size_t size)
    : readOnly_(true),
      data_(static_cast<unsigned char*>(const_cast<void*>(data))),
      size_(data == nullptr ? 0 : size),
      capacity_(size_) {}

bool YMemStream::Write(const void* bytes, size_t n) {
  if (n == 0) return true;
  if (readOnly_ || bytes == nullptr) return false;
  if (growable_) {
    size_t end = position_ + n;
    if (end > own_.size()) {
      // Copy first: the bytes may lie in the buffer that is about to move.
      std::vector<unsigned char> copy(static_cast<const unsigned char*>(bytes),
                                      static_cast<const unsigned char*>(bytes) + n);
      own_.resize(end);
      // resize may have moved the buffer, so data_ is fetched again.
      data_ = own_.data();
      std::memcpy(data_ + position_, copy.data(), n);
    } else {
      std::memmove(data_ + position_, bytes, n);
    }
    position_ = end;
    if (end > size_) size_ = end;
    return true;
  }
  // All or nothing: with capacity 10 and position 8, writing 3 bytes stores none.
  if (n > capacity_ - position_ || position_ > capacity_) return false;
  std::memmove(data_ + position_, bytes, n);
  position_ += n;
  return true;
}

size_t YMemStream::Read(void* out, size_t n) {
  size_t got = n < Remaining() ? n : Remaining();
  if (got > 0) std::memcpy(out, data_ + position_, got);
  position_ += got;
  return got;
}

bool YMemStream::Seek(size_t position) {
  // The end itself is allowed, so a later write can append there.
  if (position > size_) return false;
  position_ = position;
  return true;
}
