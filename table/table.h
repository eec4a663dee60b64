// One table of an open database: its mapped descriptor, the field, macro and
// trigger objects built from the stored chains, its place in the derivation
// tree and its null-bit allocator.
//
// The table is owned by its database, maps its TableStru from construction
// to destruction and owns everything it built. The derivation links and, for
// a table without a block of its own, the record block are set by the
// database when it links its tables (LinkDerivation, ShareRecordBlock).
//
// Thread use: the editing thread, except AllocID (interlocked) and the
// read-only queries, which calculation workers may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unordered_map>

#include "field/cellvalues.h"
#include "field/fieldstru.h"
#include "field/updatewatch.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddress.h"
#include "platform/utilon/locker.h"
#include "table/schemadatabase.h"
#include "table/tablestru.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"
#include "vorn/vornobserver.h"

class CBlock;
class CDBNameIndex;
class CFileAddressList;
class CFileManager;

namespace qor {

class CDatabase;
class CDBCombIndex;
class CDBField;
class CDBMacro;
class CDBTrigger;
class CDBRecord;
class CDBRecordSimple;
class CDBRecordForCache;
class CDBBitFlagManager;
class CTableSortTree;
class IVORNRecordCache;
class CRecordCacheBuffer;

// What a table needs of its database's storage. A table made from a
// database takes these from it; a table made over bare storage (the
// compact-stream tools, tests) names them itself and has no database.
struct TableStorage {
  CSchemaDatabase* database = nullptr;
  CFileManager* fileManager = nullptr;  // main file
  CBlock* block = nullptr;              // main block: descriptors and texts
  CBlock* tempBlock = nullptr;          // temporary calculation file's block (main when none)
  CTableSortTree* sortTree = nullptr;
  const WChar* dbName = nullptr;        // for error reports
};

class VORN_API CDBTable {
 public:
  // Builds the table object from its stored descriptor.
  CDBTable(CSchemaDatabase* database, const FileAddress& descriptorAddress);
  CDBTable(const TableStorage& storage, const FileAddress& descriptorAddress);
  ~CDBTable();
  CDBTable(const CDBTable&) = delete;
  CDBTable& operator=(const CDBTable&) = delete;

  // ---- queries ----------------------------------------------------------
  // The owning database; null for a table over bare storage.
  CDatabase* Database() const {
    return storage_.database != nullptr ? storage_.database->AsDatabase() : nullptr;
  }
  // The same database as this family calls it.
  CSchemaDatabase* SchemaDatabase() const { return storage_.database; }
  const TableStorage& Storage() const { return storage_; }
  CBlock* DatabaseBlock() const { return storage_.block; }
  CBlock* TempBlock() const { return storage_.tempBlock; }
  CBlock* RecordBlock() const { return dataBlock_; }
  const FileAddress& DescriptorAddress() const { return descriptorAddress_; }
  TableStru* GetTableStru() const { return descriptor_; }
  const WChar* Name() const { return descriptor_->name; }
  int ID() const { return descriptor_->tableID; }
  // Position in the database's table array.
  int Index() const { return indexWord_ != nullptr ? *indexWord_ : -1; }
  int TableObjectID() const { return tableObjectID_; }
  TableType Type() const { return static_cast<TableType>(descriptor_->type); }
  CDBTable* ParentTable() const { return parentTable_; }
  CDBTable* FirstDerivativeTable() const { return firstDerivativeTable_; }
  CDBTable* NextDerivetiveTable() const { return nextDerivativeTable_; }
  bool HasDerivativeTable() const { return firstDerivativeTable_ != nullptr; }
  int FieldCount() const { return descriptor_->fieldCount; }
  // Field index by exact name, inherited fields included; -1 when absent.
  int FindField(const WChar* name) const;
  CDBField* PrimaryKeyField() const { return primaryKeyField_; }
  // The macros loaded; a damaged file may store a larger count than its
  // chain holds.
  int MacroCount() const { return static_cast<int>(macros_.size()); }
  // No bounds check: index comes from FindMacro.
  CDBMacro* GetMacro(int index) const { return macros_[static_cast<size_t>(index)].get(); }
  int FindMacro(const WChar* name) const;
  // 2 for FIELDTYPE_ID; 1 when this table (inherited fields included) or
  // any derived table, depth first, has the name; 15 no name, 16 empty.
  int CanAddField(const WChar* name, int type) const;
  // 1 when the table has a macro of that name; 15 no name, 16 empty.
  int CanAddMacro(const WChar* name) const;
  const CDBNameIndex* FieldNames() const { return fieldNames_.get(); }
  CDBTrigger* FirstAfterAddRecordTrigger() const { return firstAfterAddTrigger_.get(); }
  CDBTrigger* FirstBeforeDeleteRecordTrigger() const { return firstBeforeDeleteTrigger_.get(); }
  CDBBitFlagManager* BitFlagManager() const { return bitFlagManager_.get(); }
  int BitFlagOffset() const { return bitFlagOffset_; }
  // Last field's offset + width + the null-bit area's current length.
  int RecordSize() const;
  int RecordCount() const { return descriptor_->recordCount; }
  int InstanceRecordCount() const { return descriptor_->instanceRecordCount; }

