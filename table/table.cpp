/*
 * Builds a table object over its stored descriptor and keeps that descriptor mapped until the
 * object goes. Construction maps the descriptor, checks the stored layout, then loads fields,
 * macros and trigger chains into owned objects and name indexes; a failure on the way releases
 * what was taken and rethrows. Derivation links and a shared record block are set afterwards by
 * separate calls, and root lookup, ID allocation, inheritance tests and record creation depend on
 * them. Changes to the descriptor are marked at once through SetDataChanged, since the final
 * release reports none.
 */
#include "table/table.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/pagestor/atomscope.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/lockadd.h"
#include "table/bitflagmanager.h"
#include "table/macro.h"
#include "table/record.h"
#include "table/recordcache.h"
#include "table/schemachange.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/storedint.h"
#include "table/tablename.h"
#include "table/tablesorttree.h"
#include "table/trigger.h"

namespace qor {

// Numbers table objects in this process, from 0 upwards; it is not read from the file.
int32_t CDBTable::m_MaxTableObjectID = 0;

namespace {

// Counts read from the file are bounded before they size anything.
constexpr int kMaxStoredFields = 1 << 16;
constexpr int kMaxStoredMacros = 1 << 16;
// The trigger loader takes no stored count, so this limit alone bounds the length of its chain.
constexpr int kMaxTriggerChain = 1 << 16;
// Every null bit belongs to a field, and no record outgrows what its fields
// can take.
constexpr int kMaxBitFlagBytes = kMaxStoredFields / 8;
// 1 << 24 is 16,777,216 bytes.
constexpr int64_t kMaxRecordBytes = int64_t{1} << 24;

// Whether a stored cell can be read and written inside a record: past the
// record's head, wide enough for its value and its slots, its null bit
// within the bitmap's bounds.
bool CellFitsRecord(const FieldStru& s, int index) {
  // A negative width marks a type that has no cell, so the layout is refused.
  const int value = FieldValueWidth(s.type);
  if (value < 0) return false;
  const int64_t need = int64_t{value} + (s.quickMainRecord == 1 ? kMainRecordSlotSize : 0) +
                       (s.isScriptField != 0 ? kScriptSlotSize : 0);
  // Only the first field may start inside the record's head, at the inner ID; the others have to
  // start behind the head.
  const int32_t first = index == 0 ? kInnerIDOffset : kRecordHeadSize;
  // The sum is taken in 64 bits: offset 2,147,483,000 plus width 1,000 would overflow 32 bits and
  // could slip under the limit.
  return s.offset >= first && s.width >= need && int64_t{s.offset} + s.width <= kMaxRecordBytes &&
         s.nullFlagIndex < 8 * kMaxBitFlagBytes;
}

TableStorage StorageOf(CSchemaDatabase* database) {
  TableStorage s;
  s.database = database;
  if (database == nullptr) return s;
  s.fileManager = database->FileManager();
  s.block = database->Block();
  // Without a temporary block, temporary data goes to the main block.
  s.tempBlock = database->TempBlock() != nullptr ? database->TempBlock() : database->Block();
  s.sortTree = database->TableSortTree();
  s.dbName = database->DBName();
  return s;
}

}  // namespace

CDBTable::CDBTable(CSchemaDatabase* database, const FileAddress& descriptorAddress)
    : storage_(StorageOf(database)), descriptorAddress_(descriptorAddress) {
  Construct();
}

CDBTable::CDBTable(const TableStorage& storage, const FileAddress& descriptorAddress)
    : storage_(storage), descriptorAddress_(descriptorAddress) {
  // The same fallback as in StorageOf, for storage passed in directly.
  if (storage_.tempBlock == nullptr) storage_.tempBlock = storage_.block;
  Construct();
}

void CDBTable::Construct() {
  tableObjectID_ = m_MaxTableObjectID++;
  // A constructor that throws does not run the destructor, so the mappings taken so far have to be
  // released here before the exception goes on.
  try {
    descriptor_ = reinterpret_cast<TableStru*>(storage_.block->GetData(descriptorAddress_));
    if (descriptor_ == nullptr) throw "InvalidIndex";
    if (!descriptor_->indexWord.IsNull()) {
      indexWord_ = reinterpret_cast<int32_t*>(storage_.block->GetData(descriptor_->indexWord));
    }
    // With root page -1 the table has no record block of its own: dataBlock_ waits for
    // ShareRecordBlock, and DirectNewRecord refuses until then.
    if (descriptor_->blockRootPage != -1) {
      ownBlock_ = std::make_unique<CBlock>(storage_.fileManager, descriptor_->blockRootPage);
      dataBlock_ = ownBlock_.get();
    }
    // Checked before the length reaches the bitmap manager; the upper bound is 65,536 / 8 = 8,192
    // bytes.
    if (descriptor_->bitFlagLength < 0 || descriptor_->bitFlagLength > kMaxBitFlagBytes) {
      RejectLayout();
    }
    bitFlagManager_ = std::make_unique<CDBBitFlagManager>(descriptor_->bitFlagLength, this);
    LoadFields();
    LoadMacros();
    firstAfterAddTrigger_ = LoadTriggerChain(descriptor_->firstAfterAddTrigger);
    firstBeforeDeleteTrigger_ = LoadTriggerChain(descriptor_->firstBeforeDeleteTrigger);
  } catch (const std::bad_alloc&) {
    // Only running out of memory stops in the debugger here; a rejected layout just cleans up and
    // rethrows.
    BreakIfConfigured();
    ReleaseAll();
    throw;
  } catch (...) {
    ReleaseAll();
    throw;
  }
}

void CDBTable::LoadFields() {
  // A stored count of -5 becomes 0 and one of 100,000 becomes 65,536, so a damaged count cannot
  // size the reserve below.
  const int count = std::clamp(descriptor_->fieldCount, 0, kMaxStoredFields);
  fields_.reserve(static_cast<size_t>(count));
  fieldNames_ = std::make_unique<CDBNameIndex>();
  std::set<FileAddress> seen;
  FileAddress at = descriptor_->firstField;
  // The walk ends at the count, at a null link or at an address already seen, whichever comes
  // first.
  for (int i = 0; i < count && !at.IsNull() && seen.insert(at).second; ++i) {
    if (const auto* stru = reinterpret_cast<const FieldStru*>(storage_.block->GetData(at))) {
      // The cell is checked before a field object is built on it, and the mapping is closed before
      // a rejection throws.
      const bool fits = CellFitsRecord(*stru, i);
      storage_.block->ReleaseData(at, false);
      if (!fits) RejectLayout();
    }
    std::unique_ptr<CDBField> built(CDBField::BuildField(this, nullptr, at, i));
    if (built == nullptr) break;
    CDBField* field = built.get();
    fields_.push_back(std::move(built));
    if (field->Kind() == FIELDKIND_PRIMARYKEY) primaryKeyField_ = field;
    // The index maps the name to the position in fields_, which is what GetField(index) expects.
    fieldNames_->Add(field->Name(), i);
    at = field->GetFieldStru()->next;
  }
  // A mismatch is logged but does not stop loading: a count of 5 over a chain of 3 gives a table
  // with 3 fields.
  if (static_cast<int>(fields_.size()) != descriptor_->fieldCount) {
    LogTableError(*this, descriptorAddress_, u"表的字段链与字段数不符！\n", 0);
  }
  if (!fields_.empty()) {
    const FieldStru* last = fields_.back()->GetFieldStru();
    // The bitmap starts where the last cell in chain order ends: offset 40 and width 8 put it at
    // 48. An earlier cell covering 44 to 52 would then overlap it and is rejected below.
    bitFlagOffset_ = last->offset + last->width;
    // The record's bitmap follows the last cell, so no cell may reach past it.
    for (const auto& f : fields_) {
      if (f->GetFieldStru()->offset + f->GetFieldStru()->width > bitFlagOffset_) RejectLayout();
    }
  }
}

// Does not return. While the table is being built the throw lands in Construct, which releases
// everything, so callers need no cleanup of their own.
void CDBTable::RejectLayout() const {
  LogTableError(*this, descriptorAddress_, u"表的字段布局已损坏！\n", 0);
  throw "InvalidIndex";
}

void CDBTable::LoadMacros() {
  macroNames_ = std::make_unique<CDBNameIndex>();
  const int count = std::clamp(descriptor_->macroCount, 0, kMaxStoredMacros);
  // The chain is cut at the stored count, so descriptors linked beyond it are not loaded.
  const std::vector<FileAddress> chain = ScriptStruChain(storage_.block, descriptor_->firstMacro, count);
  for (const FileAddress& at : chain) {
    auto* stru = reinterpret_cast<MacroStru*>(storage_.block->GetData(at));
    if (stru == nullptr) break;
    // The mapping made above is not released in this loop; its pointer goes to the macro object
    // together with the address.
    macros_.push_back(std::make_unique<CDBMacro>(this, storage_.block, at, stru));
    CDBMacro* macro = macros_.back().get();
    macroNames_->Add(macro->Name(), static_cast<int>(macros_.size()) - 1);
  }
}

std::unique_ptr<CDBTrigger> CDBTable::LoadTriggerChain(FileAddress first) {
  std::unique_ptr<CDBTrigger> head;
  CDBTrigger* last = nullptr;
  for (const FileAddress& at : ScriptStruChain(storage_.block, first, kMaxTriggerChain)) {
    auto* stru = reinterpret_cast<TriggerStru*>(storage_.block->GetData(at));
    if (stru == nullptr) break;
    auto trigger = std::make_unique<CDBTrigger>(storage_.block, at, stru, this, nullptr);
    // The raw pointer is taken before the move empties trigger. Each trigger owns the next one,
    // and last lets the loop append without walking the chain again.
    CDBTrigger* added = trigger.get();
    if (last == nullptr) {
      head = std::move(trigger);
    } else {
      last->SetNext(std::move(trigger));
    }
    last = added;
  }
  return head;
}

CDBTable::~CDBTable() { ReleaseAll(); }

// Also runs on a half-built table, so it has to cope with members that were not set yet. The order
// matters: what reads the descriptor goes before the descriptor is released.
void CDBTable::ReleaseAll() {
  ReleaseRecordHandles();
  ReportLeftMaps();
  recordCacheBuffer_.reset();
  firstAfterAddTrigger_.reset();
  firstBeforeDeleteTrigger_.reset();
  macroNames_.reset();
  macros_.clear();
  fieldNames_.reset();
  FreeCombIndexes();
  fields_.clear();
  primaryKeyField_ = nullptr;
  // The address of the index word is stored in the descriptor, so this release has to come first.
  if (indexWord_ != nullptr) storage_.block->ReleaseData(descriptor_->indexWord, false);
  indexWord_ = nullptr;
  if (descriptor_ != nullptr) storage_.block->ReleaseData(descriptorAddress_, false);
  descriptor_ = nullptr;
  bitFlagManager_.reset();
  // dataBlock_ may point at ownBlock_, so it is cleared before the block is destroyed.
  dataBlock_ = nullptr;
  ownBlock_.reset();
}

// ---- queries ----------------------------------------------------------------

int CDBTable::FindField(const WChar* name) const {
  return fieldNames_ != nullptr ? fieldNames_->Find(name) : -1;
}

int CDBTable::FindMacro(const WChar* name) const {
  return macroNames_ != nullptr ? macroNames_->Find(name) : -1;
}

int CDBTable::CanAddField(const WChar* name, int type) const {
  // The ID type is refused whatever the name, before the name is looked at.
  if (type == FIELDTYPE_ID) return kNameIsIDType;
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  // The name is compared as it would be stored, cut to the bound, so two long names that differ
  // only after the cut clash.
  if (fieldNames_ != nullptr && fieldNames_->Find(BoundedName(name)) >= 0) return kNameUsed;
  // Tables derived from this one are asked too, down to the lowest level: if a derived table
  // already has a field "x", "x" is refused here. Parent tables are not asked.
  for (const CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    const int code = t->CanAddField(name, type);
    if (code != kNameAllowed) return code;
  }
  return kNameAllowed;
}

// Unlike field names, macro names are checked in this table alone.
int CDBTable::CanAddMacro(const WChar* name) const {
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  return FindMacro(BoundedName(name).c_str()) >= 0 ? kNameUsed : kNameAllowed;
}

// The bitmap is the last part of a record: cells ending at 48 and a 2-byte bitmap give 50 bytes.
int CDBTable::RecordSize() const { return bitFlagOffset_ + bitFlagManager_->Length(); }

// The descriptor stays mapped for the table's whole life, so a change is marked here and not at
// its release.
void CDBTable::SetDataChanged() { storage_.block->SetDataChanged(descriptorAddress_); }

CDBField* CDBTable::GetField(int index) const {
  if (index >= 0 && index < static_cast<int>(fields_.size())) {
    return fields_[static_cast<size_t>(index)].get();
  }
  // A bad index is logged and answered with null, while an unknown name in the overload below
  // gives null without a log entry.
  CErrorReportLog::GetInstance()->SetFieldErrorIntoFile(storage_.dbName, Name(), Index(), nullptr,
                                                        index, u"该字段索引不合法，获取失败！\n", 0);
  BreakIfConfigured();
  return nullptr;
}

CDBField* CDBTable::GetField(const WChar* name) const {
  const int index = FindField(name);
  return index < 0 ? nullptr : GetField(index);
}

// Linking resets the cached root of the linked table only, so the parent links above a table
// should be complete before its root is first asked for.
CDBTable* CDBTable::RootTable() {
  // Concurrent first callers find the same root and publish it atomically.
  CDBTable* root = rootTable_.load(std::memory_order_acquire);
  if (root == nullptr) {
    root = this;
    while (root->parentTable_ != nullptr) root = root->parentTable_;
    rootTable_.store(root, std::memory_order_release);
  }
  return root;
}

int64_t CDBTable::AllocID() {
  CDBTable* root = RootTable();
  // A table and those derived from it draw from the counter of their root, so their IDs do not
  // collide. The value after the add is returned: a counter at 41 gives 42.
  const int64_t id = AddStored64(root->descriptor_, offsetof(TableStru, idCounter), 1);
  // The counter lies in the root's descriptor, so the root is marked changed, not this table.
  root->SetDataChanged();
  return id;
}

bool CDBTable::HasPKInDerivativeTables() const {
  if (primaryKeyField_ != nullptr) return true;
  for (const CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    if (t->HasPKInDerivativeTables()) return true;
  }
  return false;
}

bool CDBTable::IsEqualOrInheritedFromTable(const CDBTable* other) const {
  // Tables on different main blocks count as unrelated.
  if (other == nullptr || other->storage_.block != storage_.block) return false;
  if (other == this) return true;
  CTableSortTree* tree = storage_.sortTree;
  // The tree can answer only when it knows both IDs; otherwise the parent links are walked.
  if (tree != nullptr && tree->IsValidID(other->ID()) && tree->IsValidID(ID())) {
    return tree->inherit(other->ID(), ID());
  }
  // No rebuilt tree: the parent links answer the same question.
  for (const CDBTable* t = parentTable_; t != nullptr; t = t->parentTable_) {
    if (t == other) return true;
  }
  return false;
}

bool CDBTable::SetDescriptionName(const WChar* text) {
  if (text == nullptr) return false;
  const int bytes = (WideLength(text) + 1) * 2;
  // The limit includes the terminator. An empty text passes and is stored as a 2-byte item.
  if (bytes > kMaxDescriptionBytes) return false;
  const FileAddress item = storage_.block->Alloc(bytes);
  if (item.IsNull()) return false;
  char* data = storage_.block->GetData(item);
  if (data == nullptr) {
    storage_.block->Free(item);
    return false;
  }
  std::memcpy(data, text, static_cast<size_t>(bytes));
  storage_.block->ReleaseData(item, true);
  // The old text is freed only after the new one is completely written, so a failure above leaves
  // the old description in place.
  if (!descriptor_->descriptionName.IsNull()) storage_.block->Free(descriptor_->descriptionName);
  descriptor_->descriptionName = item;
  SetDataChanged();
  return true;
}

bool CDBTable::GetDescriptionName(WString& out) const {
  out.clear();
  if (descriptor_->descriptionName.IsNull()) return false;
  out = ReadStoredText(storage_.block, descriptor_->descriptionName);
  // True means that a description is stored, even when its text is empty.
  return true;
}

std::vector<CDBField*> CDBTable::GetAllForeignKeys() const {
  std::vector<CDBField*> keys;
  // Starts at 1 because the first field is the inner ID.
  for (size_t i = 1; i < fields_.size(); ++i) {
    if (fields_[i]->Kind() == FIELDKIND_FOREIGNKEY) keys.push_back(fields_[i].get());
  }
  return keys;
}

std::vector<CDBField*> CDBTable::GetAllExternalForeignKeys() const {
  std::vector<CDBField*> keys;
  // Collects the keys that point at this table, then those that point at its parents, nearest
  // first. The guard restarts for each table and ends a list that loops.
  for (const CDBTable* t = this; t != nullptr; t = t->parentTable_) {
    int guard = 0;
    for (CDBField* f = t->firstReferencingForeignKey_; f != nullptr && guard < kMaxStoredFields;
         f = f->NextReferencingField(), ++guard) {
      keys.push_back(f);
    }
  }
  return keys;
}

void CDBTable::GetChildInstanceTableIndexes(std::vector<int>& indexes) const {
  for (const CDBTable* t = firstDerivativeTable_; t != nullptr; t = t->nextDerivativeTable_) {
    // Indexes are appended to what the caller passed in and an index already present is not added
    // twice; each child comes before its own children.
    if (std::find(indexes.begin(), indexes.end(), t->Index()) == indexes.end()) {
      indexes.push_back(t->Index());
    }
    t->GetChildInstanceTableIndexes(indexes);
  }
}

FileAddress CDBTable::DirectNewRecord() {
  if (dataBlock_ == nullptr) return kNullFileAddress;
  AtomScope atom(storage_.fileManager);
  if (!atom.Began()) return kNullFileAddress;
  FileAddress address = dataBlock_->Alloc(RecordSize());
  if (!address.IsNull()) {
    CDBRecord* record = CreateNewRecord(address);
    if (record != nullptr) {
      // Frees the record handle if setting a start value throws; it is disarmed before the
      // explicit Free below.
      RecordFreeGuard free(record);
      // The record starts with inner ID -1: no ID is drawn from AllocID here.
      utilon::Store<int64_t>(record->Data() + kInnerIDOffset, -1);
      for (size_t i = 1; i < fields_.size(); ++i) {
        CDBField* field = fields_[i].get();
        // The script slot is set to -1 before the field writes its start value.
        if (field->IsScriptField()) utilon::Store<int32_t>(field->GetScriptPtr(record), -1);
        field->InitRecordValue(record);
      }
      record->SetDataChanged();
      free.Disarm();
      record->Free();
      if (UsesRecordCache()) AddRecordItem(address, record);
    } else {
      // Without a record handle the space cannot be initialized, so it is given back.
      dataBlock_->Free(address);
      address = kNullFileAddress;
    }
  }
  // A record the file did not take stays in memory and goes out with the
  // next commit; it is alone, so nothing refers to it.
  if (!atom.End()) return kNullFileAddress;
  return address;
}

// ---- linking ------------------------------------------------------------------

void CDBTable::LinkDerivation(CDBTable* parent) {
  parentTable_ = parent;
  rootTable_.store(nullptr, std::memory_order_relaxed);
  if (parent == nullptr) return;
  // The table goes to the front of the parent's list, so linking B and then C lists C before B. It
  // is not taken out of an earlier parent's list.
  nextDerivativeTable_ = parent->firstDerivativeTable_;
  parent->firstDerivativeTable_ = this;
}

// Clears this table's links only; a parent or sibling that is not cleared as well still points
// here.
void CDBTable::ClearDerivation() {
  parentTable_ = nullptr;
  firstDerivativeTable_ = nullptr;
  nextDerivativeTable_ = nullptr;
  rootTable_.store(nullptr, std::memory_order_relaxed);
  // A shared record block is dropped with the links and has to be set again through
  // ShareRecordBlock; a block of its own stays.
  if (ownBlock_ == nullptr) dataBlock_ = nullptr;
}

void CDBTable::ShareRecordBlock(CBlock* block) {
  // The table's own block takes precedence, so this call has no effect on a table that has one.
  if (ownBlock_ == nullptr) dataBlock_ = block;
}

void LogTableError(const WChar* dbName, const CDBTable* table, int tableIndex, const FileAddress& at,
                   const WChar* text, int level) {
  // The table may be null, as when it could not be built; the entry then has an empty name and
  // relies on the index passed in.
  CErrorReportLog::GetInstance()->SetTableErrorIntoFile(dbName, table != nullptr ? table->Name() : u"",
                                                        tableIndex, at.page, at.offset, text, level);
}

void LogCellError(const WChar* dbName, const CDBTable* table, int tableIndex, const CDBField* field,
                  int fieldIndex, const FileAddress& at, const WChar* text, int level) {
  CErrorReportLog::GetInstance()->SetCellErrorIntoFile(
      dbName, table != nullptr ? table->Name() : u"", tableIndex, field != nullptr ? field->Name() : u"",
      fieldIndex, at.page, at.offset, text, level);
}

void LogTableError(const CDBTable& table, const FileAddress& at, const WChar* text, int level) {
  LogTableError(table.Storage().dbName, &table, table.Index(), at, text, level);
}

void LogCellError(const CDBField& field, const FileAddress& at, const WChar* text, int level) {
  const CDBTable* table = field.Table();
  LogCellError(table->Storage().dbName, table, table->Index(), &field, field.Index(), at, text, level);
}

}  // namespace qor
