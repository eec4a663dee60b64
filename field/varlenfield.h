// Base of the fields whose cell holds the FileAddress of a stored item:
// geometry, stream and memo-text values. Page -1 marks a null cell; a
// negative offset names an item of the temporary calculation file's block
// (at the offset's absolute value).
//
// A stored address that does not name an item of its block (a damaged
// file) is reported once per write and treated as null: it is never freed
// or reallocated.
#pragma once

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

class VORN_API CDBVarLenField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  // Frees the cell's item (nothing for page -1 or an invalid address); the
  // cell keeps its bytes.
  void FreeData(CDBRecord* record) override;
  bool IsVarLenField() override { return true; }
  bool DirectGetNull(CDBRecord* record) override;
  // Frees the item and writes page -1.
  void DirectSetNull(CDBRecord* record) override;
  // Log form: int32 0 for a null cell; otherwise the item's allocated size
  // and that many bytes of the item. Loading hands the bytes (or null) to
  // the class's restore.
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord* record) override;
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;

  // The address of the cell in the record's bytes.
  FileAddress* GetDataAddr(CDBRecord* record) const {
    return reinterpret_cast<FileAddress*>(GetCellPtr(record));
  }

 protected:
  // Restores the cell from size logged item bytes (null: a null cell). The
  // base passes the bytes to SetData; classes whose item states its own
  // length read no further than size.
  virtual void RestoreLoggedItem(CDBRecord* record, const void* bytes, int size);

  FileAddress CellAddress(CDBRecord* record) const;
  // The block that holds the item the cell names.
  CBlock* ItemBlock(CDBRecord* record, const FileAddress& cell) const;

  // The cell's item takes length bytes copied from data: allocated, kept in
  // place when the block gives the same size, reallocated, or moved between
  // the table's block and the temporary block (toTemp). A length of 0 or
  // less frees the item and makes the cell null. An allocation the block
  // refuses leaves the cell as it was.
  void SetVarLenData(CDBRecord* record, const void* data, int length, bool toTemp);
  // The same road for a text or stream object that writes its own stored
  // form (serialise type 0) into the item; null makes the cell null. With
  // toTemp the stored offset is always negative.
  void SetOtherVORNObj(CDBRecord* record, const CString* object, bool toTemp);
  void SetOtherVORNObj(CDBRecord* record, const CStream* object, bool toTemp);

 private:
  struct Placement;
  // The cell's item as a usable address; page -1 for none or, after a
  // cell error, for an address its block does not hold.
  FileAddress ValidItem(CDBRecord* record, const FileAddress& cell, CBlock*& block);
  // Room for length (> 0) bytes for the cell; false when the block refused.
  bool PlaceItem(CDBRecord* record, int length, bool toTemp, bool negateAlways, Placement& out);
  // Frees the item (when valid) and writes the null cell {-1, 0}.
  void MakeNull(CDBRecord* record);
  template <typename Object>
  void StoreObject(CDBRecord* record, const Object* object, bool toTemp);

 protected:
  // The cell's item as a usable address with its block; page -1 for a null
  // cell or, after a cell error, for an address its block does not hold.
  FileAddress HeldItem(CDBRecord* record, CBlock*& block) {
    return ValidItem(record, CellAddress(record), block);
  }
};

}  // namespace qor