  // ---- other operations ---------------------------------------------------
  void SetDataChanged();
  // The field, or null after logging a bad index.
  CDBField* GetField(int index) const;
  // Null (silently) for an unknown name.
  CDBField* GetField(const WChar* name) const;
  CDBTable* RootTable();
  // The next ID of the table family (interlocked on the root's counter);
  // the first of a new family is 0.
  int64_t AllocID();
  bool HasPKInDerivativeTables() const;
  // This table is other or derives from it (same database only).
  bool IsEqualOrInheritedFromTable(const CDBTable* other) const;
  // At most 63 characters; false leaves the stored text unchanged.
  bool SetDescriptionName(const WChar* text);
  bool GetDescriptionName(WString& out) const;
  void SetIfSortAllRecordList(bool sort) { sortAllRecordList_ = sort; }
  bool SortAllRecordList() const { return sortAllRecordList_; }
  std::vector<CDBField*> GetAllForeignKeys() const;
  // The referencing foreign keys of this table, then of each ancestor.
  std::vector<CDBField*> GetAllExternalForeignKeys() const;
  // Positions of all derived tables in pre-order, each appended once.
  void GetChildInstanceTableIndexes(std::vector<int>& indexes) const;
  CDBField* FirstReferencingForeignKey() const { return firstReferencingForeignKey_; }
  void SetFirstReferencingForeignKey(CDBField* field) { firstReferencingForeignKey_ = field; }

  // Appends a field of the type to this table inside the schema-change
  // bracket (file atoms, the database marked as needing compilation, the
  // command log off meanwhile); returns its index. -1 when CanAddField
  // refuses, or while the table has derived tables or records: moving
  // existing cells needs the record index. Throws kDataTypeError for a type
  // outside 1..21, before anything changes.
  int AddField(const WChar* name, FieldType type);

  // ---- field schema (each a schema change: needs compile, log emptied) ----
  //
  // Inserts a field at index (1 .. FieldCount()) in the table that defines
  // that index and, at the same index, in every table derived from it;
  // existing records of each table move to the new layout. Throws
  // kDataTypeError for a type outside 1..21 and "InvalidIndex" for an index
  // outside that range, before anything changes. False when the file
  // refused the change (the database then refuses further changes).
  bool InsertField(int index, const WChar* name, FieldType type);
  // Whether the field at index may go: it is no primary key still
  // referenced, here or in a derived table.
  bool CanDeleteField(int index);
  // Deletes the field at index from its defining table and all derived
  // tables; throws the wide text "delete error field" for index 0, an index
  // out of range or a field CanDeleteField refuses.
  bool DeleteField(int index);
  // Adds delta to the offsets of fields start .. FieldCount() - 1 and puts
  // the null-bit area behind the last cell.
  void LocalIncFieldOffsets(int start, int delta);
  // Moves this table's own records to the layout its descriptors now give,
  // after field's cell changed by kind (its width before was oldWidth).
  // False when the file refused an item: the change is then abandoned.
  bool RewriteRecords(CDBField* field, ResizeWidthType kind, int oldWidth);
  // Forgets the cached main-record addresses of every record referring to
  // this table or a derived table (their records moved).
  void ReSetQuickMainRecordOfForeignKeys();
  // Builds every combined index of the table family again from its records
  // (after their addresses changed).
  void RebuildFamilyCombIndexes();
  // Deletes every record and every field but InnerID of a table without
  // parent or derived tables; false with a logged message otherwise.
  bool ClearRecordsAndFields();
  // A schema change stopped halfway, its memory ahead of the file: every
  // file of the table refuses until reopened, so the atom never commits.
  void AbandonSchemaChange();
  // The field name index follows a renamed field.
  void RenameFieldEntry(int index, const WChar* name);
  void SetPrimaryKeyField(CDBField* field) { primaryKeyField_ = field; }

