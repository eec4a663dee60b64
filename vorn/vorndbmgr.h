// The database manager classes a host works with.
//
// CDatabase is one database: a paged database file with its protection file
// and, optionally, a temporary calculation file with its own protection file.
// The object owns its file managers, blocks, command log, checker and debug
// logger (through unique_ptr members; the accessors lend raw pointers);
// observers, callbacks and an attached repairer stay the host's.
//
// Thread use: one thread owns the object and opens, edits and closes it. The
// edit depth and the pause/undo/redo counters are interlocked so that
// calculation workers may read them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/pagestor/filemanager.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/fileaddress.h"
#include "table/schemadatabase.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"
#include "vorn/vornobserver.h"

class CBlock;
class CFileCommandLog;
class CCommandFactory;
class CDBNameIndex;

namespace qor {

class CDBChecker;
// Deletes the database's checker through the maintenance part that made it.
struct CDBCheckerDelete {
  void operator()(CDBChecker* checker) const;
};
class CDBRepairer;
class CDBDebugLogger;
class CRefCoorDBObjectPool;
class CRefStringDBObjectPool;
class CDBTable;
class CDBTrigger;
class CFilterManager;
class CCompilerInclude;
class CDBRelationship;
class CDBRelViewRebuildInfoHash;
class CDBRelFieldHash;
class CRelationshipEngine;
class CDBFieldCalculator;
class CTableSortTree;
class CDBQueryOptimizer;
class CDBField;
class CDBFieldCalculator;
struct TableStru;

// A calculator factory: the calculator of a field (with the script ID, -1
// for field-wide), owned by the caller.
using CalculatorCreateFunc = CDBFieldCalculator* (*)(CDBField* field, int64_t id);

// Open error codes (GetOpenDBErrorCode); any other non-zero value is the
// paged-file manager's own code.
inline constexpr int kOpenErrTempMissing = -988;   // named temporary file missing; the open goes on
inline constexpr int kOpenErrOpenFailed = -995;
inline constexpr int kOpenErrUpgradeFailed = -997;
inline constexpr int kOpenErrReopenFailed = -998;
inline constexpr int kOpenErrWrongVersion = -999;

class VORN_API CDatabase final : public CSchemaDatabase {
 public:
  // A database over a page cache of its own (cachePages x 256 pages).
  explicit CDatabase(int cachePages = 256, bool supportRelShip = true, bool useRecordCache = false);
  // A database over a cache shared with other databases; the cache outlives it.
  CDatabase(CCacheManager* cacheManager, bool supportRelShip, bool useRecordCache);
  ~CDatabase();
  CDatabase(const CDatabase&) = delete;
  CDatabase& operator=(const CDatabase&) = delete;
  CDatabase* AsDatabase() override { return this; }

  // ---- life cycle ---------------------------------------------------------

  // Creates the file pair (replacing existing files) with a fresh page 0 and,
  // when a temporary path is given, a new empty temporary file.
  bool New(const WChar* path, const WChar* protectionPath, const WChar* tempPath,
           const WChar* tempProtectionPath, int pageCount);
  // Creates only the paged file pair, as the target of an upgrade reader.
  bool NewForUpgrade(const WChar* path, const WChar* protectionPath, int pageCount);
  // Opens an existing database; GetOpenDBErrorCode tells why it failed.
  // reservedFlag is not read. useMainOnTempMismatch: a temporary file that
  // is not usable is replaced by the main file instead of being rebuilt.
  bool Open(const WChar* path, const WChar* protectionPath, EnFileMode mode, bool openFlag,
            bool regenerateGuid, const WChar* tempPath, bool reservedFlag,
            bool useMainOnTempMismatch, const WChar* tempProtectionPath);
  int GetOpenDBErrorCode() const { return openErrorCode_; }
  // Releases everything opening or creating made; nothing when not open.
  void Close();
  bool Flush();
  bool IsOpen() const;
  // -1 no file open; 0 the paged file reports its data complete; 1 otherwise.
  int GetOpenDBCompleteFlag() const;

  // ---- edits --------------------------------------------------------------

