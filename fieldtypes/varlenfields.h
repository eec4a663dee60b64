// The stream field (type 13) and the memo text field, whose cells hold the
// address of a block item with the platform's stream or string data block,
// and their value objects.
//
// A stream map is a detached copy of the item's bytes; changing it leaves
// the cell alone. A memo map lends the item's bytes to the string and binds
// it to its cell, so that editing the text updates the record (undoably).
// Both fields keep the value objects given back to them in a free list for
// the next read, guarded by the field's locker.
#pragma once

#include <atomic>
#include <cstdint>

#include "field/fieldobj.h"
#include "field/varlenfield.h"
#include "platform/utilon/locker.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "vorn/vornexport.h"

namespace os {
class File;
}

namespace qor {

// Reads up to count bytes of the file at *position into buffer and moves
// *position past them: the number read (0 at the end of the file), or -1
// when the read fails or the arguments name nothing to read into.
VORN_API int ReadFileBytes(os::File* file, uint64_t* position, void* buffer, int count);

class CDBStreamField;
class CDBMemoField;

// A stream read from a stream cell: the bytes are its own copy.
class VORN_API CDBStream : public CStream {
 public:
  explicit CDBStream(CDBStreamField* owner = nullptr);
  CDBStream(const CDBStream& other);
  CDBStream& operator=(const CDBStream& other);
  ~CDBStream() override;

  // The last reference gone: the bytes are freed and an owned object goes
  // back to its field's free list instead of being deleted.
  bool BeforeDestroy() override;

  CDBStreamField* Owner() const { return owner_; }
  // Objects alive now (on free lists or in use).
  static int LiveCount() { return s_nLiveCount.load(std::memory_order_relaxed); }

 private:
  friend class CDBStreamField;
  CDBStream* next_ = nullptr;
  CDBStreamField* owner_;
  static std::atomic<int> s_nLiveCount;
};

class VORN_API CDBStreamField : public CDBVarLenField {
 public:
  using CDBVarLenField::CDBVarLenField;
  // Deletes the objects of the free list (after clearing their owner).
  ~CDBStreamField() override;

  // bytes: a stream data block; null makes the cell null. Both through the
  // public (undoable) setters.
  void SetData(CDBRecord* record, const void* bytes) override;
  // A new or recycled stream holding a copy of the item's bytes, with one
  // reference for the caller; null for a null cell.
  CStream* DirectCreateStreamMap(CDBRecord* record) override;
  // A length of 0 (or no bytes) writes null.
  void DirectSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp) override;
  void DirectSetStream(CDBRecord* record, CStream* stream, bool toTemp) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;

 protected:
  void RestoreLoggedItem(CDBRecord* record, const void* bytes, int size) override;

 private:
  friend class CDBStream;
  // The stream the item's bytes (size of them) describe, through SetStream.
  void StoreBlock(CDBRecord* record, const void* bytes, size_t size);
  void Recycle(CDBStream* stream);

  CLocker freeLocker_;
  CDBStream* freeList_ = nullptr;
};

// A text mapped on a memo cell's item. Edits run inside the bound cell's
// edit bracket; a text that outgrows the item moves the item.
class VORN_API CDBMemo : public CString, public CDBFieldObj {
 public:
  CDBMemo();
  CDBMemo(const CDBMemo& other);
  CDBMemo& operator=(const CDBMemo& other);
  ~CDBMemo() override;

  void BeginEdit() override { BeginDBEdit(); }
  void EndEdit() override { EndDBEdit(); }
  void AfterDataAddrChanged() override;
  // The last reference gone: an object of a memo field goes back to its
  // free list; any other is deleted.
  bool BeforeDestroy() override;

 private:
  friend class CDBMemoField;
  // Gives the held item and the lent text back.
  void ReleaseItem();
  CDBMemo* next_ = nullptr;
};

// A text field over block items (built by no field type: texts are pooled).
class VORN_API CDBMemoField : public CDBVarLenField {
 public:
  using CDBVarLenField::CDBVarLenField;
  ~CDBMemoField() override;

  // bytes: a string data block; null makes the cell null.
  void SetData(CDBRecord* record, const void* bytes) override;
  // A memo bound to the cell and lent the item's bytes, with one reference
  // for the caller; null for a null cell or an unreadable item.
  CString* DirectCreateStringMap(CDBRecord* record) override;
  void DirectSetString(CDBRecord* record, const WChar* text, bool toTemp) override;
  void DirectSetString(CDBRecord* record, CString* text, bool toTemp) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;

 protected:
  void RestoreLoggedItem(CDBRecord* record, const void* bytes, int size) override;

 private:
  friend class CDBMemo;
  void StoreBlock(CDBRecord* record, const void* bytes, size_t size);
  void Recycle(CDBMemo* memo);

  CLocker freeLocker_;
  CDBMemo* freeList_ = nullptr;
};

}  // namespace qor
