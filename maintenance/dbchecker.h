// The database checker: validates a database file layer by layer (file
// layout, stored structures, index trees, records) and writes each finding
// as one line of the check report. The host reaches the database's own
// checker through CDatabase::GetChecker and runs it with DatabaseCheck; the
// repairer runs the file and structure layers itself on a file manager it
// opened for inspection and reads the findings collected in repair mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "maintenance/indexcheck.h"
#include "platform/utilon/fileaddresslist.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

class CFileManager;
class CBlock;
class CBPTree;

namespace qor {

class CDatabase;
class CDBRecord;
class CDBRepairer;
struct TableStru;
struct FieldStru;

// Bits the checker collects in repair mode; the repairer dispatches on them.
enum CheckRepairFlags : uint32_t {
  CHECKREPAIR_VERSION = 0x1,               // page-0 version text (check-all only)
  CHECKREPAIR_SYSINCLUDEVERSION = 0x2,     // built-in include version (check-all only)
  CHECKREPAIR_SEGTABLECOUNT = 0x4,         // segment-table page count not 256
  CHECKREPAIR_FILESIZE = 0x8,              // size not (FileCount + 1) pages; realFileSize kept
  CHECKREPAIR_MACRO = 0x20,                // errorMacroTables
  CHECKREPAIR_SCHEMASCRIPT = 0x40,         // errorSchemaScripts
  CHECKREPAIR_BEFOREDELETETRIGGER = 0x80,  // errorBeforeDeleteTriggerTables
  CHECKREPAIR_AFTERADDTRIGGER = 0x100,     // errorAfterAddTriggerTables
  CHECKREPAIR_BEFOREUPDATETRIGGER = 0x200, // errorBeforeUpdateTriggers
  CHECKREPAIR_AFTERUPDATETRIGGER = 0x400,  // errorAfterUpdateTriggers
  CHECKREPAIR_FIRSTSCRIPTADDR = 0x800,     // errorFirstScriptAddrs not empty
  CHECKREPAIR_DEFAULTEXPRSCRIPT = 0x1000,  // errorDefaultExprScriptAddrs not empty
  CHECKREPAIR_NULLEXPRSCRIPTSET = 0x2000,  // errorNullExprScriptSets
};

// Hash and order of record addresses in the finding maps.
struct FileAddress_hash_compare {
  size_t operator()(const FileAddress& a) const {
    return static_cast<size_t>(static_cast<int64_t>(a.page) * 4000 + a.offset);
  }
  bool operator()(const FileAddress& a, const FileAddress& b) const { return a < b; }
};
using CheckAddressMap = std::unordered_map<FileAddress, uint32_t, FileAddress_hash_compare>;

// The repair lists' entries.
struct tag_ErrTableSchemaScriptInfo {
  FileAddress table;  // the table's TableStru
  int32_t tableID = 0;
  bool flag = false;
};

struct ErrFieldSchemaScriptInfo {
  int32_t tableID = 0;
  WChar fieldName[128] = {};
  bool flag = false;
  int32_t kind = 0;  // 0 default expression, 1 null expression, 2 calculator script, 3 description
  FileAddress field;
};

struct ErrFieldTriggerInfo {
  int32_t tableID = 0;
  WChar fieldName[128] = {};
  bool flag = false;
  FileAddress table;
  FileAddress field;
};

struct ErrFieldFirstScriptAddrInfo {
  FileAddress item;  // the field's first script item, or the item whose text failed
  FileAddress table;
  FileAddress field;
};

struct ErrNullExprFieldScriptSetInfo {
  FileAddress field;
};

class VORN_API CDBChecker {
  friend class CDBRepairer;

 public:
  CDBChecker();
  CDBChecker(const CDBChecker&) = default;
  CDBChecker& operator=(const CDBChecker&) = default;

  // The whole check; `flag` is not used. A null database yields true and
  // writes nothing.
  virtual bool Check(CDatabase* database, EnCheckLevel level, bool flag);