  // Edits nest; the outermost pair opens and ends the file atoms and the
  // command group. EndEdit is false when the edit failed (errors recorded,
  // command data the group spilled could not be written to the assist file,
  // its undo step could not be stored, or its commit failed: the edit is
  // rolled back and leaves no undo step) or the levels did not match. The
  // captions name the undo and the redo of the group.
  void BeginEdit() override;
  bool EndEdit(const WChar* caption1, const WChar* caption2) override;
  // Inside an edit with the log on: undoes and empties the current group.
  void Rollback() override;
  // A rollback point in the current group; 0 outside an edit or with the log off.
  int SetRollbackFlag();
  void RollbackTo(int index);
  void Calculate() override;
  // Inside an edit, before a calculated cell is read: pending changes are
  // calculated unless a setter or record operation paused it.
  void CalculateBeforeRead() override;
  void AddPauseCalculateCount(int delta) override;

  // ---- calculation driving -------------------------------------------------

  // Every calculated cell in one calculation, or the same in batches of
  // 100000 cells table by table (tables without foreign keys first). Both
  // switch the command log off while they run, so a full compile leaves an
  // empty undo history.
  void CalculateAll();
  void CalculateSeparate();
  // Every calculated cell of one field, in one calculation.
  void RecalcAllData(CDBField* field);
  // One cell, in an edit of its own; a cell without calculator does nothing.
  void Recalculate(CDBField* field, CDBRecord* record);
  // The listed records' cells of a newly set calculator.
  void AfterSetCalculator(CDBFieldCalculator* calculator, CFileAddressList& records) override;
  void AddCellScriptVertex(const FileAddress& address, int tableIndex, int fieldIndex) override;
  bool IfSourceNode(CDBFieldCalculator* calculator);
  void AddIntoGraph(const FileAddress& address, int tableIndex, int fieldIndex,
                    CDBFieldCalculator* calculator, CDBRelationship* engine, int& count);
  // The cells whose relation filters read the changed field, and the cells
  // that read the changed cell through relation fields.
  void AddRebuildRelGraphVertexes(CDBField* field, CDBRecord* record);
  void AddChangeVertexes(CDBField* field, CDBRecord* record);
  // The engine as the core sees it; null without relationship support.
  CRelationshipEngine* RelationshipEngine() const { return engine_; }

  // The relationship engine is in the middle of a calculation.
  bool RelIsCalculating() const;
  bool CompileAll(CCompilerErrorList* errors, bool all);
  void SetNeedCompile() override;
  bool NeedCompileAll() const override;
  int EditDepth() const override;
  // File atoms on the main file, then on a separate temporary file; EndAtom
  // ends them in reverse order. Both answer false when a file refuses or a
  // commit failed (LastFileError names the file's code); a failed commit
  // keeps its changes in memory for the next commit.
  bool BeginAtom() override;
  bool EndAtom() override;
  int LastFileError() const { return lastFileError_; }
  // After a failed commit that could not be undone in memory (or a fault a
  // file cannot roll back) the database refuses every edit and schema change
  // with a logged error until it is closed and opened again; the reopened
  // file holds exactly the changes that answered true.
  bool IsRefusing() const override;
  // Enters the refusing state with a logged reason: for a change whose
  // commit failed and that cannot be taken back in memory.
  void Refuse(const char16_t* why) override;

  void BeginPauseObserver();
  void EndPauseObserver();
  bool IsPausedObserver() const;
  void BeginPauseCmdLog() override;
  void EndPauseCmdLog() override;
  bool IsPausedCmdLog() const override;
  bool IsUndoing() const override;
  bool IsRedoing() const override;
  // Raised by a command around its own replay (interlocked), so that the
  // database and the record layers know an undo or a redo runs.
  void AddUndoCount(int delta) override;
  void AddRedoCount(int delta) override;

  // ---- record events and callbacks ----------------------------------------
  //
  // Observers and callbacks stay the host's; the database owns only the list
  // nodes. Registration is not locked: the host registers and unregisters
  // outside edits and calculations. Lists are emptied when a database is
  // opened or created and freed when it closes.

