// The part of a value object (a mapped text, a geometry object) that knows
// the cell it was read from, so that changing the object in place becomes
// one undoable update of the record: BeginDBEdit before the change,
// EndDBEdit after it. Nested brackets open one database edit; only the
// outermost EndDBEdit writes, records the update command and raises the
// after-update event.
//
// A bound, mapped object holds its item's bytes (CBlock::GetData) until it
// is unbound or destroyed. Thread use: the editing thread.
#pragma once

#include <cstdint>

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CBlock;

namespace qor {

class CDBField;
class CDBRecord;
class CUpdateRecordCommand;

class VORN_API CDBFieldObj {
 public:
  explicit CDBFieldObj(bool mapped = false, bool editable = false);
  // A copy takes every member but the hold on the item: only the source
  // releases the bytes it mapped.
  CDBFieldObj(const CDBFieldObj& other);
  CDBFieldObj& operator=(const CDBFieldObj& other);

  // ---- virtual operations in slot order ---------------------------------
  // The value object writes itself into its item here.
  virtual void BeforeEndDBEdit() {}
  // Releases a held item.
  virtual ~CDBFieldObj();

  // Binds the object to a cell. dataAddress names the item with a positive
  // offset; inTemp says the cell stores the offset negated.
  void SetData(CDBField* field, CBlock* recordBlock, CBlock* dataBlock,
               const FileAddress& recordAddress, const FileAddress& dataAddress, bool inTemp);
  // The bound field's serialise kind, 0 when unbound.
  int32_t SerializeType() const;
  // Releases a held item and forgets the cell; the object is then neither
  // mapped nor editable.
  void UnBind();
  // true when the object belongs to no database any more.
  bool CheckDisconnectDB() const { return recordBlock_ == nullptr && dataBlock_ == nullptr; }
  void BeginDBEdit();
  void EndDBEdit();
  // The item moved: outside an edit the cell takes the new address at once,
  // inside one the outermost EndDBEdit writes it.
  void SetAddrChanged();

  CDBField* Field() const { return field_; }
  CBlock* RecordBlock() const { return recordBlock_; }
  CBlock* DataBlock() const { return dataBlock_; }
  const FileAddress& RecordAddress() const { return recordAddress_; }
  const FileAddress& DataAddress() const { return dataAddress_; }
  void SetDataAddress(const FileAddress& address) { dataAddress_ = address; }
  bool IsMapped() const { return mapped_; }
  void SetMapped(bool mapped) { mapped_ = mapped; }
  bool IsEditable() const { return editable_; }
  void SetEditable(bool editable) { editable_ = editable; }
  bool InTempBlock() const { return inTemp_ != 0; }
  int32_t EditDepth() const { return depth_; }

 private:
  // The data address as the cell stores it, into the record (its handle, or
  // the record block when null).
  void WriteCellAddress(CDBRecord* record);
  void ReleaseHeldItem();

  CBlock* recordBlock_ = nullptr;
  CBlock* dataBlock_ = nullptr;
  FileAddress recordAddress_{-1, 0};
  FileAddress dataAddress_{-1, 0};
  CDBField* field_ = nullptr;
  bool mapped_ = false;
  CUpdateRecordCommand* command_ = nullptr;
  uint8_t alone_ = 1;
  uint8_t inTemp_ = 0;
  int32_t depth_ = 0;
  bool addrChanged_ = false;
  bool editable_ = false;
};

}  // namespace qor