  // ---- macros and triggers ----------------------------------------------
  // Texts are stored as given; they are compiled by the full compile of
  // the database once the compiler joins.

  // Adds a macro without text inside file atoms; its index, or -1 when
  // CanAddMacro refuses the name. The database is not marked as needing
  // compilation.
  int AddMacro(const WChar* name);
  // -1 as above; also -1 with a message in errors for a database without
  // relationship support, and -1 for a null or blank text.
  int AddMacro(const WChar* name, const WChar* text, CCompilerErrorList& errors);
  // Inside the schema-change bracket. The uniqueness of the name is not
  // checked here (callers ask CanAddMacro); an index outside the list or a
  // null or empty name does nothing.
  void SetMacroName(int index, const WChar* name);
  // Inside the schema-change bracket; later macros move down by one index.
  // An index outside the list does nothing.
  void DeleteMacro(int index);
  // False for an index outside the list, a database without relationship
  // support (message in errors) or a null or blank text.
  bool SetMacroScript(int index, const WChar* text, CCompilerErrorList& errors);
  // Appends an empty trigger (no name, no text) to the chain; null when the
  // block refuses the descriptor.
  CDBTrigger* AddAfterAddRecordTrigger();
  CDBTrigger* AddBeforeDeleteRecordTrigger();
  // Removes and frees a trigger of that chain; one not in it is ignored.
  void DeleteAfterAddRecordTrigger(CDBTrigger* trigger);
  void DeleteBeforeDeleteRecordTrigger(CDBTrigger* trigger);

  // ---- records: creating and adding ----------------------------------------
  //
  // Public operations check, open an edit and log a failure; the Inner ones
  // run inside the caller's edit and raise events, command and hooks; the
  // raw ones touch only indexes and bytes.

  // A new alone record (InnerID -1) with initial values and default
  // expressions; page -1, offset 0 for a property table that has its record.
  FileAddress NewRecord();
  // A new alone record (InnerID -1) with the types' initial values only;
  // page -1 when the block refuses the allocation.
  FileAddress DirectNewRecord();
  // Maps the record into record (the caller frees it, also on false; left
  // untouched for a property table) and checks whether it may be added.
  bool CanAddRecord(const FileAddress& address, CDBRecord*& record);
  bool AddRecord(const FileAddress& address, bool nullUncalculableCells);
  void InnerAddRecord(CDBRecord* record, bool nullUncalculableCells);
  // Gives an alone record its InnerID and fills the indexes; false after
  // recording the failure in the edit error list.
  bool RAddRecord(CDBTable* recordTable, CDBRecord* record);
  void DirectAddRecord(CDBRecord* record);
  // Adds delta to both counters here and to recordCount of every ancestor.
  void SyncRecordCount(int delta);
  void SyncParentTableRecordCount(int delta);
  // Both counters 0 here and, depth first, in every derived table.
  void ResetRecordCount();
  void RBeforeAddRecord();
  void RAfterAddRecord(CDBRecord* record);
  void RUpdateRel_AfterAddRecord(CDBRecord* record);
  void RUpdateRel_BeforeAddRecord() {}

  // ---- records: deleting and clearing ---------------------------------------

