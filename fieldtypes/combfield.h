// The base of combined fields, whose cell operations a derived class gives
// (no field type builds one), and the small objects it hands out for one
// value of a record: the value's address and a handle on the record. Given
// back objects wait on the field's free list for the next use.
#pragma once

#include "field/field.h"
#include "fieldtypes/varlenfields.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

namespace qor {

class CDBCombField;
class CDBRecord;

class VORN_API CDBCombFieldObj {
 public:
  // Keeps address and a handle on the record from the owner's table.
  CDBCombFieldObj(CDBCombField* owner, const FileAddress& address, const FileAddress& recordAddress);
  CDBCombFieldObj(const CDBCombFieldObj&) = delete;
  CDBCombFieldObj& operator=(const CDBCombFieldObj&) = delete;
  // Frees the record handle when there is an owner.
  virtual ~CDBCombFieldObj();

  // Binds the object to another value (the old handle is freed).
  void SetData(const FileAddress& address, const FileAddress& recordAddress);
  // Gives the object back: an ownerless one is deleted, otherwise its
  // handle is freed and it waits on the owner's free list.
  void Free();

  CDBCombField* Owner() const { return owner_; }
  const FileAddress& Address() const { return address_; }
  CDBRecord* Record() const { return record_; }

 private:
  friend class CDBCombField;
  friend class ValueObjectList<CDBCombFieldObj>;
  void FreeRecord();

  CDBCombFieldObj* next_ = nullptr;
  CDBCombField* owner_;
  FileAddress address_;
  CDBRecord* record_ = nullptr;
};

class VORN_API CDBCombField : public CDBField {
 public:
  using CDBField::CDBField;
  // Deletes the objects of the free list; objects still out lose their
  // owner and record handle and are deleted when freed.
  ~CDBCombField() override;

  // A recycled or new object bound to the value; the caller gives it back
  // with Free.
  CDBCombFieldObj* CreateCombObj(const FileAddress& address, const FileAddress& recordAddress);

 private:
  friend class CDBCombFieldObj;
  ValueObjectList<CDBCombFieldObj> objects_;
};

}  // namespace qor
