/*
 * Binds a field object to its mapped FieldStru, loads and frees what hangs off it, and supplies
 * the default behaviour that the typed subclasses override. Most cell access starts from the
 * descriptor: offset and width locate the cell in the record's bytes, and the null bit is looked
 * up through the record's own table. Inherited fields keep the same index in parent and derived
 * tables, so name checks walk down the derivation links by index while the search for the defining
 * field walks up them. The Direct and Same operations work on the raw cell, so a caller that needs
 * a pending calculation done must go through the guarded getters first.
 */
#include "field/field.h"

#include "field/fieldscriptset.h"

#include <cmath>
#include <cstring>
#include <set>

#include "platform/pagestor/block.h"
#include "platform/pagestor/dbtree.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/bitflagmanager.h"
#include "table/combindex.h"
#include "table/livehandles.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"
#include "table/tablename.h"
#include "table/trigger.h"

namespace qor {

namespace {

// Trigger chains are not counted in the file: a loop or an endless chain is
// cut at the first repeated address or at this length.
constexpr int kMaxTriggerChain = 1 << 16;

// Each trigger is owned by the one before it and the first by the returned head, so an exception
// part way frees all that was built. A chain stored as A, B, A gives two triggers, because the
// second A is already in seen. An item that cannot be read ends the walk and keeps the triggers
// before it.
std::unique_ptr<CDBTrigger> LoadFieldTriggers(CDBTable* table, CDBField* field, FileAddress first) {
  CBlock* block = table->DatabaseBlock();
  std::unique_ptr<CDBTrigger> head;
  CDBTrigger* last = nullptr;
  std::set<FileAddress> seen;
  for (FileAddress at = first; !at.IsNull() && static_cast<int>(seen.size()) < kMaxTriggerChain;) {
    if (!seen.insert(at).second) break;
    auto* stru = reinterpret_cast<TriggerStru*>(block->GetData(at));
    if (stru == nullptr) break;
    auto trigger = std::make_unique<CDBTrigger>(block, at, stru, table, field);
    CDBTrigger* added = trigger.get();
    if (last == nullptr) {
      head = std::move(trigger);
    } else {
      last->SetNext(std::move(trigger));
    }
    // The pointer stays valid after the move because ownership passes to the chain while the
    // object itself does not move.
    last = added;
    at = stru->next;
  }
  return head;
}

}  // namespace

// While this runs index_ is still -1 and no defining field is cached, so nothing called from here
// may rely on either. If the constructor throws, the destructor does not run and the descriptor
// mapping is left for the caller to release.
CDBField::CDBField(CDBTable* table, CDBField* field, const FileAddress& descriptorAddress,
                   FieldStru* descriptor)
    : table_(table), secondField_(field), descriptorAddress_(descriptorAddress),
      descriptor_(descriptor) {
  // A failure frees the chains loaded so far with the members.
  firstBeforeUpdateTrigger_ = LoadFieldTriggers(table, this, descriptor->firstBeforeUpdateTrigger);
  firstAfterUpdateTrigger_ = LoadFieldTriggers(table, this, descriptor->firstAfterUpdateTrigger);
  if (firstBeforeUpdateTrigger_ != nullptr || firstAfterUpdateTrigger_ != nullptr) NoteUpdateWatch();
  serializeType_ = 1;
  // Registered after the trigger loads: if one of them throws, no destructor would run to take the
  // entry out again.
  NoteLiveHandle(this, LiveHandleKind::kField, true);
  if (descriptor->nullFlagIndex >= 0 && table->BitFlagManager() != nullptr) {
    table->BitFlagManager()->MarkFlag(descriptor->nullFlagIndex);
  }
}

// The table and its database block must still be alive here. The descriptor mapping goes last
// because the accessors read through descriptor_, and the members freed before it may still need
// them.
CDBField::~CDBField() {
  NoteLiveHandle(this, LiveHandleKind::kField, false);
  scriptSet_.reset();
  while (combIndexList_ != nullptr) {
    FieldCombIndexListItem* gone = combIndexList_;
    combIndexList_ = gone->next;
    delete gone;
  }
  firstBeforeUpdateTrigger_.reset();
  firstAfterUpdateTrigger_.reset();
  // Only indexTree_ is owned; indexTreeCache_ is just forgotten, as deleting both could free one
  // tree twice.
  delete indexTree_;
  indexTree_ = nullptr;
  indexTreeCache_ = nullptr;
  if (descriptor_ != nullptr) table_->DatabaseBlock()->ReleaseData(descriptorAddress_, false);
}

// ---- base behaviour of the slots ------------------------------------------

bool CDBField::FieldTypeCanSetDuplicate() { return false; }
void CDBField::InitIndexTree() {}
void CDBField::ClearIndexTree() {}
bool CDBField::InnerCanSetIndexField() { return false; }
FileAddress CDBField::SearchByIndexTree(const void*, bool) { return kNullFileAddress; }
void CDBField::SearchByIndexTree(const void*, bool, const void*, bool, CFileAddressList*, bool) {}
void CDBField::SearchByIndexTree(CDBField*, CDBRecord*, CFileAddressList*, bool) {}
FileAddress CDBField::FindByIndexTree(CDBField*, CDBRecord*, bool) { return kNullFileAddress; }
// A field without an index tree has nothing that could refuse the record, so inserting and
// deleting both report success.
bool CDBField::InsertToIndexTree(CDBRecord*) { return true; }
bool CDBField::DeleteFromIndexTree(CDBRecord*) { return true; }
void CDBField::UpdateIndexTree(CDBRecord*, const FileAddress&) {}
void CDBField::FreeData(CDBRecord*) {}
FieldIndexExtend CDBField::DefaultIndexExtend() { return FIELDINDEX_PLAIN; }
void CDBField::DeleteFromCombIndexTree(CDBRecord*) {}
void CDBField::InsertToCombIndexTree(CDBRecord*) {}
// An integer member changed: the combined indexes of the table and its
// ancestors that hold the field replace the record's extra values.
void CDBField::UpdateCombIndexTree(CDBRecord* record) {
  for (CDBTable* t = table_; t != nullptr; t = t->ParentTable()) {
    // Inherited fields come first in a derived table, so the climb can end at the first ancestor
    // that is too short. With index 5 and tables of 8, 6 and 4 fields going up, the first two are
    // visited and the third stops the loop.
    if (index_ >= t->FieldCount()) break;
    for (int i = 0; i < t->GetCombIndexCount(); ++i) {
      CDBCombIndex* index = t->GetCombIndex(i);
      if (index != nullptr && index->Contains(index_)) index->Update(this, record, record->Addr());
    }
  }
}
int CDBField::CalculatorAutoExecute(CDBRecord* record) {
  CSchemaDatabase* database = table_->SchemaDatabase();
  // Without a database there are no callbacks to ask, so the calculation goes ahead.
  if (database == nullptr) return NEEDCALC_CALCULATE;
  for (CAutoCalculatorCallback* callback = database->FirstAutoCalculatorCallback();
       callback != nullptr; callback = callback->NextCallBack()) {
    const NeedCalculateType answer = callback->AutoCalculate(record, this);
    if (answer != NEEDCALC_CALCULATE) return answer;
  }
  return NEEDCALC_CALCULATE;
}
bool CDBField::IsVarLenField() { return false; }

bool CDBField::CopyData(CDBRecord* target, CDBRecord* source) {
  // The order of the tests matters. A script is copied even into a field that allows no
  // duplicates, since that test comes after it, while a null cell of such a field still answers
  // false.
  if (HasFieldCalculator()) return true;
  if (IsScriptField() && HasCellScript(source)) {
    SetLoggedScript(target, GetScript(source).c_str());
    return true;
  }
  // A unique value would be a duplicate once the copy is added.
  if (!IsDuplicate()) return false;
  // GetNull runs the read guard, so a pending calculation of the source is done before
  // DirectCopyData takes the raw value.
  if (GetNull(source)) {
    SetNull(target);
    return true;
  }
  return DirectCopyData(target, source);
}
FieldType CDBField::DataType(CDBRecord*) { return Type(); }

void CDBField::SetAutoIncrement(bool on) {
  if (on) throw "该字段不能设置自增长";
}

int64_t CDBField::MaxID() {
  if (!AutoIncrement()) return -1;
  // The counter lives in the defining field's descriptor, so a table and those derived from it
  // draw from one sequence.
  return OrginalField()->descriptor_->maxID;
}

// What is thrown is a plain const char*, so a handler for std::exception does not catch it.
int32_t CDBField::DirectGetInteger(CDBRecord*) { throw kDataTypeError; }
int64_t CDBField::DirectGetInt64(CDBRecord*) { throw kDataTypeError; }
double CDBField::DirectGetDouble(CDBRecord*) { throw kDataTypeError; }
bool CDBField::DirectGetBool(CDBRecord*) { throw kDataTypeError; }
CString* CDBField::DirectCreateStringMap(CDBRecord*) { throw kDataTypeError; }
CBox3<double> CDBField::DirectGetBox(CDBRecord*) { throw kDataTypeError; }
CVec2<double> CDBField::DirectGetVector2d(CDBRecord*) { throw kDataTypeError; }
CVec3<double> CDBField::DirectGetVector3d(CDBRecord*) { throw kDataTypeError; }
FileAddress CDBField::DirectGetFileAddress(CDBRecord*) { throw kDataTypeError; }
CStream* CDBField::DirectCreateStreamMap(CDBRecord*) { throw kDataTypeError; }
CBox3<double> CDBField::DirectTotalBox() { throw kDataTypeError; }
CCoord3<double> CDBField::DirectGetCoord3(CDBRecord*) { throw kDataTypeError; }

// The Same comparisons of integers, doubles and bools read through the raw getter, so a class that
// does not support the type throws here too.
bool CDBField::SameIntegerValue(CDBRecord* record, int32_t value) {
  return DirectGetInteger(record) == value;
}

bool CDBField::SameInt64Value(CDBRecord* record, int64_t value) {
  return DirectGetInt64(record) == value;
}

bool CDBField::SameDoubleValue(CDBRecord* record, double value) {
  const double stored = DirectGetDouble(record);
  if (std::isnan(stored) || std::isnan(value)) return false;
  double tolerance = DBEpsilon(DBESPSILON_DOUBLE);
  // A database tolerance of 0 selects a relative one with a floor: a stored 1000 allows a
  // difference of 1e-9, a stored 0.5 allows 1e-12.
  if (tolerance == 0.0) tolerance = std::fmax(1e-12, std::fabs(stored) * 1e-12);
  return std::fabs(value - stored) <= tolerance;
}

bool CDBField::SameBoolValue(CDBRecord* record, bool value) {
  return DirectGetBool(record) == value;
}

bool CDBField::SameStringValue(CDBRecord* record, const WChar* text) {
  CString* map = DirectCreateStringMap(record);
  // A null text compares as an empty one, so both match a cell whose text is empty. A cell with no
  // text form matches neither.
  const WStringView given = text != nullptr ? WStringView(text) : WStringView();
  const bool same = map != nullptr && map->View() == given;
  // The reference is dropped only after the comparison, because the view points into the map's
  // characters.
  if (map != nullptr) map->Unref();
  return same;
}

bool CDBField::SameStringValue(CDBRecord* record, CString* text) {
  return SameStringValue(record, text != nullptr ? text->GetText() : nullptr);
}

// The base has no comparison for these types and so reports no match; a subclass that stores one
// must override its test for an equal value to be recognised.
bool CDBField::SameBoxValue(CDBRecord*, const CBox3<double>&) { return false; }
bool CDBField::SameVector2dValue(CDBRecord*, const CVec2<double>&) { return false; }
bool CDBField::SameVector3dValue(CDBRecord*, const CVec3<double>&) { return false; }
bool CDBField::SameFileAddressValue(CDBRecord*, const FileAddress&) { return false; }

bool CDBField::SameStreamValue(CDBRecord* record, const void* bytes, int length) {
  CStream* map = DirectCreateStreamMap(record);
  bool same = false;
  if (map != nullptr) {
    // Comparing lengths first keeps memcmp inside both buffers. A length of 0 needs no bytes, so a
    // null pointer is accepted then, but with a positive length it gives false.
    same = map->GetLength() == length &&
           (length <= 0 || (bytes != nullptr &&
                            std::memcmp(map->GetBytes(), bytes, static_cast<size_t>(length)) == 0));
    map->Unref();
  }
  return same;
}

bool CDBField::SameStreamValue(CDBRecord* record, CStream* stream) {
  if (stream == nullptr) return SameStreamValue(record, nullptr, 0);
  return SameStreamValue(record, stream->GetBytes(), stream->GetLength());
}

bool CDBField::SameCoord3Value(CDBRecord*, const CCoord3<double>&) { return false; }

void CDBField::DirectSetInteger(CDBRecord*, int32_t) { throw kDataTypeError; }
void CDBField::DirectSetInt64(CDBRecord*, int64_t) { throw kDataTypeError; }
void CDBField::DirectSetDouble(CDBRecord*, double) { throw kDataTypeError; }
void CDBField::DirectSetBool(CDBRecord*, bool) { throw kDataTypeError; }
void CDBField::DirectSetBox(CDBRecord*, const CBox3<double>&) { throw kDataTypeError; }
void CDBField::DirectSetVector2d(CDBRecord*, const CVec2<double>&) { throw kDataTypeError; }
void CDBField::DirectSetVector3d(CDBRecord*, const CVec3<double>&) { throw kDataTypeError; }
void CDBField::DirectSetFileAddress(CDBRecord*, const FileAddress&) { throw kDataTypeError; }
void CDBField::DirectSetCoord3(CDBRecord*, const CCoord3<double>&) { throw kDataTypeError; }
void CDBField::DirectSetString(CDBRecord*, const WChar*, bool) { throw kDataTypeError; }
void CDBField::DirectSetString(CDBRecord*, CString*, bool) { throw kDataTypeError; }
void CDBField::DirectSetStream(CDBRecord*, const void*, int, bool) { throw kDataTypeError; }
void CDBField::DirectSetStream(CDBRecord*, CStream*, bool) { throw kDataTypeError; }
void CDBField::InnerSearchBySpecifiedRecAddr(CDBRecord*, CFileAddressList*) {}

// The default log form is the whole raw cell, including any main-record and script slots at its
// end. Size, save and load must agree on the byte count, so a subclass that changes one of them
// has to change all three.
int CDBField::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  const int width = Width();
  if (width > 0) std::memcpy(out, GetCellPtr(record), static_cast<size_t>(width));
  return width;
}

