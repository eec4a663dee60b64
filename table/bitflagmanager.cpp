/*
 * Keeps a growable bitmap in which a set bit means a taken number. AllocFlag takes the lowest
 * clear bit and MarkFlag a given one; both go through Resize when the bitmap is too short, and
 * Resize calls SizeChanged once the new buffer and length are in place. The static TestFlag and
 * SetFlag work on a bare buffer and know no length, so the members check the range first.
 */
#include "table/bitflagmanager.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/utilon/debugbreak.h"

namespace qor {

namespace {

uint8_t* NewBitmap(int length) {
  auto* bits = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length), 1));
  if (bits == nullptr) {
    BreakIfConfigured();
    throw std::bad_alloc();
  }
  return bits;
}

}  // namespace

CBitFlagManager::CBitFlagManager(int length) {
  if (length <= 0) return;
  bits_ = NewBitmap(length);
  length_ = length;
}

CBitFlagManager::~CBitFlagManager() { std::free(bits_); }

bool CBitFlagManager::TestFlag(const void* words, int bit) {
  if (words == nullptr || bit < 0) return false;
  // Little-endian words: bit n lives in byte n / 8 at position n % 8.
  const auto* bytes = static_cast<const uint8_t*>(words);
  return (bytes[bit >> 3] >> (bit & 7)) & 1U;
}

void CBitFlagManager::SetFlag(void* words, int bit, bool on) {
  if (words == nullptr || bit < 0) return;
  auto* bytes = static_cast<uint8_t*>(words);
  const auto mask = static_cast<uint8_t>(1U << (bit & 7));
  if (on) {
    bytes[bit >> 3] = static_cast<uint8_t>(bytes[bit >> 3] | mask);
  } else {
    bytes[bit >> 3] = static_cast<uint8_t>(bytes[bit >> 3] & ~mask);
  }
}

bool CBitFlagManager::IsFlagSet(int bit) const {
  if (bit < 0 || bit >= length_ * 8) return false;
  return TestFlag(bits_, bit);
}

int CBitFlagManager::AllocFlag(int& oldLength, int& grownBytes) {
  oldLength = length_;
  grownBytes = 0;
  for (int bit = 0; bit < length_ * 8; ++bit) {
    if (!TestFlag(bits_, bit)) {
      SetFlag(bits_, bit, true);
      return bit;
    }
  }
  Resize(length_ + 4);
  grownBytes = 4;
  // length_ is already the grown one: from 4 to 8 bytes, 8 * 8 - 32 = 32, the first bit after the
  // old 32.
  const int bit = length_ * 8 - 32;
  SetFlag(bits_, bit, true);
  return bit;
}

void CBitFlagManager::FreeFlag(int bit) {
  if (bit >= 0 && bit < length_ * 8) SetFlag(bits_, bit, false);
}

void CBitFlagManager::MarkFlag(int bit) {
  if (bit < 0) return;
  // Bit 40 in a 4-byte bitmap: 40 / 8 + 4 = 9 bytes, so byte 5, which holds it, exists with three
  // to spare.
  if (bit >= length_ * 8) Resize(bit / 8 + 4);
  SetFlag(bits_, bit, true);
}

void CBitFlagManager::Resize(int newLength) {
  if (newLength == length_ || newLength <= 0) return;
  uint8_t* bits = NewBitmap(newLength);
  const int keep = newLength < length_ ? newLength : length_;
  if (keep > 0) std::memcpy(bits, bits_, static_cast<size_t>(keep));
  std::free(bits_);
  bits_ = bits;
  const int oldLength = length_;
  length_ = newLength;
  SizeChanged(oldLength, newLength);
}

}  // namespace qor
