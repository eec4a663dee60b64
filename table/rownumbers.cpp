// Row numbers: the field "[VRDRecNo]" keeps the records of its defining
// table's family at positions 0 .. RecordCount() - 1. New records are
// numbered at the end; inserts, deletes, moves and exchanges renumber the
// others through the public integer setter, so every change is checked,
// indexed, logged and seen by observers inside the operation's edit. The
// field is a unique index, so each walk below writes a number only once
// the record that held it has moved on.
#include <cstdint>

#include "field/field.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

constexpr const WChar* kRecordNoFieldName = u"[VRDRecNo]";
// Above every row number while a record makes room for the others.
constexpr int32_t kParkingDistance = 100000;

void AddEditError(CSchemaDatabase* db, const char16_t* text) {
  if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_DUPLICATE, DuplicateWideString(text));
}

// The record's row number through its own table's field (a derived table's
// records keep their null bits in that table); -1 for a null cell.
int64_t RowOf(CDBRecord* record, int fieldIndex) {
  CDBField* field = record->Table()->GetField(fieldIndex);
  if (field->GetNull(record)) return -1;
  return field->GetInteger(record);
}

bool SetRow(CDBRecord* record, int fieldIndex, int64_t row) {
  return record->Table()->GetField(fieldIndex)->SetInteger(record, static_cast<int32_t>(row));
}

// Runs body in an edit of its own. An exception undoes an outermost edit
// whole and closes it before it goes on, as the record operations do.
template <typename Body>
bool RunEdit(CSchemaDatabase* db, const WChar* undoCaption, const WChar* redoCaption, Body&& body) {
  if (db == nullptr) {
    body();
    return true;
  }
  const bool outermost = db->EditDepth() == 0;
  db->BeginEdit();
  try {
    body();
  } catch (...) {
    if (outermost) db->Rollback();
    db->EndEdit(u"", u"");
    throw;
  }
  return db->EndEdit(undoCaption, redoCaption);
}

}  // namespace

void CDBTable::RowOrder(CDBField* defining, CFileAddressList& list) {
  CDBTable* c = defining->Table();
  c->InnerGetAllRecords(&list, false, false);
  c->SortIntField(defining, true, list);
}

bool CDBTable::CanAddRecordNoField() {
  return GetRecordNoField() == nullptr && CanAddField(kRecordNoFieldName, FIELDTYPE_INT) == 0;
}

CDBField* CDBTable::AddRecordNoField(bool asFirstOwnField) {
  return CanAddRecordNoField() ? InnerAddRecordNoField(asFirstOwnField) : nullptr;
}

CDBField* CDBTable::InnerAddRecordNoField(bool asFirstOwnField) {
  int position = FieldCount();
  if (asFirstOwnField && FieldCount() > 1) {
    position = parentTable_ != nullptr ? parentTable_->FieldCount() : 1;
  }
  if (!InsertField(position, kRecordNoFieldName, FIELDTYPE_INT)) return nullptr;
  CDBField* field = GetField(position);
  if (field == nullptr) return nullptr;
  // Switching the index on allows duplicates again, so uniqueness comes
  // second. The cells are all null yet, so neither can be refused by them.
  field->SetIndexField(true);
  field->SetDuplicate(false);
  CFileAddressList list;
  GetAllRecords(&list);
  for (int i = 0; i < list.GetCount(); ++i) {
    CDBRecord* record = CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    RecordFreeGuard free(record);
    SetRow(record, position, i);
  }
  return field;
}

void CDBTable::InitRecNoValue(CDBRecord* record) {
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return;
  // Not yet counted, so the record takes the next free number.
  field->DirectSetInteger(record, field->OrginalField()->Table()->RecordCount());
}

bool CDBTable::CanInsertRecord(const FileAddress& newRecord, const FileAddress& position,
                               CDBRecord*& newHandle, CDBRecord*& positionHandle) {
  auto refuse = [&](const WChar* text) {
    LogTableError(*this, position, text, 0);
    return false;
  };
  if (newRecord == position) return refuse(u"待插入记录和位置记录重合，InsertRecord失败！\n");
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return refuse(u"该表不存在行号字段，InsertRecord失败！\n");
  if (!CanAddRecord(newRecord, newHandle)) return false;
  positionHandle = field->OrginalField()->Table()->CreateRecordMap(position);
  if (positionHandle == nullptr) return refuse(u"位置记录地址非法，InsertRecord失败！\n");
  if (positionHandle->IsAlone()) return refuse(u"位置记录是游离记录，InsertRecord失败！\n");
  return true;
}