int CDBField::InnerGetLogSize(CDBRecord*) { return Width(); }

int CDBField::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  SetData(record, in);
  return Width();
}

// ---- accessors and helpers -----------------------------------------------

int CDBField::CanAddField(const WChar* name, int type, const CDBNameIndex* names) {
  // The type is tested before the name, so an ID field is refused with this code even when the
  // name is missing.
  if (type == FIELDTYPE_ID) return kNameIsIDType;
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  if (names != nullptr && names->Find(BoundedName(name)) >= 0) return kNameUsed;
  return kNameAllowed;
}

namespace {

// The field's own index is let through, so renaming a field to the name it already has is allowed.
// The same index is passed down because the derived tables hold this field there: for index 2, a
// derived table using the name at index 5 gives kNameUsed even if this table has no such name.
int NameClashInTable(const CDBTable* table, int index, const WString& name) {
  const CDBNameIndex* names = table->FieldNames();
  const int holder = names != nullptr ? names->Find(name) : -1;
  if (holder != -1 && holder != index) return kNameUsed;
  for (const CDBTable* t = table->FirstDerivativeTable(); t != nullptr; t = t->NextDerivetiveTable()) {
    if (NameClashInTable(t, index, name) != kNameAllowed) return kNameUsed;
  }
  return kNameAllowed;
}

}  // namespace

