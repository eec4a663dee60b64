// An in-memory, reference-counted string table for hosts: each distinct
// text is kept once in a numbered slot, users hold slot numbers and count
// their uses, released slots are reused oldest first, and the whole table
// is written to and read from a file stream or a flat memory block. A
// strategy may keep the texts in an encoded form. Independent of the
// database's stored string pool.
//
// Memory form (little-endian): int32 table count; per table an int32 slot
// count, then per slot either int32 0 (free) or int32 reference count,
// int32 length n and n + 1 UTF-16 units with the terminator.
//
// Slot numbers and table positions outside their arrays throw
// std::out_of_range("invalid vector<T> subscript"); -1 names no text where
// the operations allow it. Copies are deep. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/vornexport.h"

class CFileStream;

namespace qor {

class VORN_API CStringStrategy {
 public:
  CStringStrategy() = default;
  CStringStrategy(const CStringStrategy&) = default;
  CStringStrategy& operator=(const CStringStrategy&) = default;
  virtual ~CStringStrategy() = default;
  // Each returns a new array (delete[] by the caller).
  virtual char16_t* getDecodeString(const char16_t* text) = 0;
  virtual char16_t* getEncodeString(const char16_t* text) = 0;
  // A new strategy of the same kind, for copies of a table.
  virtual CStringStrategy* clone() const = 0;
};

class VORN_API CSimpleStringStrategy : public CStringStrategy {
 public:
  char16_t* getDecodeString(const char16_t* text) override;
  char16_t* getEncodeString(const char16_t* text) override;
  CStringStrategy* clone() const override { return new CSimpleStringStrategy(*this); }
  int32_t length(const char16_t* text) const;
};

struct VORN_API CStringNode {
  char16_t* text = nullptr;  // the stored form, owned (delete[])
  int32_t refCount = 1;
};

class VORN_API CStringHash {
 public:
  // Owns the strategy; null takes a CSimpleStringStrategy.
  explicit CStringHash(CStringStrategy* strategy = nullptr);
  CStringHash(const CStringHash& other);
  CStringHash& operator=(const CStringHash& other);
  ~CStringHash();

  // A null or empty text gives -1; otherwise the text's slot, a new one
  // (the oldest free slot, else one at the end) with count 1 or the
  // existing one counted once more.
  void add(int32_t& slot, const char16_t* text);
  // The current slot when it holds the text already; otherwise the current
  // slot is released first and the text added.
  void setString(int32_t& slot, const char16_t* text, int32_t current);
  void addRef(int32_t slot);
  // The last use frees the slot, which joins the end of the free queue.
  void unRef(int32_t slot);
  // A new decoded copy (delete[]), null for -1 or a free slot.
  char16_t* getString(int32_t slot);
  int32_t length(int32_t slot);
  int32_t indexOf(const char16_t* text);
  int32_t count() const { return static_cast<int32_t>(slots_.size()); }
  CStringNode* node(int32_t slot);
  // Stored texts are not re-encoded.
  void setStrategy(CStringStrategy* strategy);

  bool saveToStream(CFileStream& stream) const;
  // false for a form that breaks off or does not hold together; the table
  // is then as before.
  bool loadFromStream(CFileStream& stream);
  // The cursor moves past the table.
  void saveToData(char*& cursor) const;
  bool loadFromData(const char*& cursor, const char* end);
  int32_t dataSize() const;

 private:
  struct TextHash {
    size_t operator()(const std::u16string& text) const;
  };

  int32_t innerIndexOf(const char16_t* stored) const;
  void CheckSlot(int32_t slot) const;
  void Clear();
  void CopyFrom(const CStringHash& other);
  // Swaps slots, index and free queue (not the strategy) with other.
  void TakeSlotsOf(CStringHash& other);
  // Appends a loaded slot (count 0: free); false for a text stored twice.
  bool TakeLoadedSlot(int32_t refCount, char16_t* text);

  std::vector<CStringNode*> slots_;
  std::unordered_map<std::u16string, int32_t, TextHash> index_;
  CStringStrategy* strategy_ = nullptr;
  std::deque<int32_t> free_;
};

class VORN_API CStringPool {
 public:
  // One empty table.
  CStringPool();
  CStringPool(const CStringPool& other);
  CStringPool& operator=(const CStringPool& other);
  ~CStringPool();

  // Replaces every table by count empty ones.
  void init(int32_t count);
  void add(int32_t& slot, const char16_t* text, int32_t table);
  void setString(int32_t& slot, const char16_t* text, int32_t current, int32_t table);
  void addRef(int32_t slot, int32_t table);
  void unRef(int32_t slot, int32_t table);
  char16_t* getString(int32_t slot, int32_t table);
  int32_t length(int32_t slot, int32_t table);
  int32_t indexOf(const char16_t* text, int32_t table);
  CStringHash* hash(int32_t table);
  int32_t hashCount() const { return static_cast<int32_t>(tables_.size()); }
  bool dataChanged() const { return changed_ != 0; }

  bool saveToStream(CFileStream& stream);
  // false, with the pool as before, for a form that breaks off or does not
  // hold together.
  bool loadFromStream(CFileStream& stream);
  // data holds at least dataSize() bytes; the int32 is not used.
  void saveToData(void* data, int32_t unused = 0);
  // Trusts the form to be whole.
  bool loadFromData(const void* data);
  // Reads no further than size bytes: false, with the pool as before, for a
  // form that breaks off or does not hold together.
  bool loadFromData(const void* data, size_t size);
  int32_t dataSize() const;

 private:
  void CheckTable(int32_t table) const;
  void Clear();

  std::vector<CStringHash*> tables_;
  uint8_t changed_ = 0;
};

}  // namespace qor