  // Newest first; the same observer registered twice is called twice.
  void RegisterAddRecordObserver(CAddRecordObserver* observer);
  void RegisterDeleteRecordObserver(CDeleteRecordObserver* observer);
  void RegisterUpdateRecordObserver(CUpdateRecordObserver* observer);
  // Removes the newest registration of the observer; nothing when none.
  void UnregisterAddRecordObserver(CAddRecordObserver* observer);
  void UnregisterDeleteRecordObserver(CDeleteRecordObserver* observer);
  void UnregisterUpdateRecordObserver(CUpdateRecordObserver* observer);
  const ObserverList<CAddRecordObserver>& AddRecordObservers() const { return addObservers_; }
  const ObserverList<CDeleteRecordObserver>& DeleteRecordObservers() const { return deleteObservers_; }
  const ObserverList<CUpdateRecordObserver>& UpdateRecordObservers() const { return updateObservers_; }

  // Chains through the callbacks' next, newest first. Registering a
  // callback that is already in the chain leaves the chain as it is.
  void RegisterCommandLogCallback(CCommandLogCallback* callback);
  void UnregisterCommandLogCallback(CCommandLogCallback* callback);
  CCommandLogCallback* FirstCommandLogCallback() const { return firstCmdLogCallback_; }
  void RegisterAutoCalculatorCallback(CAutoCalculatorCallback* callback);
  void UnregisterAutoCalculatorCallback(CAutoCalculatorCallback* callback);
  CAutoCalculatorCallback* FirstAutoCalculatorCallback() const override { return firstAutoCalcCallback_; }
  // At most one; registering replaces it, unregistering clears it whatever
  // the argument.
  void RegisterNeedAddRebuildVertexCallback(CAddRebuildVertexCallback* callback);
  void UnregisterNeedAddRebuildVertexCallback(CAddRebuildVertexCallback* callback);
  CAddRebuildVertexCallback* RebuildVertexCallback() const { return rebuildVertexCallback_; }