bool CDBTable::InsertRecord(const FileAddress& newRecord, const FileAddress& position) {
  CDBRecord* newHandle = nullptr;
  CDBRecord* positionHandle = nullptr;
  const bool allowed = CanInsertRecord(newRecord, position, newHandle, positionHandle);
  RecordFreeGuard freeNew(newHandle);
  RecordFreeGuard freePosition(positionHandle);
  if (!allowed) return false;
  const bool ok = RunEdit(storage_.database, u"撤销 插入记录", u"重复 插入记录", [&] {
    InnerAddRecord(newHandle, true);
    // A refused add is in the edit error list already and is undone.
    if (!newHandle->IsAlone()) ResetRecNoAfterInsertRecord(newRecord, position);
  });
  if (ok) return true;
  LogTableError(*this, newRecord, u"InsertRecord失败！\n", 0);
  BreakIfConfigured();
  return false;
}

void CDBTable::ResetRecNoAfterInsertRecord(const FileAddress& newRecord, const FileAddress& position) {
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return;
  CDBField* defining = field->OrginalField();
  CDBTable* c = defining->Table();
  const int index = field->Index();
  CDBRecord* added = c->CreateRecordMap(newRecord);
  RecordFreeGuard freeAdded(added);
  CDBRecord* at = c->CreateRecordMap(position);
  RecordFreeGuard freeAt(at);
  int64_t n = 1;
  if (added != nullptr && at != nullptr) {
    const int64_t d = RowOf(at, index);
    // Every record from d on moves one place down, the new one (last) too.
    n = c->RecordCount() - d;
    CFileAddressList order;
    RowOrder(defining, order);
    for (int k = order.GetCount() - 1; k >= 0 && n > 0; --k) {
      CDBRecord* record = c->CreateRecordMap(order[k]);
      if (record == nullptr) continue;
      RecordFreeGuard free(record);
      const int64_t row = RowOf(record, index);
      if (row >= d && SetRow(record, index, row + 1)) --n;
    }
    if (!SetRow(added, index, d) && n == 0) n = 1;
  }
  if (n != 0) {
    LogTableError(*this, newRecord, u"行号调整错误，InsertRecord失败！\n", 0);
    AddEditError(storage_.database, u"行号调整错误，InsertRecord失败！\n");
  }
}

void CDBTable::ResetRecNoAfterDeleteRecord(CDBTable*, CDBRecord*) {
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return;
  CDBField* defining = field->OrginalField();
  CDBTable* c = defining->Table();
  const int index = field->Index();
  // The deleted record has left the InnerID index: the records before it
  // keep their numbers, each later one takes its predecessor's.
  CFileAddressList order;
  RowOrder(defining, order);
  for (int k = 0; k < order.GetCount(); ++k) {
    CDBRecord* record = c->CreateRecordMap(order[k]);
    if (record == nullptr) continue;
    RecordFreeGuard free(record);
    if (RowOf(record, index) != k) SetRow(record, index, k);
  }
}

bool CDBTable::ExchangeRowno(const FileAddress& a, const FileAddress& b) {
  auto refuse = [&](const WChar* text) {
    CErrorReportLog::GetInstance()->SetTableWithTwoRecsErrorIntoFile(
        storage_.dbName != nullptr ? storage_.dbName : u"", Name(), Index(), a.page, a.offset, b.page,
        b.offset, text, 1);
    return false;
  };
  if (a.page == -1 || b.page == -1) return refuse(u"记录中有的Page不合法，两条记录交换失败！\n");
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return refuse(u"记录所在表没有行号字段，两条记录交换失败！\n");
  CFileAddressList list;
  InnerGetAllRecords(&list, false, false);
  if (list.GetCount() < 2) return refuse(u"记录所在表的记录小于两条，两条记录交换失败！\n");
  bool foundA = false;
  bool foundB = false;
  for (int k = 0; k < list.GetCount(); ++k) {
    foundA = foundA || list[k] == a;
    foundB = foundB || list[k] == b;
  }
  if (!foundA || !foundB) return refuse(u"有记录未在addrList中找到，两条记录交换失败！\n");
  CDBRecord* ra = CreateRecordMap(a);
  RecordFreeGuard freeA(ra);
  CDBRecord* rb = CreateRecordMap(b);
  RecordFreeGuard freeB(rb);
  if (ra == nullptr || rb == nullptr) return refuse(u"有记录未在表中找到，两条记录交换失败！\n");
  const int index = field->Index();
  const int64_t x = RowOf(ra, index);
  const int64_t y = RowOf(rb, index);
  // The defining family's count: a derived table's own family may be far
  // smaller and its count + 100000 a number some record holds.
  const int64_t parking = field->OrginalField()->Table()->RecordCount() + kParkingDistance;
  const bool ok = RunEdit(storage_.database, u"撤销交换行号", u"重做交换行号", [&] {
    // A refused write would leave a at the parking number: undo it all.
    if (!SetRow(ra, index, parking) || !SetRow(rb, index, x) || !SetRow(ra, index, y)) {
      AddEditError(storage_.database, u"两条记录交换失败！\n");
    }
  });
  if (ok) return true;
  return refuse(u"两条记录交换失败！\n");
}

