/*
 * Turns an in-place change of a value object into one database edit of the record it was read
 * from. SetData binds the object to a cell; the outermost BeginDBEdit opens the edit, runs the
 * before-update steps and may keep an update command. The outermost EndDBEdit lets the object
 * write itself, stores a moved address, runs the matching after-update steps and closes the edit.
 * Between the two, state travels in depth_, alone_, command_ and addrChanged_, so the calls must
 * pair. The hold on a mapped item is tracked apart from this, by mapped_.
 */
#include "field/fieldobj.h"

#include <string>

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/errorreportlog.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

constexpr const WChar* kUndoCaption = u"撤销 修改记录";
constexpr const WChar* kRedoCaption = u"重复 修改记录";

// The field of this index in the record's own table (a derived table's
// record keeps its events and index entries there).
CDBField* OwnField(CDBField* field, CDBRecord* record) {
  CDBTable* own = record->Table();
  // An index past the end of the record's table falls back to the given field: index 5 with a
  // FieldCount of 5 returns field itself.
  if (own == nullptr || own == field->Table() || field->Index() >= own->FieldCount()) return field;
  CDBField* f = own->GetField(field->Index());
  return f != nullptr ? f : field;
}

}  // namespace

CDBFieldObj::CDBFieldObj(bool mapped, bool editable) : mapped_(mapped), editable_(editable) {}

// command_ stays null here as well, so a pending update command is finished by the source alone.
CDBFieldObj::CDBFieldObj(const CDBFieldObj& other)
    : recordBlock_(other.recordBlock_),
      dataBlock_(other.dataBlock_),
      recordAddress_(other.recordAddress_),
      dataAddress_(other.dataAddress_),
      field_(other.field_),
      alone_(other.alone_),
      inTemp_(other.inTemp_),
      depth_(other.depth_),
      addrChanged_(other.addrChanged_),
      editable_(other.editable_) {}

CDBFieldObj& CDBFieldObj::operator=(const CDBFieldObj& other) {
  if (this == &other) return *this;
  // Must come before the members are overwritten, because the release needs the old block and
  // address.
  ReleaseHeldItem();
  recordBlock_ = other.recordBlock_;
  dataBlock_ = other.dataBlock_;
  recordAddress_ = other.recordAddress_;
  dataAddress_ = other.dataAddress_;
  field_ = other.field_;
  mapped_ = false;
  command_ = nullptr;
  alone_ = other.alone_;
  inTemp_ = other.inTemp_;
  depth_ = other.depth_;
  addrChanged_ = other.addrChanged_;
  editable_ = other.editable_;
  return *this;
}

CDBFieldObj::~CDBFieldObj() { ReleaseHeldItem(); }

void CDBFieldObj::ReleaseHeldItem() {
  if (field_ != nullptr && mapped_ && dataBlock_ != nullptr && !dataAddress_.IsNull()) {
    dataBlock_->ReleaseData(dataAddress_, false, false);
  }
  // Clearing the flag makes a second call do nothing, so the destructor can follow UnBind.
  mapped_ = false;
}

// Only the binding changes: mapped_ and editable_ keep their values and an earlier hold is not
// released, so a mapped object is unbound before it is bound again.
void CDBFieldObj::SetData(CDBField* field, CBlock* recordBlock, CBlock* dataBlock,
                          const FileAddress& recordAddress, const FileAddress& dataAddress,
                          bool inTemp) {
  field_ = field;
  recordBlock_ = recordBlock;
  dataBlock_ = dataBlock;
  recordAddress_ = recordAddress;
  dataAddress_ = dataAddress;
  inTemp_ = inTemp ? 1 : 0;
}

int32_t CDBFieldObj::SerializeType() const { return field_ != nullptr ? field_->SerializeType() : 0; }

void CDBFieldObj::UnBind() {
  ReleaseHeldItem();
  recordAddress_ = FileAddress{-1, 0};
  dataAddress_ = FileAddress{-1, 0};
  recordBlock_ = nullptr;
  dataBlock_ = nullptr;
  field_ = nullptr;
  command_ = nullptr;
  alone_ = 1;
  inTemp_ = 0;
  editable_ = false;
}