  bool CanDeleteRecord(const FileAddress& address);
  bool DeleteRecord(const FileAddress& address);
  // The record of this very table with that InnerID; nothing when none.
  void DeleteRecord(int64_t innerID);
  // mode 1: out of the indexes only; 2: the rest of a mode-1 delete;
  // 3: everything. Throws "cant delete used record" / "cant delete
  // Non-existent record" (wide texts) after logging.
  void InnerDeleteRecord(const FileAddress& address, int mode);
  bool DeleteRecordIndex(CDBTable* recordTable, CDBRecord* record);
  void DeleteRecordByAggregationForeignKey(CDBTable* recordTable, CDBRecord* record);
  bool ClearRecord(bool instanceOnly);
  void InnerClearRecord(bool instanceOnly);
  void RBeforeDeleteRecord(CDBRecord* record);
  void RAfterDeleteRecord();
  void RUpdateRel_BeforeDeleteRecord(CDBRecord* record);
  void RUpdateRel_AfterDeleteRecord(const FileAddress&) {}

  // ---- row numbers (table/rownumbers.cpp) -----------------------------------
  //
  // The row-number field "[VRDRecNo]" numbers the records of its defining
  // table's family 0 .. RecordCount() - 1 (a unique int index). Renumbering
  // goes through the public integer setter inside the operation's edit.

  // False when the table or a derived one has a field of that name.
  bool CanAddRecordNoField();
  // Inserts the field (at the end, or with asFirstOwnField as the first
  // own field: 1 on a root table), makes it a unique index and numbers the
  // records in listing order, each in an edit of its own; null when refused.
  CDBField* AddRecordNoField(bool asFirstOwnField);
  CDBField* InnerAddRecordNoField(bool asFirstOwnField);
  // Gives a record being added the next number (raw write; RAddRecord).
  void InitRecNoValue(CDBRecord* record);
  // Both handles are returned for the caller to free, also on false.
  bool CanInsertRecord(const FileAddress& newRecord, const FileAddress& position,
                       CDBRecord*& newHandle, CDBRecord*& positionHandle);
  // Adds an alone record at the position record's row; one undoable step.
  bool InsertRecord(const FileAddress& newRecord, const FileAddress& position);
  void ResetRecNoAfterInsertRecord(const FileAddress& newRecord, const FileAddress& position);
  // Closes the gap a deleted record left (InnerDeleteRecord); the arguments
  // are not used, the table's own row-number field decides.
  void ResetRecNoAfterDeleteRecord(CDBTable* recordTable, CDBRecord* record);
  // The two records exchange their row numbers; one undoable step.
  bool ExchangeRowno(const FileAddress& a, const FileAddress& b);
  // The handle is returned for the caller to free, also on false.
  bool CanMoveRecord(const FileAddress& record, int target, CDBRecord*& handle);
  // Moves the record to row target, the rows between shifting by one; one
  // undoable step.
  bool MoveReocrdToTargetRow(const FileAddress& record, int target);

  // ---- records: lists ---------------------------------------------------------

  // The records of this table and its derived tables, appended to list
  // (table/tablesearch.cpp): merged by InnerID without a row-number field,
  // else in InnerID-index order; with the sort flag on, the appended part is
  // then put in row order.
  void GetAllRecords(CFileAddressList* list);
  // The raw listing, appended (InnerID index order; the family's runs merged
  // by InnerID when sorted is set).
  void GetAllRecords(CFileAddressList* list, bool sorted);
  void GetAllInstanceRecords(CFileAddressList* list);
  // The row-number field "[VRDRecNo]", null when the table has none.
  CDBField* GetRecordNoField() const;
  // The record of this very table with that InnerID; page -1 when none.
  FileAddress FindByInnerID(int64_t id);

  // ---- searches (table/tablesearch.cpp) -------------------------------------
  // Field arguments are indexes below FieldCount(). Indexed fields ask
  // their index; the others scan. Matches are appended in row order (when
  // the table has row numbers); earlier entries stay as they were.