bool CDBTable::CanMoveRecord(const FileAddress& address, int target, CDBRecord*& handle) {
  auto refuse = [&](const WChar* text, int level) {
    LogTableError(*this, address, text, level);
    return false;
  };
  if (Type() == TABLETYPE_PROP) return refuse(u"该表为属性表, MoveRecord失败\n", 0);
  CDBField* field = GetRecordNoField();
  if (field == nullptr) return refuse(u"该表不存在行号字段，MoveRecord失败！\n", 0);
  handle = CreateRecordMap(address);
  if (handle == nullptr) return refuse(u"位置记录地址非法，MoveRecord失败！\n", 0);
  CSchemaDatabase* db = storage_.database;
  const bool replaying = db != nullptr && (db->IsUndoing() || db->IsRedoing());
  if (handle->IsAlone() && !replaying) return refuse(u"不能移动游离记录！\n", 0);
  if (target == RowOf(handle, field->Index())) return refuse(u"位置相同，MoveRecord失败！\n", 0);
  if (target < 0 || target >= field->OrginalField()->Table()->RecordCount()) {
    return refuse(u"移动位置越界，MoveReocrdToTargetRow失败！\n", 1);
  }
  return true;
}

bool CDBTable::MoveReocrdToTargetRow(const FileAddress& address, int target) {
  CDBRecord* handle = nullptr;
  const bool allowed = CanMoveRecord(address, target, handle);
  RecordFreeGuard free(handle);
  if (!allowed) {
    LogTableError(*this, address, u"制定行不合法或者不能移动记录！\n", 1);
    return false;
  }
  CDBField* field = GetRecordNoField();
  CDBField* defining = field->OrginalField();
  CDBTable* c = defining->Table();
  const int index = field->Index();
  const bool ok = RunEdit(storage_.database, u"撤销移动行", u"重做移动行", [&] {
    const int64_t e = RowOf(handle, index);
    // Parked above every number, so that its old one is free.
    int64_t n = SetRow(handle, index, c->RecordCount() + kParkingDistance) ? 0 : 1;
    CFileAddressList order;
    RowOrder(defining, order);
    const bool up = target < e;
    int64_t left = up ? e - target : target - e;
    const int count = order.GetCount();
    for (int step = 0; step < count && left > 0; ++step) {
      // Moving up, the others step down from the last; else up from the first.
      CDBRecord* record = c->CreateRecordMap(order[up ? count - 1 - step : step]);
      if (record == nullptr) continue;
      RecordFreeGuard freeRecord(record);
      const int64_t row = RowOf(record, index);
      if (up && row >= target && row <= e - 1) {
        if (SetRow(record, index, row + 1)) --left;
      } else if (!up && row >= e + 1 && row <= target) {
        if (SetRow(record, index, row - 1)) --left;
      }
    }
    n += left;
    if (!SetRow(handle, index, target)) ++n;
    if (n != 0) {
      LogTableError(*this, address, u"行号调整错误，InsertRecord失败！\n", 0);
      AddEditError(storage_.database, u"行号调整错误，InsertRecord失败！\n");
    }
  });
  if (!ok) LogTableError(*this, address, u"将该记录移动到指定行失败！\n", 1);
  return ok;
}

}  // namespace qor