int CDBField::CanSetFieldName(const WChar* name) const {
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  return NameClashInTable(table_, index_, BoundedName(name));
}

FileAddress CDBField::GetIndexTreeRootAddr(const FileAddress& descriptorAddress, FieldStru*) {
  // The tree's root address is stored inside the descriptor, so it is found on the same page at a
  // fixed distance from the descriptor's start.
  return FileAddress{descriptorAddress.page, descriptorAddress.offset + kFieldIndexRootOffset};
}

FileAddress CDBField::GetIndexTreeRootAddr() const {
  return GetIndexTreeRootAddr(descriptorAddress_, descriptor_);
}

void CDBField::SetDataChanged() { table_->DatabaseBlock()->SetDataChanged(descriptorAddress_); }

// If the parent has 3 fields and this table 5, index 2 leads to the parent and index 4 stays here.
// index_ must be set first, since -1 would pass the test for every parent.
CDBTable* CDBField::OrginalTable() const {
  CDBTable* table = table_;
  while (table->ParentTable() != nullptr && table->ParentTable()->FieldCount() > index_) {
    table = table->ParentTable();
  }
  return table;
}

CDBField* CDBField::OrginalField() {
  CDBField* field = orginalField_.load(std::memory_order_acquire);
  if (field != nullptr) return field;
  LinkOrginalField();
  field = orginalField_.load(std::memory_order_acquire);
  // When the defining table yields no field the cache stays empty: this call answers the field
  // itself and the next one tries again.
  return field != nullptr ? field : this;
}

