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
#include <unordered_set>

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

// The value objects of one field: those given back wait on a free list for
// the next read; those lent out are known, so that the field's end can
// detach them instead of leaving them an owner that is gone.
template <typename T>
class ValueObjectList {
 public:
  ValueObjectList() = default;
  ValueObjectList(const ValueObjectList&) = delete;
  ValueObjectList& operator=(const ValueObjectList&) = delete;

  // A listed object, or a new one from make(); it is lent from then on.
  template <typename Make>
  T* Take(Make&& make) {
    {
      CLockerGuard guard(locker_);
      if (T* o = head_) {
        head_ = o->next_;
        o->next_ = nullptr;
        lent_.insert(o);
        return o;
      }
    }
    T* made = make();
    try {
      CLockerGuard guard(locker_);
      lent_.insert(made);
    } catch (...) {
      delete made;
      throw;
    }
    return made;
  }
  void Give(T* o) {
    CLockerGuard guard(locker_);
    lent_.erase(o);
    o->next_ = head_;
    head_ = o;
  }
  // The field's end: listed objects are deleted, lent ones handed to
  // detach(), which cuts them from the field.
  template <typename Detach>
  void Close(Detach&& detach) {
    CLockerGuard guard(locker_);
    for (T* o : lent_) detach(o);
    lent_.clear();
    while (T* o = head_) {
      head_ = o->next_;
      detach(o);
      delete o;
    }
  }

 private:
  CLocker locker_;
  T* head_ = nullptr;
  std::unordered_set<T*> lent_;
};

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
  friend class ValueObjectList<CDBStream>;
  CDBStream* next_ = nullptr;
  CDBStreamField* owner_;
  static std::atomic<int> s_nLiveCount;
};

class VORN_API CDBStreamField : public CDBVarLenField {
 public:
  using CDBVarLenField::CDBVarLenField;
  // Deletes the objects of the free list; streams still lent out lose
  // their owner and are deleted when released.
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
  void Recycle(CDBStream* stream) { objects_.Give(stream); }

  ValueObjectList<CDBStream> objects_;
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
  friend class ValueObjectList<CDBMemo>;
  // Gives the held item and the lent text back.
  void ReleaseItem();
  // Keeps the text as an owned copy and forgets the cell.
  void Detach();
  CDBMemo* next_ = nullptr;
};

// A text field over block items (built by no field type: texts are pooled).
class VORN_API CDBMemoField : public CDBVarLenField {
 public:
  using CDBVarLenField::CDBVarLenField;
  // Texts still lent out keep their text as a copy of their own.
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
  void Recycle(CDBMemo* memo) { objects_.Give(memo); }

  ValueObjectList<CDBMemo> objects_;
};

}  // namespace qor