  // Records for which the condition text (a query condition compiled for
  // this table) holds, appended in row order; false, with the list as it
  // was, for a null text or list, a text that does not compile or one that
  // names tables through table definitions. The narrow form is code page
  // 936 and refuses a text that does not convert.
  bool Query(const WChar* condition, CFileAddressList* list, bool instanceOnly);
  bool Query(const char* condition, CFileAddressList* list, bool instanceOnly);
  // Cells equal to value. A field of another type is reported and compared
  // through the raw getter of the argument's width.
  void Search(int field, int64_t value, CFileAddressList* list, bool instanceOnly);
  void Search(int field, int value, CFileAddressList* list, bool instanceOnly);
  // Boxes, grown by tolerance, that meet the segment or the box.
  void Search(int field, const CVec3<double>& start, const CVec3<double>& end,
              CFileAddressList* list, double tolerance, bool instanceOnly);
  void Search(int field, const CBox3<double>& box, CFileAddressList* list, double tolerance,
              bool instanceOnly);
  // Boxes the callback accepts; no row-number sort.
  void Search(int field, void* context, CFileAddressList* list,
              bool (*accept)(const CBox3<double>&, void*), bool instanceOnly);
  // The first record (index order, or listing order for a scan, null cells
  // skipped) whose cell equals value; out is left alone when none.
  bool Find(int field, int value, FileAddress& out, bool instanceOnly);
  bool Find(int field, int64_t value, FileAddress& out, bool instanceOnly);

  // ---- sorting lists (table/recordsort.cpp) -----------------------------------
  // Null cells sort as -10^18 (integers), -1e18 (doubles) or U+952F (texts);
  // texts compare by unsigned UTF-16 units. A list of fewer than 2 entries
  // or a field of another type is left unchanged.

  // INT, INT64, DOUBLE or MEMO; not stable.
  void SortByField(CDBField* field, bool ascending, CFileAddressList& list);
  // Stable passes from the last field to the first: ordered by the first
  // field, ties by the next. A missing direction counts as ascending.
  void SortByFields(const std::vector<CDBField*>& fields, const std::vector<bool>& ascending,
                    CFileAddressList& list);

  // ---- combined indexes (table/combindex.cpp) ------------------------------
  // 0 allowed; 13 (logged) for an invalid member list, 2 (logged) for one
  // the table has already.
  int CanAddCombIndex(const std::vector<int>& fields);
  // Adds one in file atoms and builds it from the records: its position,
  // -1 when refused.
  int AddCombIndex(const std::vector<int>& fields);
  // The position of the index with exactly these members in this order; -1
  // for none or fewer than two fields.
  int FindCombIndex(const std::vector<int>& fields) const;
  CDBCombIndex* GetCombIndex(int index) const;
  int GetCombIndexCount() const;
  // Throws u"InvalidIndex" for a position outside the table's indexes.
  void DeleteCombIndex(int index);
  // Takes the index out of every field's list of combined indexes.
  void RemoveCombIndexFromField(CDBCombIndex* index);
  // Makes the index trees of the indexed and key fields and loads the
  // combined indexes (bounded, loop-checked; damaged descriptors are
  // reported and left out). Run once the tables and record caches stand.
  void LocalBuildIndexes();

  // ---- record handles ---------------------------------------------------------

  // A handle on the record, or null for page -1, an invalid address, an
  // address missing from the record cache or (configuration item 13 = 1) a
  // record of an unrelated table. The caller frees it.
  CDBRecord* CreateRecordMap(const FileAddress& address);
  // Whether an item of size bytes can hold a record of this table; logs when
  // not (a damaged index or cell naming another item maps nothing).
  bool HoldsRecord(const FileAddress& address, int size) const;
  // A property table's single record, kept by the table; not freed by callers.
  CDBRecord* GetPropRecord();
  // Mapping statistics (configuration item 7, record cache off).
  void StatisticsMappingRecord(const FileAddress& address);
  bool RemoveMappingRecord(const FileAddress& address);
  // The caller holds the statistics lock.
  bool CheckRepeatFreeRecord(const FileAddress& address);
  bool BeforeDeleteRecordCheck(const FileAddress& address);
  bool CheckStreamFields(bool includeTemporary);
  IVORNRecordCache* RecordCache() const { return recordCache_.get(); }
  // Gives back the property record, the record cache and the pooled
  // handles, reporting maps never freed. The database calls it for every
  // table before deleting any (a family's cached handles live in the
  // arenas of their own tables); the destructor calls it too.
  void ReleaseRecordHandles();
  // Handles waiting on the free list (for tests and statistics).
  int FreeListLength();

  // ---- observers --------------------------------------------------------------