void CDBField::LinkOrginalField() {
  CDBTable* table = OrginalTable();
  orginalField_.store(table == table_ ? this : table->GetField(index_), std::memory_order_release);
}

bool CDBField::isInheritedFromParentTable() const {
  return table_->ParentTable() != nullptr && table_->ParentTable()->FieldCount() > index_;
}

// A cell holds its value, then the main-record slot, then the script slot, the last two only when
// switched on. With an 8-byte main-record slot and a 4-byte script slot, a cell of width 20 has
// them at 8 and 16. The slot functions do not test that the slot exists, so callers must, or they
// would address value bytes.
char* CDBField::GetCellPtr(CDBRecord* record) const { return record->Data() + descriptor_->offset; }

char* CDBField::GetScriptPtr(CDBRecord* record) const {
  return GetCellPtr(record) + descriptor_->width - kScriptSlotSize;
}

char* CDBField::GetMainRecordPtr(CDBRecord* record) const {
  const int end = descriptor_->width - (IsScriptField() ? kScriptSlotSize : 0);
  return GetCellPtr(record) + end - kMainRecordSlotSize;
}

CDBField* CDBField::FieldOfRecordTable(CDBRecord* record) {
  CDBTable* own = record->Table();
  if (own == nullptr || own == table_) return this;
  CDBField* field = index_ < own->FieldCount() ? own->GetField(index_) : nullptr;
  return field != nullptr ? field : this;
}