  // Record events, raised inside the caller's edit. Each walks from the
  // table (update events: from the record's own table) up to the root,
  // running that event's triggers on the way, then calls the gathered
  // observers in the order field, table, parent's field, parent table, ...,
  // database. Nothing runs while observers are paused; BeforeUpdateRecord
  // also does nothing when skip is true. Exceptions from triggers and
  // observers pass through.
  void BeforeAddRecord(CDBTable* table) override;
  void AfterAddRecord(CDBTable* table, CDBRecord* record) override;
  void BeforeDeleteRecord(CDBTable* table, CDBRecord* record) override;
  void AfterDeleteRecord(CDBTable* table) override;
  void BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record, bool skip) override;
  void AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) override;

  // Relationship hooks: tell the relationship engine which cells a record
  // change touches. Governed by SetNeedUpdateRelation and idle while the
  // database needs compilation; the update and delete hooks ignore a record
  // that was never added. The delete hook releases the record's per-cell
  // script items whatever the switch says, and throws "cant delete record
  // in calc" (narrow text) while the engine is calculating.
  void UpdateRel_BeforeAddRecord(CDBTable* table);
  void UpdateRel_AfterAddRecord(CDBTable* table, CDBRecord* record) override;
  void UpdateRel_BeforeDeleteRecord(CDBTable* table, CDBRecord* record) override;
  void UpdateRel_AfterDeleteRecord(CDBTable* table, const FileAddress& address);
  void UpdateRel_BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) override;
  void UpdateRel_AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) override;

  // True while command recording is paused, else when a command-log
  // callback, asked newest first, refuses the change. commandType: 2 added
  // record, 3 changed cell, 4 deleted record (field null for 2 and 4).
  bool IsPausedCmdLog(int commandType, CDBRecord* record, CDBField* field) const override;

  // ---- undo, redo and the command-log switch ------------------------------

  void Undo();
  void Redo();
  bool LogEnabled() const override { return logEnabled_; }
  // Every real switch empties the log.
  void SetLogEnabled(bool enable) override;
  // Empties an active log and leaves recording on.
  void ClearCommandLog();
  // Discards the in-file command log the root structure names.
  static void ClearCommandLog(CFileManager* manager, DatabaseStru* root);

  // ---- temporary file, upgrade, repair -----------------------------------

  TempFileStatus CheckTempFile(const WChar* path, const WChar* tempPath,
                               const WChar* tempProtectionPath, int* code);
  bool CreateAndCalcTempFile(const WChar* tempPath, const WChar* tempProtectionPath,
                             bool scriptsFailed, TempFileStatus status,
                             TempFileStrategyWhenError strategy, EnFileMode mode,
                             bool openFlag, bool regenerateGuid);
  TempFileStrategyWhenError GetTempFileStrategy(bool unused, bool useMainFile) const;
  // One new time stamp into both files when the temporary file is separate.
  void syncWriteTime();
  // Widens the descriptors of a fifth- or sixth-format file in place (inside
  // the caller's atom) and raises its version; false for a file newer or
  // larger than the current format, or one it cannot widen soundly.
  bool UpdateSchema();
  bool UpgradeSchema(bool& needsReopen, const WChar* path, const WChar* protectionPath,
                     const WChar* tempPath, const WChar* tempProtectionPath,
                     TempFileStatus status);
  // A new text (free with delete[]): the main file's path + ".vornlog".
  WChar* InitLogFileManager();
  bool IsReadOnly() const;
  // Checks the item addresses that variable-length cells hold: a record
  // address out of the file stops the check (false); a cell naming a page
  // out of its file is emptied and logged (false); true when all is sound.
  bool CheckVarCellAddr();
  // Attaches a repairer (null detaches); the previous one is deleted. The
  // attached one is the host's and is not deleted by the destructor.
  void SetRepair(CDBRepairer* repairer);
  CDBRepairer* GetRepairer() const { return repairer_; }
  void SetCareCompileScriptError(bool care) { careCompileError_ = care; }
  bool IsCareCompileScriptError() const override { return careCompileError_; }
  // The process-wide registry of calculator factories, by name: a field's
  // calculator script equal to a registered name uses the factory.
  // Registering refuses a null name or factory and a name in use.
  bool RegisterCalculatorCreateFunc(const WChar* name, CalculatorCreateFunc factory);
  CalculatorCreateFunc FindCalculatorCreateFunc(const WChar* name) const;
  CalculatorCreateFunc UnRegisterCalculatorCreateFunc(const WChar* name);

  // ---- tables -------------------------------------------------------------
  //
  // Tables live in an array in the order of their stored chain; a table's
  // index is its position there. Names are compared as stored: cut at 127
  // characters. Adding, renaming and deleting run in file atoms of their own
  // and are not recorded as commands.

  // The host's function that makes a table of a name; returns its index.
  using TableCreateFunction = int (*)(CDatabase* database, const WChar* name);

  // 15 null name, 16 empty name, 1 name already used, 0 allowed.
  int CanAddTable(const WChar* name) const;
  // The new table's index; -1 when the name is refused, the parent is a
  // property table or of another type, the file refuses the descriptor, or
  // a record-number field is asked for (not available yet). A property
  // table gets its one record at once.
  int AddTable(const WChar* name, TableType type, CDBTable* parent = nullptr,
               bool addRecordNumberField = false);
  // The create function's result; -1 without one.
  int NewTable(const WChar* name, TableCreateFunction create);
  // The index of the table of that name, else as NewTable.
  int FindOrNewTable(const WChar* name, TableCreateFunction create);
  // Index or -1, silently.
  int FindTable(const WChar* name) const;
  // The table, or null after logging.
  CDBTable* GetTable(const WChar* name) const;
  CDBTable* GetTable(int index) const override;
  // 17 index out of range, 10 the table has derived tables, else 0.
  int CanDeleteTable(int index) const;
  // Removes the table and its descriptors; false (nothing changed) when
  // CanDeleteTable refuses. Later tables move down by one index.
  bool DeleteTable(int index);
  // 0 when no table, or this very table, has the name; else 1.
  int CanSetName(int index, const WChar* name) const;
  // Trusts its caller's CanSetName; an index out of range or a null name
  // does nothing. An empty name is ignored too, a guard of this library's
  // own: the table could never be found by name again.
  void SetName(int index, const WChar* name);

  // ---- filter managers ------------------------------------------------------
  //
  // Filter managers live in an array in the order of their stored chain,
  // each knowing its index; names are compared as stored (127 characters).
  // They are loaded from the file on first use after an open and freed on
  // close. Adding, renaming, resizing and deleting run in file atoms of their
  // own and are not recorded as commands.

  // 15 null name, 16 empty name, 1 name used, 0 allowed.
  int CanAddFilterManager(const WChar* name);
  // The new filter manager's index; -1 when the name is refused, the size
  // lies outside 0..16 MiB, the file is read-only or refuses the descriptor.
  int AddFilterManager(const WChar* name, int itemSize);
  int FindFilterManager(const WChar* name) const;
  // Null when there are none or the index lies outside the list.
  CFilterManager* GetFilterManager(int index) const;
  // 1 name used, 0 free.
  int CanSetFilterManagerName(const WChar* name) const;
  // Does nothing for an index out of range, a null or empty name, or a
  // name another filter manager has.
  void SetFilterManagerName(int index, const WChar* name);
  // A new size drops every item of the filter manager; the same size keeps them.
  void SetFilterManagerFilterSize(int index, int itemSize);
  // Removes the filter manager with its items, IDs and descriptor; later
  // ones move down by one index. Marks the database as needing compilation.
  void DeleteFilterManager(int index);

  // ---- compiler include units ---------------------------------------------
  //
  // Named script texts compiled on their own (start symbol 113), whose
  // declarations the database's other scripts use; "vornsys" declares the
  // built-in functions. Names are compared exactly, unit by unit. Changes
  // run in file atoms of their own, open no edit and record no command;
  // refusals and compile errors go only into the caller's list.

  // 11 a name of more than 127 characters, 1 a name in use, 0 allowed
  // (15 for a null name).
  int CanAddCompilerInclude(const WChar* name) const;
  // Compiles the text and stores the unit first in the list. With
  // reportErrors a text that does not compile is refused with its error;
  // without, it is stored uncompiled. False when refused or not stored.
  bool AddCompilerInclude(const WChar* name, const WChar* code, CCompilerErrorList& errors,
                          bool reportErrors);
  // Removes the unit with its text; an unknown name changes nothing.
  bool DeleteCompilerInclude(const WChar* name);
  CCompilerInclude* FindCompilerInclude(const WChar* name) const;
  // Compiles the new text and keeps it with the result; with reportErrors a
  // text that does not compile leaves the unit as it was.
  bool SetCompileIncludeCode(const WChar* name, const WChar* code, CCompilerErrorList& errors,
                             bool reportErrors);
  // The caller checks that the new name is free (CanAddCompilerInclude).
  bool SetCompileIncludeName(const WChar* name, const WChar* newName);
  CCompilerInclude* FirstCompilerInclude() const { return firstInclude_; }

  // ---- small services -----------------------------------------------------

  const WChar* DBName() const override { return dbName_; }
  const FileGuid* GetGuid() const { return &guid_; }
  uint64_t GetTimeStamp() const { return timeStamp_; }
  void SetDBEpsilon(dbESPSILON kind, double value);
  double GetDBEpsilon(dbESPSILON kind) const override;
  bool EnterMultiThreadReadMode(bool skipCalculation);
  void ExitMultiThreadReadMode();
  int MultiThreadReadMode() const override { return multiThreadReadMode_; }
  bool SetMultiThreadCalc(bool on);
  bool InMultiThreadCalc() const override { return multiThreadCalc_; }
  bool KeepRecordDataWhenCalc() const override { return keepRecordData_; }
  void SetKeepRecordDataWhenCalc(bool keep) { keepRecordData_ = keep; }
  // Every table's record cache gives back the bytes of the records nobody
  // maps (those kept while the database keeps record data).
  void FreeRecordCacheData();
  // Whether a relation view's record set depends on the field: it has an
  // entry in the rebuild-information hash.
  bool NeedDelaySetValue(const CDBField* field) const;
  bool UseRecordCache() const override { return useRecordCache_; }
  bool IsSupportRelShip() const override { return supportRelShip_; }
  void SetCheckForeignKey(int level) { foreignKeyCheckLevel_ = level; }
  int CheckForeignKeyLevel() const override { return foreignKeyCheckLevel_; }
  void SetNeedUpdateRelation(bool need) { needUpdateRelation_ = need; }
  bool GetNeedUpdateRelation() const { return needUpdateRelation_; }
  bool IsDuplicateCheck() const override { return duplicateCheck_; }
  // Queries of the tables: the optimizer the host registered (the host
  // keeps it; null drops it), else the process-wide default.
  void RegisterQueryOptimizer(CDBQueryOptimizer* optimizer) { queryOptimizer_ = optimizer; }
  CDBQueryOptimizer* QueryOptimizer() override;
  // The host's own set of configuration items; the library never reads it.
  void SetCfgValue(EnCfgItemID item, uint64_t value);
  uint64_t GetCfgValue(EnCfgItemID item) const;
  float GetExternalMemorySize() const;
  bool DatabaseCheck(EnCheckLevel level, bool flag);
  CDBChecker* GetChecker() const { return checker_.get(); }
  bool IsRecAddrValid(const FileAddress& address) const override;
  CRefStringDBObjectPool* stringPool() const override { return stringPool_.get(); }
  CRefCoorDBObjectPool* coorPool() const override { return coorPool_.get(); }
  bool IsRecPageValid(int page) const;
  bool IsTransactionComplete() const;
  void ClearMemory(bool flag);
  void SetFlushControlStatus(FlushControlStatus status);
  void SetCheckAtomCountWhenFlush(bool on);
  // Closes the file handles without writing; the command log is deleted.
  void CloseFileHandle();
  void CheckAllStreamFields();

  // Command data cache: a growable scratch buffer for command data.
  void GrowCmdDataCache(int need);
  void FreeCmdDataCache();
  void DecreaseCmdDataCache();
  char* CmdDataCache() const { return cmdDataCache_.get(); }
  int CmdDataCacheSize() const { return cmdDataCacheSize_; }

  CDBOptions Options() const override { return options_; }

  // ---- accessors ----------------------------------------------------------

  CFileManager* FileManager() const override { return fileManager_.get(); }
  CFileManager* TempFileManager() const override { return tempFileManager_; }
  CBlock* Block() const override { return block_.get(); }
  CBlock* TempBlock() const override { return tempBlock_; }
  // The root structure in page 0; null while no file is open.
  DatabaseStru* GetDatabaseStru() const { return root_; }
  // The version text in page 0; null while no file is open.
  const char* VersionText() const { return versionText_; }
  CDBRelationship* Relationship() const override { return relationship_; }
  // Made when a database with relationship support opens or is created.
  CDBRelViewRebuildInfoHash* RelFilterRebuildInfoHash() const { return rebuildInfoHash_.get(); }
  CDBRelFieldHash* RelFieldHash() const { return relFieldHash_.get(); }
  // Null for a database opened read-only.
  CFileCommandLog* CommandLog() const override { return commandLog_.get(); }
  CCommandFactory* CommandFactory() const override;
  CTableSortTree* TableSortTree() const override { return tableSortTree_.get(); }
  CDBDebugLogger* DebugLogger() const { return debugLogger_.get(); }
  CDBEditErrorList& EditErrorList() override { return editErrors_; }
  const CDBEditErrorList& EditErrorList() const { return editErrors_; }
  int TableCount() const override { return static_cast<int>(tables_.size()); }
  int FilterManagerCount() const;
  int MaxTableID() const override { return root_ != nullptr ? root_->maxTableID : -1; }
  // Address of the stored relationship-graph root slot in page 0.
  FileAddress GetRelGraphRootAddr() const;

 private:
  void Construct(bool supportRelShip, bool useRecordCache);
  void InitDatabase(bool& scriptsFailed);
  void InitWriteThroughFlag();
  void ExtractDatabaseName(const WChar* path);
  void MakeGuidText();
  void MapRootPage();
  void WriteNewRootPage(char* image, int blockRootPage);
  bool FailOpen(const char16_t* message, int code);
  void CreateCommandLog();
  void CloseCommandLogHistory(bool active);
  void DeleteCommandLog();
  void UseMainAsTemp();
  bool MakeNewTempFile(const WChar* tempPath, const WChar* tempProtectionPath);
  bool OpenTempFile(const WChar* tempPath, const WChar* tempProtectionPath, EnFileMode mode,
                    bool openFlag, bool regenerateGuid);
  void RecalculateTempValues();
  void CloseTempFile();
  // The opened or new temporary file becomes the separate temporary one.
  void AdoptTempFile(std::unique_ptr<CFileManager> fileManager, int blockRootPage);
  bool HasSeparateTemp() const;
  void AbortOutermostEdit(bool groupUndone);
  // The outermost EndEdit's commit failed: the edit is undone in an atom of
  // its own and its stored step dropped; the database refuses when that
  // cannot be done.
  void UndoFailedCommit(bool stepStored);
  // Logs a failed commit (or a refusal) and records it in the edit error list.
  void ReportFileError(const char16_t* what);
  bool ReplayInsideEdit(bool undo);
  void ReplayEdit(bool undo);
  void RecalculateAfterRollback();
  // The same after a failed edit's rollback; never throws.
  void RecalculateAfterFailedEdit();
  int FindTable(const FileAddress& address) const;

  // Where the later layers plug in: scripts, tables, the relationship engine.
  bool CompileAllScripts(CCompilerErrorList* errors);
  bool CompileAllScripts(CDBTable* table, CCompilerErrorList* errors);
  bool CompilerTrigger(CDBTrigger* first, CDBTable* table, CCompilerErrorList* errors);
  bool BuildFieldCalculator(CDBField* field, bool recalculate, CCompilerErrorList* errors);
  void RegisterCalculator(CDBFieldCalculator* calculator) override;
  void UnregisterCalculator(CDBFieldCalculator* calculator, bool counts) override;
  // Adds delta to the rebuild-flag, calc-input and dynamic counts of the
  // fields a calculator touches.
  void UpdateFieldRelFlags(CDBFieldCalculator* calculator, int delta);
  bool BuildFieldResolver(CDBField* field);
  void CompileExpression(CDBField* field, bool nullExpr);
  void MakeRelationship();
  void DeleteRelationship();
  void RelCalculate(bool stopOnError);
  void ReleaseSchemaObjects();
  void LoadSchemaObjects();
  // Loads the stored units (dropping those of the older form), renews
  // "vornsys" when its version is not the current one, and compiles them;
  // false when "vornsys" or a unit with an error other than a missing
  // library does not compile.
  bool BuildCompilerIncludes();
  // Adds "vornsys" from the library's resource; nothing when it is missing.
  void AddSysCompilerInclude();
  void FreeCompilerIncludes();
  // Compiled units link every other unit's compiled information, so none
  // may outlive a unit's replaced or deleted one: all are dropped and
  // compile again when a script next needs them.
  void DropCompiledIncludes();
  // Frees a unit's stored descriptor and text and unlinks it from the chain.
  bool RemoveStoredInclude(CCompilerInclude* unit, CCompilerInclude* previous);
  // The pools over the main block, read from their stored chains.
  void LoadPools();
  void ReleasePools();
  // Relinks parents, foreign keys, shared record blocks and the derivation tree.
  void BuildTableRelationships();
  // Frees the stored macros of a descriptor with their texts.
  void ClearMacros(TableStru* table);
  static int PrimaryKeyRefusesNormal(CDBTable* table, bool selfAllowed);
  // Frees the stored triggers of a chain with their texts.
  void ClearTriggers(FileAddress first);
  // Rewrites the index word of every table from position `from` on.
  void RenumberTables(int from);
  void LogBadTableIndex(int index) const;
  // Gives every table the temporary block chosen by the temporary file step.
  void ShareTempBlockWithTables();
  // The tables as plain pointers, for the relinking and sorting helpers.
  std::vector<CDBTable*> TableList() const;

  bool useRecordCache_ = false;
  bool multiThreadCalc_ = false;
  bool keepRecordData_ = false;
  // Members are destroyed in reverse order: tables before the blocks, the
  // blocks before the file managers. Close releases them explicitly in that
  // order while the files are still open.
  std::unique_ptr<CDBChecker, CDBCheckerDelete> checker_;
  CDBRepairer* repairer_ = nullptr;
  std::unique_ptr<CFileManager> fileManager_;
  // The temporary file manager and block are observers: they point at the
  // owned separate ones below, or at the main ones when there is no separate
  // temporary file (HasSeparateTemp tells which), or are null before the
  // temporary-file step.
  CFileManager* tempFileManager_ = nullptr;
  std::unique_ptr<CFileManager> separateTempFileManager_;
  std::unique_ptr<CBlock> block_;
  CBlock* tempBlock_ = nullptr;
  std::unique_ptr<CBlock> separateTempBlock_;
  const char* versionText_ = nullptr;
  DatabaseStru* root_ = nullptr;
  std::vector<std::unique_ptr<CDBTable>> tables_;
  std::unique_ptr<CRefStringDBObjectPool> stringPool_;
  std::unique_ptr<CRefCoorDBObjectPool> coorPool_;
  std::unique_ptr<CDBNameIndex> tableNameIndex_;
  // Owned list of include units, linked through their next.
  CCompilerInclude* firstInclude_ = nullptr;
  bool logEnabled_ = false;
  std::unique_ptr<CFileCommandLog> commandLog_;
  // Owns its filter managers: clear() deletes them and asks for a new load.
  class FilterManagerList {
   public:
    // Out of line, where the filter manager class is complete.
    FilterManagerList();
    ~FilterManagerList();
    FilterManagerList(const FilterManagerList&) = delete;
    FilterManagerList& operator=(const FilterManagerList&) = delete;
    void clear();
    size_t size() const { return items.size(); }
    bool empty() const { return items.empty(); }
    CFilterManager* operator[](size_t i) const { return items[i].get(); }
    std::vector<std::unique_ptr<CFilterManager>> items;
    bool loaded = false;
  };
  // Loads the stored filter managers when this open has not yet; false
  // while no file is open.
  bool EnsureFilterManagers() const;
  void LoadFilterManagers() const;
  mutable FilterManagerList filterManagers_;
  mutable std::unique_ptr<CDBNameIndex> filterNameIndex_;
  int32_t editDepth_ = 0;
  bool refusing_ = false;
  // The outermost EndEdit of the last edit could not commit it.
  bool commitFailed_ = false;
  int32_t lastFileError_ = 0;
  // Made by the installed engine factory with relationship support; the
  // engine is owned, relationship_ is the same object.
  CRelationshipEngine* engine_ = nullptr;
  CDBRelationship* relationship_ = nullptr;
  std::unique_ptr<CDBRelFieldHash> relFieldHash_;
  std::unique_ptr<CDBRelViewRebuildInfoHash> rebuildInfoHash_;
  bool supportRelShip_ = true;
  int32_t observerPause_ = 0;
  int32_t cmdLogPause_ = 0;
  int32_t undoCount_ = 0;
  int32_t redoCount_ = 0;
  CDBEditErrorList editErrors_;
  bool careCompileError_ = true;
  struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> cmdDataCache_;
  int32_t cmdDataCacheSize_ = 0;
  FileGuid guid_{};
  uint64_t timeStamp_ = static_cast<uint64_t>(-1);
  WChar dbName_[64] = {};
  CDBOptions options_;
  std::unique_ptr<CTableSortTree> tableSortTree_;
  std::unique_ptr<CDBDebugLogger> debugLogger_;
  double epsilon_[kDBEpsilonKinds] = {};
  int32_t openErrorCode_ = 0;
  int32_t multiThreadReadMode_ = 0;
  CLocalCfgParamManager localCfg_;
  int foreignKeyCheckLevel_ = 0;
  bool needUpdateRelation_ = true;
  bool throwException_ = true;
  bool duplicateCheck_ = true;
  CDBQueryOptimizer* queryOptimizer_ = nullptr;  // not owned
  // A copy of an older version text while the file is closed for an upgrade.
  char upgradeVersion_[kDBVersionTextSize] = {};

  // ---- record events and callbacks ----------------------------------------
  // Empties the observer lists and callback chains (open, create, close).
  void ResetRecordEventState();
  // Runs the engine's calculation outside an edit when it is not running.
  void CalculateOutsideEdit();
  ObserverList<CAddRecordObserver> addObservers_;
  ObserverList<CDeleteRecordObserver> deleteObservers_;
  ObserverList<CUpdateRecordObserver> updateObservers_;
  CCommandLogCallback* firstCmdLogCallback_ = nullptr;
  CAutoCalculatorCallback* firstAutoCalcCallback_ = nullptr;
  CAddRebuildVertexCallback* rebuildVertexCallback_ = nullptr;
};

}  // namespace qor