  void SetCheckAll() { checkAll = true; }
  void SetUseExistErrorLogFile() { useExistErrorLogFile = true; }
  void SetRepairMode() { repairMode = true; }
  void SetCheckLevel(EnCheckLevel level) { checkLevel = level; }
  void SetWriteLogFlag(bool on);

  // Whether the file at `path` carries the current version text; `version`
  // receives the text found (untouched when the file cannot be opened).
  bool IsDatabaseVersionMatch(const WChar* path, std::string& version);
  bool CheckSegPageTable(CFileManager* fileManager);
  // One B+ tree's structure; defined with the index checks.
  bool CheckBPTree(CBlock* block, CBPTree* tree, EnCheckLevel level);

  // Read access to the switches and findings (hosts, tests, the repairer).
  EnCheckLevel GetCheckLevel() const { return checkLevel; }
  bool IsCheckAll() const { return checkAll; }
  bool IsRepairMode() const { return repairMode; }
  uint32_t GetRepairFlags() const { return repairFlags; }

 protected:
  virtual bool BeginCheck(bool writeLogFlag);
  virtual void EndCheck();
  virtual bool CheckFileManager(CFileManager* fileManager);
  virtual void ClearData();

 public:
  // After the five slots above in the table of virtual operations.
  virtual ~CDBChecker() = default;

 protected:
  void ClearData(std::vector<tag_ErrTableSchemaScriptInfo>* list) { list->clear(); }
  void ClearData(std::vector<ErrFieldSchemaScriptInfo>* list) { list->clear(); }
  void ClearData(std::vector<ErrFieldTriggerInfo>* list) { list->clear(); }
  void ClearData(std::vector<ErrFieldFirstScriptAddrInfo>* list) { list->clear(); }
  void ClearData(std::vector<ErrNullExprFieldScriptSetInfo>* list) { list->clear(); }
  void ClearStruErrorInfo();
  void ClearSegTableErrorInfo();
  bool GetWriteLogFlag() const { return writeLog; }
  bool GetUseExistErrorLogFile() const { return useExistErrorLogFile; }
  bool IsErrorLogicalPage(int page) const { return errorPageTitles.count(page) != 0; }
  static void AddFileAddrToMap(FileAddress address, CheckAddressMap& map, uint32_t kind);
  void AddErrorRecord(CDBRecord* record, uint32_t kind);
  void AddErrorRecord(FileAddress address, uint32_t kind);
  bool IsErrorRecordAddr(FileAddress address) const { return errorRecords.count(address) != 0; }
  bool IsHasInvalidSchemaScriptOrTrigger() const;

  // One report line, formatted as os::FormatW does; only while writeLog is set.
  void Report(const char16_t* format, ...);
  // The stop rule: a failed rule ends the walk unless check-all is on.
  bool Stops() const { return !checkAll; }

  // File layout.
  bool CheckFileTitle(CFileManager* fileManager);
  bool CheckSegAddr(CFileManager* fileManager, int tablePage, int entry, int& usedSum);
  static int GetLogicalPage(int t, int s, int k);
  bool CheckPageUsedCount(CFileManager* fileManager);
  bool IsLogicFileAddrValid(CBlock* block, FileAddress address, bool readPage);
  bool CheckFileAddress(CBlock* block, FileAddress address);
  bool CheckStruFileAddress(CBlock* block, FileAddress address, const WChar* name, const WChar* owner,
                            const WChar* kind);