  void RegisterAddRecordObserver(CAddRecordObserver* o) { addObservers_.Register(o); }
  void RegisterDeleteRecordObserver(CDeleteRecordObserver* o) { deleteObservers_.Register(o); }
  void RegisterUpdateRecordObserver(CUpdateRecordObserver* o) {
    NoteUpdateWatch();
    updateObservers_.Register(o);
  }
  void UnregisterAddRecordObserver(CAddRecordObserver* o) { addObservers_.Unregister(o); }
  void UnregisterDeleteRecordObserver(CDeleteRecordObserver* o) { deleteObservers_.Unregister(o); }
  void UnregisterUpdateRecordObserver(CUpdateRecordObserver* o) { updateObservers_.Unregister(o); }
  const ObserverList<CAddRecordObserver>& AddObservers() const { return addObservers_; }
  const ObserverList<CDeleteRecordObserver>& DeleteObservers() const { return deleteObservers_; }
  const ObserverList<CUpdateRecordObserver>& UpdateObservers() const { return updateObservers_; }

 protected:
  // The integer sorts leave the list as it is when no cell, or no two
  // cells with values, differ.
  void SortIntField(CDBField* field, bool ascending, CFileAddressList& list);
  void SortDoubleField(CDBField* field, bool ascending, CFileAddressList& list);
  void SortMemoField(CDBField* field, bool ascending, CFileAddressList& list);
  void SortIntFieldEx(CDBField* field, bool ascending, CFileAddressList& list);
  void SortDoubleFieldEx(CDBField* field, bool ascending, CFileAddressList& list);
  void SortMemoFieldEx(CDBField* field, bool ascending, CFileAddressList& list);
  void SortFieldEx(CDBField* field, bool ascending, CFileAddressList& list);
  // Ascending by the row-number field, when there is one.
  void SortByRecordNo(CFileAddressList& list);
  // The family's records (merged or not) or this table's, appended.
  void InnerGetAllRecords(CFileAddressList* list, bool instanceOnly, bool merged);
  void ScanIntegers(int field, int64_t value, bool wide, CFileAddressList& part, bool instanceOnly);
  bool FindInteger(int field, int64_t value, bool wide, FileAddress& out, bool instanceOnly);
  // The defining field's family, InnerID-index order, then sorted by row.
  static void RowOrder(CDBField* defining, CFileAddressList& list);

  CDBRecord* GetRecordForCahceByAddr(const FileAddress& address);
  // Builds a root table's record cache from its InnerID index.
  void CreateRecordCache();
  CDBRecord* CreateNewRecord(const FileAddress& address);
  CDBRecordForCache* CreateRecordForCache(const FileAddress& address);
  void AddRecordItem(const FileAddress& address, CDBRecord* record);
  void RemoveRecordItem(const FileAddress& address);
  void FreeRecords();

 public:

  // ---- linking, done by the database --------------------------------------
  // Makes parent this table's parent and puts this table first in the
  // parent's derived-table list; null clears the links of this table.
  void LinkDerivation(CDBTable* parent);
  // Drops parent and derived-table links (before relinking all tables).
  void ClearDerivation();
  // A table without a block of its own keeps its records in this block.
  void ShareRecordBlock(CBlock* block);
  bool HasOwnBlock() const { return descriptor_->blockRootPage != -1; }
  // The database hands over its temporary block once its temporary file is
  // ready (tables are loaded before it); null keeps the main block.
  void SetTempBlock(CBlock* block) { storage_.tempBlock = block != nullptr ? block : storage_.block; }

  static int32_t m_MaxTableObjectID;

 private:
  friend class CDBRecordSimple;
  friend class CDatabase;
  bool UsesRecordCache() const;
  CDBRecord* MapPooled(const FileAddress& address);
  void TakeOutOfIndexes(CDBTable* recordTable, CDBRecord* record, int failedField, bool wasAlone);
  void LinkCombIndexMembers(CDBCombIndex* index);
  void FreeCombIndexes();
  void DeleteDetails(const CFileAddressList& list);
  void RestoreIndexes(const FileAddress& address);
  static void MakeAloneAgain(CDBField* idField, CDBRecord* record);
  void PushFreeHandle(CDBRecordSimple* handle);
  void DeleteFreeHandles();
  void ReportLeftMaps();

