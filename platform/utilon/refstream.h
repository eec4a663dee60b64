// Reference-counted byte strings and their data block.
//
// Data block of a stream (stored in files as a stream item; little-endian):
//   offset 0   uint32   magic 0x4D545356 (the bytes "VSTM")
//   offset 4   uint32   length n
//   offset 8   uint32   FNV-1a 32-bit hash of the n bytes
//   offset 12  n bytes
// Size n + 12. A block may sit in a larger buffer (a file item rounded up);
// the bytes after n + 12 are not part of the value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/utilon/refcounted.h"
#include "vorn/vornexport.h"

class CStreamDM {
 public:
  static constexpr uint32_t kMagic = 0x4D545356;
  static constexpr size_t kHeaderSize = 12;
  static constexpr int32_t kMaxLength = INT32_MAX - 12;

  static constexpr size_t DataSize(int32_t n) { return static_cast<size_t>(n) + kHeaderSize; }
  // New block (freed with FreeData) of n zero bytes, or of a copy of bytes.
  // Throws std::bad_alloc; a negative n is taken as 0.
  static void* NewData(int32_t n);
  static void* NewData(const void* bytes, int32_t n);
  static void FreeData(void* block);
  // Magic, length within size - 12, and hash all agree.
  static bool CheckFormat(const void* block, size_t size);
  static uint32_t Hash(const void* bytes, size_t n);
  // Recomputes the hash after the bytes were changed in place.
  static void Seal(void* block);
};

// A counted byte string held in one data block, owned or lent. A lent block
// is never changed: an edit always builds a new owned block.
// Not thread-safe beyond the reference count.
class VORN_API CStream : public CRefCountedObject {
 public:
  CStream() = default;
  CStream(const void* bytes, int32_t n);
  CStream(const CStream& other);  // copies the bytes
  CStream& operator=(const CStream& other);
  ~CStream() override;

  // Length and bytes as the block's header gives them; a header whose length
  // exceeds the block reads as empty (CheckFormat tells it).
  int32_t GetLength() const;
  int32_t Length() const { return GetLength(); }
  const unsigned char* GetBytes() const;  // never null

  // Edits; each runs BeginEdit() before and EndEdit() after the change, and
  // AfterDataAddrChanged() once the new block is in place.
  void SetData(const void* bytes, int32_t n);
  void Append(const void* bytes, int32_t n);
  void Clear() { SetData(nullptr, 0); }

  // The data block (null when the stream never held one or was detached).
  void* GetData() { return block_; }
  const void* GetData() const { return block_; }
  size_t GetDataSize() const { return size_; }  // size given at attach, or n + 12
  bool IsDataOwned() const { return owned_; }
  // Takes size bytes at block as the stream's data, owned (freed with
  // CStreamDM::FreeData) or lent. Damaged blocks are taken too, so that
  // CheckFormat can report them; false only for no block or size < 12.
  bool AttachData(void* block, size_t size, bool owned);
  void* DetachData();

  // Whether the data block is well formed (an empty stream without a block is).
  bool CheckFormat() const;

  // Stored form: a fresh block of the bytes (n + 12).
  int32_t StreamSize(int serializeType = 0) const;
  void WriteToStream(void* out, int serializeType = 0) const;

  virtual void BeginEdit() {}
  virtual void EndEdit() {}
  virtual void AfterDataAddrChanged() {}
  bool BeforeDestroy() override { return true; }
  // Gives back a map received from a field (see FreeReference).
  void Free() const { FreeReference(); }

  friend bool operator==(const CStream& a, const CStream& b);
  friend bool operator!=(const CStream& a, const CStream& b) { return !(a == b); }

 private:
  void Replace(int32_t keep, const void* bytes, int32_t n);
  void ReleaseBlock();

  unsigned char* block_ = nullptr;
  size_t size_ = 0;
  bool owned_ = false;
};
