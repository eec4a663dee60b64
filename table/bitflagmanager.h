// Allocator of the null bits at the end of every record of a table.
//
// Integer and 64-bit integer cells have no spare value for null, so each such
// field owns one bit of the record's null-bit area. The manager keeps, in
// memory only, which bit numbers are taken and how long the area is. Bits are
// never given back: a deleted field's bit stays taken until the table is
// built again from the file.
//
// Thread use: schema changes only, on the editing thread.
#pragma once

#include <cstdint>

namespace qor {

class CDBTable;

class CBitFlagManager {
 public:
  // A zero-filled bitmap of `length` bytes (none for a length below 1).
  // Throws std::bad_alloc when it cannot be allocated.
  explicit CBitFlagManager(int length);
  virtual ~CBitFlagManager();
  CBitFlagManager(const CBitFlagManager&) = delete;
  CBitFlagManager& operator=(const CBitFlagManager&) = delete;

  // Takes the first clear bit and returns it. When every bit is taken the
  // bitmap grows by one 32-bit word, grownBytes is 4 and the first bit of the
  // new word is returned; otherwise grownBytes is 0. oldLength receives the
  // length before the call.
  int AllocFlag(int& oldLength, int& grownBytes);
  // Marks a bit taken (a field built from the file), growing the bitmap to
  // (bit / 8) + 4 bytes first when the bit lies beyond it. Negative: nothing.
  void MarkFlag(int bit);
  bool IsFlagSet(int bit) const;
  // Gives a bit back (a deleted field's); the bitmap keeps its length.
  void FreeFlag(int bit);
  // Changes the length keeping the bits that fit; nothing for the same
  // length or a length below 1. Throws std::bad_alloc, length unchanged.
  void Resize(int newLength);
  int Length() const { return length_; }

  // Whether bit `bit` is set in an area of little-endian 32-bit words.
  static bool TestFlag(const void* words, int bit);
  static void SetFlag(void* words, int bit, bool on);

 protected:
  virtual void SizeChanged(int /*oldLength*/, int /*newLength*/) {}

 private:
  int32_t length_ = 0;
  uint8_t* bits_ = nullptr;
};

// The manager a table owns, sized from its stored null-bit area length.
class CDBBitFlagManager : public CBitFlagManager {
 public:
  CDBBitFlagManager(int length, CDBTable* table) : CBitFlagManager(length), table_(table) {}
  CDBTable* Table() const { return table_; }

 private:
  CDBTable* table_;
};

}  // namespace qor
