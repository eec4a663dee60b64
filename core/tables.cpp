// The tables of a database: loading them from the stored chain, adding,
// finding, renaming and deleting them, and relinking them after each change.
#include <algorithm>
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
#include "table/record.h"
#include "table/schemachange.h"
#include "table/scriptstru.h"
#include "table/table.h"
#include "table/tabledesc.h"
#include "table/tablelinks.h"
#include "table/tablename.h"
#include "table/tablesorttree.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr const char16_t* kSchemaNotWritten =
    u"数据库结构修改未能写入文件，关闭并重新打开前拒绝一切修改！\n";

// Counts and chains read from the file are bounded before they are walked.
constexpr int kMaxStoredTables = 1 << 16;
constexpr int kMaxStoredChain = 1 << 16;
constexpr int kNoRecordPos = -2147483647;

constexpr int kCannotDeleteHasDerived = 10;
constexpr int kTableIndexOutOfRange = 17;

template <typename T>
class Mapped {
 public:
  Mapped(CBlock* block, const FileAddress& at)
      : block_(block), at_(at),
        data_(at.IsNull() ? nullptr : reinterpret_cast<T*>(block->GetData(at))) {}
  ~Mapped() {
    if (data_ != nullptr) block_->ReleaseData(at_, changed_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  T* operator->() const { return data_; }
  T* get() const { return data_; }
  void Changed() { changed_ = true; }

 private:
  CBlock* block_;
  FileAddress at_;
  T* data_;
  bool changed_ = false;
};

void FreeItem(CBlock* block, const FileAddress& at) {
  if (!at.IsNull()) block->Free(at);
}

void FreeTriggerChain(CBlock* block, const FileAddress& first) {
  for (const FileAddress& at : ScriptStruChain(block, first, kMaxStoredChain)) {
    FreeScriptStru(block, at);
  }
}

// Raises the observer and command-log pause counters for its scope.
class PauseGuard {
 public:
  PauseGuard(int32_t* observers, int32_t* commands) : observers_(observers), commands_(commands) {
    LockAdd(observers_, 1);
    LockAdd(commands_, 1);
  }
  ~PauseGuard() {
    LockAdd(commands_, -1);
    LockAdd(observers_, -1);
  }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

 private:
  int32_t* observers_;
  int32_t* commands_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Loading and releasing

void CDatabase::LoadSchemaObjects() {
  ReleaseSchemaObjects();
  LoadPools();
  const int stored = root_->tableCount;
  const int limit = std::clamp(stored, 0, kMaxStoredTables);
  std::set<FileAddress> seen;
  bool misnumbered = false;
  FileAddress at = root_->firstTable;
  while (static_cast<int>(tables_.size()) < limit && !at.IsNull() && seen.insert(at).second) {
    std::unique_ptr<CDBTable> made;
    try {
      made = std::make_unique<CDBTable>(this, at);
    } catch (const std::bad_alloc&) {
      BreakIfConfigured();
      throw;
    } catch (...) {
      // A descriptor the block cannot give ends the chain here.
      break;
    }
    CDBTable* table = made.get();
    tables_.push_back(std::move(made));
    const int index = static_cast<int>(tables_.size()) - 1;
    if (table->Index() != index) {
      misnumbered = true;
      CErrorReportLog::GetInstance()->SetTableErrorIntoFile(
          dbName_, table->Name(), index, kNoRecordPos, kNoRecordPos, u"表的索引与表链位置不符！\n", 0);
    }
    tableNameIndex_->Add(BoundedName(table->Name()).c_str(), index);
    at = table->GetTableStru()->nextTable;
  }
  // Derived tables find their parent through the index words, so the words
  // must match the positions before the tables are linked.
  if (misnumbered && !IsReadOnly()) RenumberTables(0);
  if (static_cast<int>(tables_.size()) != stored) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库的表链与表数不符！\n", 0);
  }
  BuildTableRelationships();
  for (const auto& table : tables_) table->CreateRecordCache();
  for (const auto& table : tables_) table->LocalBuildIndexes();
}

void CDatabase::ReleaseSchemaObjects() {
  FreeCompilerIncludes();
  // Cached handles of a family sit in the root's cache but in the arenas of
  // their own tables: every table gives its handles back before any goes.
  for (const auto& table : tables_) table->ReleaseRecordHandles();
  tables_.clear();
  filterManagers_.clear();
  if (tableNameIndex_ != nullptr) tableNameIndex_->Clear();
  if (filterNameIndex_ != nullptr) filterNameIndex_->Clear();
  if (tableSortTree_ != nullptr) tableSortTree_->reBuild({}, -1);
  ReleasePools();
}

std::vector<CDBTable*> CDatabase::TableList() const {
  std::vector<CDBTable*> list;
  list.reserve(tables_.size());
  for (const auto& table : tables_) list.push_back(table.get());
  return list;
}

void CDatabase::BuildTableRelationships() {
  qor::BuildTableRelationships(TableList(), block_.get(), tableSortTree_.get(),
                               root_ != nullptr ? root_->maxTableID : -1);
}

void CDatabase::ShareTempBlockWithTables() {
  for (const auto& table : tables_) table->SetTempBlock(tempBlock_);
}

int CDatabase::FindTable(const FileAddress& address) const {
  for (size_t i = 0; i < tables_.size(); ++i) {
    if (tables_[i]->DescriptorAddress() == address) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Finding

int CDatabase::FindTable(const WChar* name) const {
  if (name == nullptr || tableNameIndex_ == nullptr) return -1;
  return tableNameIndex_->Find(BoundedName(name));
}

void CDatabase::LogBadTableIndex(int index) const {
  CErrorReportLog::GetInstance()->SetTableErrorIntoFile(dbName_, nullptr, index, kNoRecordPos,
                                                        kNoRecordPos, u"该表索引不合法，获取失败！\n", 0);
  BreakIfConfigured();
}

CDBTable* CDatabase::GetTable(int index) const {
  if (index < 0 || index >= static_cast<int>(tables_.size())) {
    LogBadTableIndex(index);
    return nullptr;
  }
  return tables_[static_cast<size_t>(index)].get();
}

CDBTable* CDatabase::GetTable(const WChar* name) const {
  const int index = FindTable(name);
  if (index < 0) {
    CErrorReportLog::GetInstance()->SetTableErrorIntoFile(
        dbName_, name, -1, kNoRecordPos, kNoRecordPos, u"该表index为-1，获取表失败！\n", 1);
    return nullptr;
  }
  return tables_[static_cast<size_t>(index)].get();
}

int CDatabase::CanAddTable(const WChar* name) const {
  return CanAddTableName(name, tableNameIndex_.get());
}

int CDatabase::NewTable(const WChar* name, TableCreateFunction create) {
  return create != nullptr ? create(this, name) : -1;
}

int CDatabase::FindOrNewTable(const WChar* name, TableCreateFunction create) {
  const int index = FindTable(name);
  return index >= 0 ? index : NewTable(name, create);
}

// ---------------------------------------------------------------------------
// Adding

int CDatabase::AddTable(const WChar* name, TableType type, CDBTable* parent,
                        bool addRecordNumberField) {
  if (root_ == nullptr || block_ == nullptr || IsReadOnly()) return -1;
  if (CanAddTable(name) != kNameAllowed) return -1;
  if (parent != nullptr &&
      (parent->Database() != this || parent->Type() == TABLETYPE_PROP || parent->Type() != type)) {
    return -1;
  }
  // The record-number field needs row numbers, which tables do not keep yet.
  if (addRecordNumberField) return -1;

  const int index = static_cast<int>(tables_.size());
  const WString bounded = BoundedName(name);
  AtomScope atoms(fileManager_.get(), tempFileManager_);
  if (!atoms.Began()) return -1;
  try {
    const int id = root_->maxTableID + 1;
    const FileAddress address =
        parent != nullptr
            ? NewDerivedTableStru(block_.get(), bounded.c_str(), index, -1, parent->GetTableStru(), id)
            : NewRootTableStru(fileManager_.get(), block_.get(), bounded.c_str(), type, index, id);
    if (address.IsNull()) return -1;
    // The ID is used once the descriptor exists, so an ID is never handed out twice.
    root_->maxTableID = id;
    if (tables_.empty()) {
      root_->firstTable = address;
    } else {
      CDBTable* last = tables_.back().get();
      last->GetTableStru()->nextTable = address;
      last->SetDataChanged();
    }
    root_->tableCount = index + 1;
    fileManager_->SetCacheChanged(0);
    tables_.push_back(std::make_unique<CDBTable>(this, address));
    CDBTable* table = tables_.back().get();
    if (parent != nullptr) {
      table->GetTableStru()->parentIndexWord = parent->GetTableStru()->indexWord;
      table->SetDataChanged();
    }
    tableNameIndex_->Add(bounded.c_str(), index);
    BuildTableRelationships();
    table->CreateRecordCache();
    table->LocalBuildIndexes();
    if (type == TABLETYPE_PROP) {
      // The one record of a property table; nobody observes or records it.
      PauseGuard pause(&observerPause_, &cmdLogPause_);
      CDBRecord* record = table->CreateRecordMap(table->NewRecord());
      if (record != nullptr) {
        RecordFreeGuard free(record);
        table->InnerAddRecord(record, true);
      }
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  if (!atoms.End()) {
    // The table is only in memory: the file keeps the schema from before.
    lastFileError_ = atoms.LastError();
    Refuse(kSchemaNotWritten);
    return -1;
  }
  return index;
}

// ---------------------------------------------------------------------------
// Renaming

int CDatabase::CanSetName(int index, const WChar* name) const {
  const int found = FindTable(name);
  return found < 0 || found == index ? 0 : 1;
}

void CDatabase::SetName(int index, const WChar* name) {
  if (index < 0 || index >= static_cast<int>(tables_.size()) || name == nullptr) return;
  if (IsReadOnly()) return;
  CDBTable* table = tables_[static_cast<size_t>(index)].get();
  const WString bounded = BoundedName(name);
  // An empty name could never be found again.
  if (bounded.empty()) return;
  SchemaChange change(this, SchemaChange::kFull);
  if (!change.Began()) return;
  tableNameIndex_->UpdateName(index, bounded.c_str());
  CopyBoundedName(table->GetTableStru()->name, bounded.c_str());
  table->SetDataChanged();
  change.End();
}

// ---------------------------------------------------------------------------
// Deleting

int CDatabase::CanDeleteTable(int index) const {
  if (index < 0 || index >= static_cast<int>(tables_.size())) return kTableIndexOutOfRange;
  CDBTable* table = tables_[static_cast<size_t>(index)].get();
  if (table->HasDerivativeTable()) return kCannotDeleteHasDerived;
  return PrimaryKeyRefusesNormal(table, true);
}

// A primary key that other tables refer to cannot stop being one: 3 while
// a referencing foreign key (other than, when selfAllowed, one of the
// table itself) exists, asked down the derived tables; else 0.
int CDatabase::PrimaryKeyRefusesNormal(CDBTable* table, bool selfAllowed) {
  CDBField* key = table->PrimaryKeyField();
  if (key == nullptr) return 0;
  for (CDBField* f = table->FirstReferencingForeignKey(); f != nullptr; f = f->NextReferencingField()) {
    if (!(selfAllowed && f->Table() == table)) return 3;
  }
  for (CDBTable* child = table->FirstDerivativeTable(); child != nullptr;
       child = child->NextDerivetiveTable()) {
    const int answer = PrimaryKeyRefusesNormal(child, selfAllowed);
    if (answer != 0) return answer;
  }
  return 0;
}

void CDatabase::ClearMacros(TableStru* table) {
  for (const FileAddress& at : ScriptStruChain(block_.get(), table->firstMacro,
                                               std::clamp(table->macroCount, 0, kMaxStoredChain))) {
    FreeScriptStru(block_.get(), at);
  }
  table->firstMacro = kNullFileAddress;
  table->macroCount = 0;
}

void CDatabase::ClearTriggers(FileAddress first) { FreeTriggerChain(block_.get(), first); }

void CDatabase::RenumberTables(int from) {
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < tables_.size(); ++i) {
    const FileAddress word = tables_[i]->GetTableStru()->indexWord;
    Mapped<int32_t> mapped(block_.get(), word);
    if (mapped.get() == nullptr) continue;
    utilon::Store(mapped.get(), static_cast<int32_t>(i));
    mapped.Changed();
  }
}

bool CDatabase::DeleteTable(int index) {
  if (CanDeleteTable(index) != 0 || IsReadOnly()) return false;
  SchemaChange change(this, SchemaChange::kFull);
  if (!change.Began()) return false;
  try {
    CDBTable* table = tables_[static_cast<size_t>(index)].get();
    table->InnerClearRecord(false);
    table->ReleaseRecordHandles();
    // The descriptor is copied: the table object and its mapping go first.
    auto stru = utilon::Load<TableStru>(table->GetTableStru());
    const FileAddress address = table->DescriptorAddress();

    root_->tableCount = static_cast<int32_t>(tables_.size()) - 1;
    tableNameIndex_->Delete(index);
    tableNameIndex_->DecIndex(index + 1);
    if (index == 0) {
      root_->firstTable = stru.nextTable;
    } else {
      CDBTable* previous = tables_[static_cast<size_t>(index) - 1].get();
      previous->GetTableStru()->nextTable = stru.nextTable;
      previous->SetDataChanged();
    }
    std::unique_ptr<CDBTable> gone = std::move(tables_[static_cast<size_t>(index)]);
    tables_.erase(tables_.begin() + index);
    RenumberTables(index);
    // Its calculators give their inputs' counts back while every field exists.
    for (int i = 0; i < gone->FieldCount(); ++i) gone->GetField(i)->UnfileCalculators();
    // The parent's derived-table list is rebuilt below without it.
    gone.reset();

    ClearMacros(&stru);
    ClearTriggers(stru.firstAfterAddTrigger);
    ClearTriggers(stru.firstBeforeDeleteTrigger);
    FreeFieldDescriptors(block_.get(), stru.firstField, std::clamp(stru.fieldCount, 0, kMaxStoredChain));
    FreeItem(block_.get(), stru.descriptionName);
    if (stru.blockRootPage != -1) fileManager_->DeletePage(stru.blockRootPage);
    FreeItem(block_.get(), stru.indexWord);
    block_->Free(address);
    fileManager_->SetCacheChanged(0);

    BuildTableRelationships();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  // A failed commit leaves the table in the file: the database refuses
  // until the reopen shows it again.
  return change.End();
}

}  // namespace qor