bool CDBField::GetNullBit(CDBRecord* record) {
  const int bit = FieldOfRecordTable(record)->NullFlagIndex();
  if (bit < 0) return false;
  // Bit number and area offset must both come from the record's own table, as a derived table may
  // place its flags differently; mixing the two tables could reach another field's flag.
  return CBitFlagManager::TestFlag(record->Data() + record->Table()->BitFlagOffset(), bit);
}

void CDBField::SetNullBit(CDBRecord* record, bool on) {
  const int bit = FieldOfRecordTable(record)->NullFlagIndex();
  if (bit < 0) return;
  CBitFlagManager::SetFlag(record->Data() + record->Table()->BitFlagOffset(), bit, on);
}

void CDBField::ResetMainRecordSlot(CDBRecord* record) {
  if (!IsQuickMainRecord()) return;
  // The slot keeps the address of a main record found earlier, which no longer fits once the key
  // changes; the null address marks it as not looked up.
  utilon::Store(GetMainRecordPtr(record), kNullFileAddress);
  MarkRecordChanged(record);
}

void CDBField::MarkRecordChanged(CDBRecord* record) { record->SetDataChanged(); }

double CDBField::DBEpsilon(int kind) const {
  CSchemaDatabase* database = table_->SchemaDatabase();
  // The database's own setting wins, even when it is 0; the constants below serve only a table
  // without a database.
  if (database != nullptr) return database->GetDBEpsilon(static_cast<dbESPSILON>(kind));
  switch (kind) {
    case DBESPSILON_DOUBLE: return 1e-12;
    case DBESPSILON_COORD3: return std::ldexp(1.0, -52);
    default: return 1e-6;  // the kernel's distance tolerance
  }
}

}  // namespace qor