  // Stored structures.
  bool CheckDBStructure(CFileManager* fileManager);
  bool CheckSomeDatabaseStruAddr(CBlock* block, const DatabaseStru* root);
  bool CheckCompilerInclude(CBlock* block, const DatabaseStru* root);
  bool CheckAllTables(CBlock* block, const DatabaseStru* root);
  bool CheckTable(CBlock* block, const DatabaseStru* root, FileAddress& table,
                  std::unordered_map<int32_t, int32_t>* indexWords);
  bool CheckTableStru(CBlock* block, const DatabaseStru* root, const TableStru* table,
                      std::unordered_map<int32_t, int32_t>* indexWords);
  bool CheckField(CBlock* block, const DatabaseStru* root, TableStru* table, FileAddress& tableAddr,
                  FileAddress& field, bool checkInnerID);
  bool CheckInnerIDFieldStru(CBlock* block, const DatabaseStru* root, TableStru* table, FieldStru* field,
                             FileAddress fieldAddr, bool checkInnerID);
  bool CheckFieldScriptSet(CBlock* block, TableStru* table, FieldStru* field, FileAddress& tableAddr,
                           FileAddress& fieldAddr);
  bool CheckFieldSchemaScript(CBlock* block, TableStru* table, FieldStru* field, FileAddress& fieldAddr,
                              bool flag);
  bool IsFieldSchemaScriptValid(CBlock* block, TableStru* table, FieldStru* field, FileAddress& fieldAddr,
                                FileAddress& script, int kind);
  void AddErrorFieldSchemaScript(TableStru* table, FieldStru* field, FileAddress& fieldAddr, int kind,
                                 bool flag);
  bool CheckMacro(CBlock* block, TableStru* table, FileAddress tableAddr);
  bool CheckTrigger(CBlock* block, TableStru* table, FileAddress tableAddr, FileAddress first,
                    bool beforeDelete);
  bool CheckFieldTrigger(CBlock* block, TableStru* table, FieldStru* field, FileAddress tableAddr,
                         FileAddress fieldAddr, FileAddress first, bool beforeUpdate);
  bool CheckScript(const WChar* text);
  bool WalkTriggerChain(CBlock* block, TableStru* table, FileAddress tableAddr, FileAddress first);
  bool CheckInstanceTable() { return true; }
  bool CheckInstanceTableStru() { return true; }
  bool CheckInstanceField() { return true; }

  // Index trees and records (maintenance/indexcheck.*, recordcheck.*).
  bool CheckBPTree(CDatabase* database, EnCheckLevel level);
  bool CheckRecords(CDatabase* database);
  bool CheckInnerID(CBlock* block, const DatabaseStru* root, TableStru* table, FieldStru* field,
                    FileAddress fieldAddr);
  // What those checks see of this checker: switches, address rule, findings.
  CheckHost MakeHost(CDatabase* database);

 protected:
  // Set by a rule that stops its walk whatever check-all says (the page
  // mapping cannot be trusted beyond it); cleared at the start of each walk.
  bool haltWalk = false;
  // The database of the running Check; null while a bare file is walked.
  CDatabase* currentDatabase = nullptr;
  EnCheckLevel checkLevel = CHECKLEVEL_STRUCTURE;
  bool writeLog = false;
  bool checkAll = false;
  CFileAddressList errorStructureAddrs;
  std::unordered_map<int32_t, int32_t> errorPageTitles;      // page -> title found + 1
  std::unordered_map<int32_t, int32_t> errorStructurePages;  // overwritten pages in use -> 1
  uint32_t repairFlags = 0;
  int64_t realFileSize = 0;
  bool repairMode = false;
  bool useExistErrorLogFile = false;
  CheckAddressMap errorRecords;
  int32_t rootPage = -1;
  std::vector<tag_ErrTableSchemaScriptInfo> errorMacroTables;
  std::vector<tag_ErrTableSchemaScriptInfo> errorBeforeDeleteTriggerTables;
  std::vector<tag_ErrTableSchemaScriptInfo> errorAfterAddTriggerTables;
  std::vector<ErrFieldSchemaScriptInfo> errorSchemaScripts;
  std::vector<ErrFieldTriggerInfo> errorBeforeUpdateTriggers;
  std::vector<ErrFieldTriggerInfo> errorAfterUpdateTriggers;
  std::vector<ErrFieldFirstScriptAddrInfo> errorFirstScriptAddrs;
  std::vector<ErrFieldFirstScriptAddrInfo> errorDefaultExprScriptAddrs;
  std::vector<ErrNullExprFieldScriptSetInfo> errorNullExprScriptSets;
};

}  // namespace qor