void CDBFieldObj::BeginDBEdit() {
  if (field_ == nullptr) return;
  // Two nested brackets move depth_ through 0, 1, 2, 1, 0, and only the first Begin gets in here.
  // A non-editable object opens nothing but is still counted, so EndDBEdit can report it.
  if (depth_ == 0 && editable_) {
    CSchemaDatabase* db = field_->Table()->SchemaDatabase();
    if (db != nullptr) db->BeginEdit();
    try {
      RecordFreeGuard record(field_->Table()->CreateRecordMap(recordAddress_));
      if (record.get() != nullptr) {
        CDBField* own = OwnField(field_, record.get());
        // Remembered because EndDBEdit must take the branch that matches the steps done here.
        alone_ = record->IsAlone() ? 1 : 0;
        if (db != nullptr) db->BeforeUpdateRecord(own->Table(), own, record.get(), false);
        if (alone_ == 0) {
          // The index entry is taken out while the cell still holds its old value; EndDBEdit
          // inserts the new one.
          own->DeleteFromIndexTree(record.get());
          if (db != nullptr && db->LogEnabled() &&
              !db->IsPausedCmdLog(kUpdateRecordCommandType, record.get(), own)) {
            command_ = own->BeforeUpdate(record.get(), false);
          }
          own->RUpdateRel_BeforeUpdateRecord(record.get());
        }
      }
    } catch (...) {
      // No bracket was opened: the edit closes again (and rolls back).
      if (command_ != nullptr) field_->ErrorUpdate(command_);
      command_ = nullptr;
      if (db != nullptr) db->EndEdit(kUndoCaption, kRedoCaption);
      // depth_ was not raised, so a caller that catches this must not call EndDBEdit for the
      // failed bracket.
      throw;
    }
  }
  ++depth_;
}

void CDBFieldObj::WriteCellAddress(CDBRecord* record) {
  if (field_ == nullptr) return;
  // For a cell in the temp block, an item at page 7, offset 120 is stored as page 7, offset -120;
  // dataAddress_ itself stays positive.
  const FileAddress stored{dataAddress_.page, inTemp_ != 0 ? -dataAddress_.offset : dataAddress_.offset};
  // Through the handle when there is one, so that a cached copy of the
  // record's bytes sees the new address too.
  if (record != nullptr) {
    utilon::Store(field_->GetCellPtr(record), stored);
    record->SetDataChanged();
    return;
  }
  if (recordBlock_ == nullptr) return;
  char* bytes = recordBlock_->GetData(recordAddress_);
  if (bytes == nullptr) return;
  utilon::Store(bytes + field_->Offset(), stored);
  recordBlock_->ReleaseData(recordAddress_, true, false);
}

void CDBFieldObj::EndDBEdit() {
  if (field_ == nullptr) return;
  if (depth_ > 0) --depth_;
  if (depth_ != 0) return;
  // No edit was opened for this object, so the change is logged and the method returns before
  // EndEdit, which would have no BeginEdit to match.
  if (!editable_) {
    const std::u16string message =
        std::u16string(u" VORN: ") + field_->Name() + u" 字段几何体操作内存导致写数据库!";
    CSchemaDatabase* db = field_->Table()->SchemaDatabase();
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(db != nullptr ? db->DBName() : u"",
                                                       message.c_str(), 0);
    if (dataBlock_ != nullptr && !dataAddress_.IsNull()) dataBlock_->FreeCacheObject(dataAddress_);
    return;
  }
  // depth_ is already 0, so a SetAddrChanged called from an override writes the cell at once
  // through the record block instead of setting addrChanged_.
  BeforeEndDBEdit();
  CSchemaDatabase* db = field_->Table()->SchemaDatabase();
  CUpdateRecordCommand* command = command_;
  command_ = nullptr;
  {
    RecordFreeGuard record(field_->Table()->CreateRecordMap(recordAddress_));
    if (addrChanged_) {
      // The new address goes in first, so that the update and index steps below read the cell as
      // changed.
      WriteCellAddress(record.get());
      addrChanged_ = false;
    }
    if (mapped_ && dataBlock_ != nullptr) dataBlock_->SetDataChanged(dataAddress_);
    if (record.get() != nullptr) {
      CDBField* own = OwnField(field_, record.get());
      if (alone_ != 0) {
        if (db != nullptr) db->AfterUpdateRecord(own->Table(), own, record.get());
      } else {
        own->RUpdateRel_AfterUpdateRecord(record.get());
        own->AfterUpdate(command, record.get());
        command = nullptr;
        own->RInsertToIndexTree(record.get());
        if (db != nullptr) db->AfterUpdateRecord(own->Table(), own, record.get());
      }
    }
    // Still set when the record could not be mapped or was alone, since AfterUpdate did not take
    // the command.
    if (command != nullptr) field_->ErrorUpdate(command);
  }
  if (db != nullptr) db->EndEdit(kUndoCaption, kRedoCaption);
}

void CDBFieldObj::SetAddrChanged() {
  if (depth_ == 0) {
    WriteCellAddress(nullptr);
    return;
  }
  addrChanged_ = true;
}

}  // namespace qor