  void Construct();
  void LoadFields();
  // Logs a field layout that does not fit the record and throws.
  [[noreturn]] void RejectLayout() const;
  void LoadMacros();
  std::unique_ptr<CDBTrigger> LoadTriggerChain(FileAddress first);
  CDBTable* DefiningTable(int index);
  bool RInsertField(int index, const WChar* name, FieldType type);
  bool LocalInsertField(int index, const WChar* name, FieldType type);
  bool RCanDeleteField(int index);
  bool RDeleteField(int index);
  bool LocalDeleteField(int index);
  void RenumberFields(int from);
  // Relinks every field of the family to its defining field.
  void RelinkFamilyFields();
  int AppendMacro(const WChar* name, const WChar* text);
  CDBTrigger* AppendTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead);
  void RemoveTrigger(std::unique_ptr<CDBTrigger>& head, FileAddress& storedHead, CDBTrigger* trigger);
  void ReleaseAll();

  TableStorage storage_;
  // The block the records live in: an observer of ownBlock_ when the table
  // keeps its records in a block of its own, else of the block its family
  // shares (ShareRecordBlock), or null.
  CBlock* dataBlock_ = nullptr;
  std::unique_ptr<CBlock> ownBlock_;
  FileAddress descriptorAddress_;
  TableStru* descriptor_ = nullptr;
  std::vector<std::unique_ptr<CDBField>> fields_;
  std::unique_ptr<CDBNameIndex> fieldNames_;
  CDBField* primaryKeyField_ = nullptr;
  int32_t* indexWord_ = nullptr;
  std::vector<std::unique_ptr<CDBMacro>> macros_;
  std::unique_ptr<CDBNameIndex> macroNames_;
  std::unique_ptr<CDBTrigger> firstAfterAddTrigger_;
  std::unique_ptr<CDBTrigger> firstBeforeDeleteTrigger_;
  int32_t tableObjectID_ = 0;
  std::unique_ptr<CDBBitFlagManager> bitFlagManager_;
  int32_t bitFlagOffset_ = 0;
  CDBField* firstReferencingForeignKey_ = nullptr;
  bool sortAllRecordList_ = true;
  CDBTable* parentTable_ = nullptr;
  CDBTable* firstDerivativeTable_ = nullptr;
  CDBTable* nextDerivativeTable_ = nullptr;
  std::atomic<CDBTable*> rootTable_{nullptr};

  ObserverList<CAddRecordObserver> addObservers_;
  ObserverList<CDeleteRecordObserver> deleteObservers_;
  ObserverList<CUpdateRecordObserver> updateObservers_;

  CDBRelLocker recordPoolLock_;
  std::unique_ptr<IVORNRecordCache> recordCache_;
  std::unique_ptr<CRecordCacheBuffer> recordCacheBuffer_;
  CDBRecordSimple* freeList_ = nullptr;
  CDBRecord* propRecord_ = nullptr;
  std::unordered_map<int32_t, std::unordered_map<int32_t, int32_t>> mappingStatistics_;
  CReadWriteLocker statisticsLock_;
  std::vector<CDBCombIndex*> combIndexes_;  // owned, in chain order
  int64_t completedDeletes_ = 0;  // deletes of mode 2 or 3 that freed their record
};

// Error report lines with their context: the database, the table's name and
// index, for a cell also the field's name and index, and the record's place
// (kNoRecordPlace for a report about no one record). A table or field a
// stored step names may be gone (null): it is then shown by its index alone.
inline constexpr FileAddress kNoRecordPlace{kNoRecordAddress, kNoRecordAddress};
void LogTableError(const WChar* dbName, const CDBTable* table, int tableIndex, const FileAddress& at,
                   const WChar* text, int level);
void LogCellError(const WChar* dbName, const CDBTable* table, int tableIndex, const CDBField* field,
                  int fieldIndex, const FileAddress& at, const WChar* text, int level);
// The same for a table or a field at hand.
void LogTableError(const CDBTable& table, const FileAddress& at, const WChar* text, int level);
void LogCellError(const CDBField& field, const FileAddress& at, const WChar* text, int level);

}  // namespace qor
