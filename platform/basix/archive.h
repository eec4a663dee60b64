// The serialisation archive that geometry and variant values are written
// through. Every value is little-endian; bool is one byte (0 or 1, read as
// non-zero); char16_t two bytes; a text is an int32 count of units followed
// by the units (UTF-16 for wide text, bytes for narrow text); a byte block
// is written as given. Reading past the end, or a count that is negative or
// longer than what is left, puts the archive into the failed state: that
// read and every later one yields zeros / empty texts and returns false.
// Writing into a full fixed stream fails the same way.
//
// Not thread-safe. The archive does not own its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/utilon/bytes.h"

class YMemStream;

class YDbArchive {
 public:
  virtual ~YDbArchive() = default;

  virtual bool IsStoring() const = 0;
  bool IsLoading() const { return !IsStoring(); }
  bool Failed() const { return failed_; }

  // Raw bytes. Each returns false (and fails the archive) when the stream
  // cannot take or give all n bytes.
  virtual bool WriteBytes(const void* bytes, size_t n) = 0;
  virtual bool ReadBytes(void* out, size_t n) = 0;
  // Bytes left to read; SIZE_MAX when unknown.
  virtual size_t RemainingBytes() const = 0;

  bool Write(bool v);
  bool Write(int8_t v) { return WriteLE(static_cast<uint8_t>(v)); }
  bool Write(uint8_t v) { return WriteLE(v); }
  bool Write(int16_t v) { return WriteLE(static_cast<uint16_t>(v)); }
  bool Write(uint16_t v) { return WriteLE(v); }
  bool Write(char16_t v) { return WriteLE(static_cast<uint16_t>(v)); }
  bool Write(int32_t v) { return WriteLE(static_cast<uint32_t>(v)); }
  bool Write(uint32_t v) { return WriteLE(v); }
  bool Write(int64_t v) { return WriteLE(static_cast<uint64_t>(v)); }
  bool Write(uint64_t v) { return WriteLE(v); }
  bool Write(float v);
  bool Write(double v);
  bool Write(std::u16string_view text);
  bool Write(std::string_view text);
  bool Write(const char16_t* text) { return Write(std::u16string_view(text ? text : u"")); }
  bool Write(const char* text) { return Write(std::string_view(text ? text : "")); }

  bool Read(bool& v);
  bool Read(int8_t& v);
  bool Read(uint8_t& v) { return ReadLE(v); }
  bool Read(int16_t& v);
  bool Read(uint16_t& v) { return ReadLE(v); }
  bool Read(char16_t& v);
  bool Read(int32_t& v);
  bool Read(uint32_t& v) { return ReadLE(v); }
  bool Read(int64_t& v);
  bool Read(uint64_t& v) { return ReadLE(v); }
  bool Read(float& v);
  bool Read(double& v);
  bool Read(std::u16string& text);
  bool Read(std::string& text);

  // Writes when storing, reads when loading: one Serialize routine serves
  // both directions.
  template <class T>
  bool Serialize(T& v) {
    if (IsStoring()) return Write(static_cast<const T&>(v));
    return Read(v);
  }

  template <class T>
  YDbArchive& operator<<(const T& v) {
    Write(v);
    return *this;
  }
  template <class T>
  YDbArchive& operator>>(T& v) {
    Read(v);
    return *this;
  }

 protected:
  void Fail() { failed_ = true; }

 private:
  template <class U>
  bool WriteLE(U v) {
    static_assert(std::is_unsigned_v<U> || std::is_floating_point_v<U>);
    unsigned char b[sizeof(U)];
    utilon::Store(b, v);
    return WriteBytes(b, sizeof(U));
  }
  template <class U>
  bool ReadLE(U& v) {
    static_assert(std::is_unsigned_v<U> || std::is_floating_point_v<U>);
    unsigned char b[sizeof(U)];
    v = 0;
    if (!ReadBytes(b, sizeof(U))) return false;
    v = utilon::Load<U>(b);
    return true;
  }
  bool ReadCount(size_t unit, size_t* count);

  bool failed_ = false;
};

// The archive over a memory stream.
class YDbArchiveImpl : public YDbArchive {
 public:
  // storing true writes into the stream at its position, false reads from it.
  explicit YDbArchiveImpl(YMemStream* stream, bool storing = true);

  bool IsStoring() const override { return storing_; }
  bool WriteBytes(const void* bytes, size_t n) override;
  bool ReadBytes(void* out, size_t n) override;
  size_t RemainingBytes() const override;
  YMemStream* Stream() const { return stream_; }

 private:
  YMemStream* stream_;
  bool storing_;
};
