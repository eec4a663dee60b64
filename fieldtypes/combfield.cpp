/*
 * Lends objects that pair a value's address with a record handle. CreateCombObj takes one from the
 * list and binds it; Free drops the handle and returns it. Once the field is destroyed, Free
 * deletes the object instead.
 */
#include "fieldtypes/combfield.h"

#include "table/record.h"
#include "table/table.h"

namespace qor {

CDBCombFieldObj::CDBCombFieldObj(CDBCombField* owner, const FileAddress& address,
                                 const FileAddress& recordAddress)
    : owner_(owner) {
  SetData(address, recordAddress);
}

CDBCombFieldObj::~CDBCombFieldObj() {
  if (owner_ != nullptr) FreeRecord();
}

void CDBCombFieldObj::FreeRecord() {
  if (record_ != nullptr) record_->Free();
  record_ = nullptr;
}

void CDBCombFieldObj::SetData(const FileAddress& address, const FileAddress& recordAddress) {
  // The old handle goes first, as record_ is about to be overwritten.
  FreeRecord();
  address_ = address;
  if (owner_ != nullptr) record_ = owner_->Table()->CreateRecordMap(recordAddress);
}

void CDBCombFieldObj::Free() {
  if (owner_ == nullptr) {
    FreeRecord();
    delete this;
    return;
  }
  FreeRecord();
  owner_->objects_.Give(this);
}

CDBCombField::~CDBCombField() {
  // Handles go back while the table that lent them is still there.
  objects_.Close([](CDBCombFieldObj* o) {
    o->FreeRecord();
    o->owner_ = nullptr;
  });
}

CDBCombFieldObj* CDBCombField::CreateCombObj(const FileAddress& address, const FileAddress& recordAddress) {
  // The null record address is a placeholder: SetData binds new and recycled objects alike.
  CDBCombFieldObj* o = objects_.Take([&] { return new CDBCombFieldObj(this, address, kNullFileAddress); });
  o->SetData(address, recordAddress);
  return o;
}

}  // namespace qor
