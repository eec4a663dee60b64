/*
 * Turns values into little-endian bytes and back. The typed Write and Read overloads reduce each
 * value to unsigned or floating-point units, which WriteLE and ReadLE pass to the virtual
 * WriteBytes and ReadBytes; YDbArchiveImpl carries these out on a YMemStream. The failed flag is
 * shared by both directions, and once it is set YDbArchiveImpl moves no more bytes, so a caller
 * may run a series of calls and test Failed() at the end.
 */
#include "platform/basix/archive.h"

#include <cstring>

#include "platform/basix/memstream.h"

bool YDbArchive::Write(bool v) { return WriteLE(static_cast<uint8_t>(v ? 1 : 0)); }

bool YDbArchive::Write(float v) { return WriteLE(v); }

bool YDbArchive::Write(double v) { return WriteLE(v); }

bool YDbArchive::Write(std::u16string_view text) {
  // ReadCount takes the count as an int32 and refuses negative ones, so a longer text could not be
  // read back.
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    Fail();
    return false;
  }
  if (!WriteLE(static_cast<uint32_t>(text.size()))) return false;
  for (char16_t c : text) {
    if (!WriteLE(static_cast<uint16_t>(c))) return false;
  }
  return true;
}

bool YDbArchive::Write(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    Fail();
    return false;
  }
  if (!WriteLE(static_cast<uint32_t>(text.size()))) return false;
  return WriteBytes(text.data(), text.size());
}

bool YDbArchive::Read(bool& v) {
  uint8_t b = 0;
  bool ok = ReadLE(b);
  v = b != 0;
  return ok;
}

bool YDbArchive::Read(int8_t& v) {
  uint8_t u = 0;
  bool ok = ReadLE(u);
  v = static_cast<int8_t>(u);
  return ok;
}

bool YDbArchive::Read(int16_t& v) {
  uint16_t u = 0;
  bool ok = ReadLE(u);
  v = static_cast<int16_t>(u);
  return ok;
}

bool YDbArchive::Read(char16_t& v) {
  uint16_t u = 0;
  bool ok = ReadLE(u);
  v = static_cast<char16_t>(u);
  return ok;
}

bool YDbArchive::Read(int32_t& v) {
  uint32_t u = 0;
  bool ok = ReadLE(u);
  v = static_cast<int32_t>(u);
  return ok;
}

bool YDbArchive::Read(int64_t& v) {
  uint64_t u = 0;
  bool ok = ReadLE(u);
  v = static_cast<int64_t>(u);
  return ok;
}

bool YDbArchive::Read(float& v) { return ReadLE(v); }

bool YDbArchive::Read(double& v) { return ReadLE(v); }

// A text count: non-negative and within what is left to read.
bool YDbArchive::ReadCount(size_t unit, size_t* count) {
  int32_t n = 0;
  *count = 0;
  if (!Read(n)) return false;
  if (n < 0) {
    Fail();
    return false;
  }
  size_t left = RemainingBytes();
  // Dividing avoids the overflow that n * unit could give. With 7 bytes left and unit 2 the limit
  // is 3, so a count of 4 fails here, before the caller reserves memory for it.
  if (left != SIZE_MAX && static_cast<size_t>(n) > left / unit) {
    Fail();
    return false;
  }
  *count = static_cast<size_t>(n);
  return true;
}

bool YDbArchive::Read(std::u16string& text) {
  text.clear();
  size_t n = 0;
  if (!ReadCount(2, &n)) return false;
  // Filled aside and swapped in at the end, so a read that fails halfway leaves text empty, not
  // cut short.
  std::u16string units;
  units.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = 0;
    if (!ReadLE(u)) return false;
    units.push_back(static_cast<char16_t>(u));
  }
  text.swap(units);
  return true;
}

bool YDbArchive::Read(std::string& text) {
  text.clear();
  size_t n = 0;
  if (!ReadCount(1, &n)) return false;
  std::string bytes(n, '\0');
  if (n > 0 && !ReadBytes(bytes.data(), n)) return false;
  text.swap(bytes);
  return true;
}

YDbArchiveImpl::YDbArchiveImpl(YMemStream* stream, bool storing) : stream_(stream), storing_(storing) {}

bool YDbArchiveImpl::WriteBytes(const void* bytes, size_t n) {
  if (Failed() || !storing_ || stream_ == nullptr || !stream_->Write(bytes, n)) {
    Fail();
    return false;
  }
  return true;
}

bool YDbArchiveImpl::ReadBytes(void* out, size_t n) {
  // Zeroed before the checks, so a failed read still gives the caller defined bytes.
  if (n > 0) std::memset(out, 0, n);
  // Too few bytes left fails the whole read without moving the stream's position.
  if (Failed() || storing_ || stream_ == nullptr || stream_->Remaining() < n) {
    Fail();
    return false;
  }
  stream_->Read(out, n);
  return true;
}

size_t YDbArchiveImpl::RemainingBytes() const {
  return stream_ == nullptr || storing_ ? 0 : stream_->Remaining();
}
