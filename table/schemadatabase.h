// What tables, fields, records and record commands ask of their database.
//
// The database (core/, declared in vorn/vorndbmgr.h) implements it and hands
// itself to every table it builds, so this family builds and links below the
// database and reaches it only through these calls. Each member has the
// contract of the CDatabase member of the same name.
#pragma once

#include <cstdint>

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CBlock;
class CCommandFactory;
class CFileCommandLog;
class CFileAddressList;
class CFileManager;

namespace qor {

class CDatabase;
class CAutoCalculatorCallback;
class CDBField;
class CDBFieldCalculator;
class CDBRecord;
class CDBRelationship;
class CRefCoorDBObjectPool;
class CRefStringDBObjectPool;
class CDBTable;
class CDBQueryOptimizer;
class CTableSortTree;

class VORN_API CSchemaDatabase {
 public:
  // The database object itself, for the host and the layers above.
  virtual CDatabase* AsDatabase() = 0;

  // Storage a table is built over.
  virtual CFileManager* FileManager() const = 0;
  virtual CFileManager* TempFileManager() const = 0;
  virtual CBlock* Block() const = 0;
  virtual CBlock* TempBlock() const = 0;
  virtual CTableSortTree* TableSortTree() const = 0;
  virtual const WChar* DBName() const = 0;
  virtual bool IsRecAddrValid(const FileAddress& address) const = 0;
  // The shared text and coordinate-system pools of the main block; null
  // while no file is open.
  virtual CRefStringDBObjectPool* stringPool() const = 0;
  virtual CRefCoorDBObjectPool* coorPool() const = 0;

  virtual int TableCount() const = 0;
  virtual CDBTable* GetTable(int index) const = 0;

  // Edits, atoms and the command log.
  virtual void BeginEdit() = 0;
  virtual bool EndEdit(const WChar* caption1, const WChar* caption2) = 0;
  virtual void Rollback() = 0;
  virtual int EditDepth() const = 0;
  virtual bool BeginAtom() = 0;
  virtual bool EndAtom() = 0;
  virtual bool IsRefusing() const = 0;
  virtual void Refuse(const char16_t* why) = 0;
  virtual CDBEditErrorList& EditErrorList() = 0;
  virtual bool LogEnabled() const = 0;
  virtual void SetLogEnabled(bool enable) = 0;
  virtual CFileCommandLog* CommandLog() const = 0;
  virtual CCommandFactory* CommandFactory() const = 0;
  virtual void BeginPauseCmdLog() = 0;
  virtual void EndPauseCmdLog() = 0;
  virtual bool IsPausedCmdLog() const = 0;
  virtual bool IsPausedCmdLog(int commandType, CDBRecord* record, CDBField* field) const = 0;
  virtual bool IsUndoing() const = 0;
  virtual bool IsRedoing() const = 0;
  virtual void AddUndoCount(int delta) = 0;
  virtual void AddRedoCount(int delta) = 0;

  // Compilation and calculation.
  virtual CAutoCalculatorCallback* FirstAutoCalculatorCallback() const = 0;
  virtual void SetNeedCompile() = 0;
  virtual bool NeedCompileAll() const = 0;
  virtual void Calculate() = 0;
  virtual CDBRelationship* Relationship() const = 0;
  // Inside an edit, before a calculated cell is read.
  virtual void CalculateBeforeRead() {}
  // Raised around a setter's write, so reads during it start no calculation.
  virtual void AddPauseCalculateCount(int /*delta*/) {}
  // The cells of the listed records of a newly set calculator calculate.
  virtual void AfterSetCalculator(CDBFieldCalculator* /*calculator*/, CFileAddressList& /*records*/) {}
  // A cell given a compiled script of its own: a rebuild vertex while the
  // relation switch is on, calculated at once outside an edit.
  virtual void AddCellScriptVertex(const FileAddress& /*address*/, int /*tableIndex*/, int /*fieldIndex*/) {}

  // Record events and relationship hooks.
  virtual void BeforeAddRecord(CDBTable* table) = 0;
  virtual void AfterAddRecord(CDBTable* table, CDBRecord* record) = 0;
  virtual void BeforeDeleteRecord(CDBTable* table, CDBRecord* record) = 0;
  virtual void AfterDeleteRecord(CDBTable* table) = 0;
  virtual void BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record, bool skip) = 0;
  virtual void AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) = 0;
  virtual void UpdateRel_AfterAddRecord(CDBTable* table, CDBRecord* record) = 0;
  virtual void UpdateRel_BeforeDeleteRecord(CDBTable* table, CDBRecord* record) = 0;
  virtual void UpdateRel_BeforeUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) = 0;
  virtual void UpdateRel_AfterUpdateRecord(CDBTable* table, CDBField* field, CDBRecord* record) = 0;

  // Settings.
  virtual double GetDBEpsilon(dbESPSILON kind) const = 0;
  // The options byte (whether box indexes live in memory) and the highest
  // table ID handed out.
  virtual CDBOptions Options() const = 0;
  virtual int MaxTableID() const = 0;
  virtual int MultiThreadReadMode() const = 0;
  virtual bool KeepRecordDataWhenCalc() const = 0;
  virtual bool UseRecordCache() const = 0;
  virtual bool IsSupportRelShip() const = 0;
  virtual bool IsCareCompileScriptError() const = 0;
  virtual int CheckForeignKeyLevel() const = 0;
  virtual bool IsDuplicateCheck() const = 0;
  // The optimizer that plans and runs the tables' queries.
  virtual CDBQueryOptimizer* QueryOptimizer() = 0;
  virtual bool InMultiThreadCalc() const = 0;
  // Files a calculator's relation fields and rebuild infos in the database's
  // hashes and counts them on the fields they read; throws the wide
  // delayed-field text, with nothing filed, when one reads a
  // delayed-calculation field. Unregister takes them out again; without
  // counts it only unlinks them (for a calculator that goes while the
  // fields it read may be gone already).
  virtual void RegisterCalculator(CDBFieldCalculator* calculator) = 0;
  virtual void UnregisterCalculator(CDBFieldCalculator* calculator, bool counts) = 0;

 protected:
  ~CSchemaDatabase() = default;
};

// The relationship engine's calculation pause count, raised for a scope:
// while it is raised a read during the write starts no calculation.
class CalculationPause {
 public:
  explicit CalculationPause(CSchemaDatabase* db) : db_(db) {
    if (db_ != nullptr) db_->AddPauseCalculateCount(1);
  }
  ~CalculationPause() {
    if (db_ != nullptr) db_->AddPauseCalculateCount(-1);
  }
  CalculationPause(const CalculationPause&) = delete;
  CalculationPause& operator=(const CalculationPause&) = delete;

 private:
  CSchemaDatabase* db_;
};

}  // namespace qor
