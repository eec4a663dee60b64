/*
 * Runs the layers of a database check in order and keeps the switches and findings they share.
 * Check brackets the run with BeginCheck and EndCheck, which both clear the findings, so what
 * remains after it is the result and the report. Index and record checks are done by separate
 * classes, which reach back into the checker through the CheckHost that MakeHost builds. A static
 * initializer registers the checker with the core through function hooks.
 */
#include "maintenance/dbchecker.h"

#include <cstdarg>

#include "core/dbchecker.h"
#include "maintenance/errorlogfile.h"
#include "maintenance/recordcheck.h"
#include "platform/os/format.h"
#include "table/record.h"
#include "vorn/scriptvalidator.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr char16_t kReportName[] = u"CheckDBReport.txt";

// The database's own checker is made and deleted here, above the core.
const bool g_installed = [] {
  // The lambda runs during static initialization, and its result exists only to give the call a
  // variable to initialize.
  DatabaseCheckerHooks hooks;
  hooks.make = []() -> CDBChecker* { return new CDBChecker; };
  hooks.destroy = [](CDBChecker* checker) { delete checker; };
  hooks.check = [](CDBChecker* checker, CDatabase* database, EnCheckLevel level, bool flag) {
    return checker->Check(database, level, flag);
  };
  InstallDatabaseCheckerHooks(hooks);
  return true;
}();

}  // namespace

// A virtual call from a constructor reaches no override, so this runs the ClearData below even
// when a derived checker is being built.
CDBChecker::CDBChecker() {
  (void)g_installed;
  ClearData();
}

bool CDBChecker::Check(CDatabase* database, EnCheckLevel level, bool /*flag*/) {
  if (database == nullptr) return true;
  checkLevel = level;
  BeginCheck(true);
  currentDatabase = database;
  // Once false, ok stays false. If the file layout fails, the later layers are skipped; with
  // checkAll on they still run, but the result remains false.
  bool ok = true;
  CFileManager* fm = database->FileManager();
  if (!CheckFileManager(fm)) ok = false;
  if ((ok || checkAll) && !CheckDBStructure(fm)) ok = false;
  // The trees' child addresses and key order are checked from the content level on.
  if ((ok || checkAll) && !CheckBPTree(database, checkLevel)) ok = false;
  // Records are read only from the content level on, so a lower level can pass without a look at
  // them.
  if ((ok || checkAll) && checkLevel >= CHECKLEVEL_CONTENT && !CheckRecords(database)) ok = false;
  // CheckInnerID hands this pointer to its host, so it is set only while the layers run.
  currentDatabase = nullptr;
  EndCheck();
  return ok;
}

bool CDBChecker::BeginCheck(bool writeLogFlag) {
  ClearData();
  writeLog = writeLogFlag;
  // With an existing log in use, the report is neither opened here nor closed in EndCheck; that
  // stays with whoever opened it.
  if (writeLog && !useExistErrorLogFile) CErrorLogFile::GenerateErrorLogFile(kReportName);
  return true;
}

void CDBChecker::EndCheck() {
  // The findings go too, so a caller who needs them has to read them before EndCheck. ClearData
  // leaves writeLog alone, which the next line still tests.
  ClearData();
  if (writeLog && !useExistErrorLogFile) CErrorLogFile::Close();
}

void CDBChecker::SetWriteLogFlag(bool on) {
  writeLog = on;
  if (writeLog && !useExistErrorLogFile) CErrorLogFile::GenerateErrorLogFile(kReportName);
}

// Resets findings only. The level, checkAll, repairMode and the log switches survive, so setting
// them before Check has effect although BeginCheck clears.
void CDBChecker::ClearData() {
  errorRecords.clear();
  errorPageTitles.clear();
  errorStructureAddrs.Clear();
  errorStructurePages.clear();
  ClearData(&errorMacroTables);
  ClearData(&errorBeforeDeleteTriggerTables);
  ClearData(&errorAfterAddTriggerTables);
  ClearData(&errorSchemaScripts);
  ClearData(&errorBeforeUpdateTriggers);
  ClearData(&errorAfterUpdateTriggers);
  ClearData(&errorFirstScriptAddrs);
  ClearData(&errorDefaultExprScriptAddrs);
  ClearData(&errorNullExprScriptSets);
  repairFlags = 0;
  realFileSize = 0;
  rootPage = -1;
}

void CDBChecker::ClearStruErrorInfo() {
  repairFlags = 0;
  realFileSize = 0;
}

void CDBChecker::ClearSegTableErrorInfo() {
  errorPageTitles.clear();
  errorStructureAddrs.Clear();
  errorStructurePages.clear();
}

void CDBChecker::AddFileAddrToMap(FileAddress address, CheckAddressMap& map, uint32_t kind) {
  map.emplace(address, kind);  // an address already listed keeps its first kind
}

void CDBChecker::AddErrorRecord(CDBRecord* record, uint32_t kind) {
  if (record != nullptr) AddFileAddrToMap(record->Addr(), errorRecords, kind);
}

void CDBChecker::AddErrorRecord(FileAddress address, uint32_t kind) {
  AddFileAddrToMap(address, errorRecords, kind);
}

bool CDBChecker::IsHasInvalidSchemaScriptOrTrigger() const {
  // Findings in errorFirstScriptAddrs, errorDefaultExprScriptAddrs or errorNullExprScriptSets do
  // not count here; alone they give false.
  return !errorMacroTables.empty() || !errorSchemaScripts.empty() || !errorBeforeDeleteTriggerTables.empty() ||
         !errorAfterAddTriggerTables.empty() || !errorBeforeUpdateTriggers.empty() ||
         !errorAfterUpdateTriggers.empty();
}

// The arguments are read purely by what the format says, so each must match its specifier in type
// and order.
void CDBChecker::Report(const char16_t* format, ...) {
  if (!writeLog) return;
  char16_t line[os::kFormatLimit];
  va_list ap;
  va_start(ap, format);
  os::VFormatW(line, os::kFormatLimit, format, ap);
  va_end(ap);
  WString text(line);
  CErrorLogFile::WriteLog(nullptr, nullptr, nullptr, text);
}

CheckHost CDBChecker::MakeHost(CDatabase* database) {
  // The switches are copied as they stand now, while the callbacks work on this checker. A host
  // therefore misses later switch changes and must not outlive the checker, which is why each
  // check builds a fresh one.
  CheckHost host;
  host.level = checkLevel;
  host.checkAll = checkAll;
  host.repairMode = repairMode;
  host.writeLog = writeLog;
  host.database = database;
  host.checkFileAddress = [this](CBlock* block, const FileAddress& address) {
    return CheckFileAddress(block, address);
  };
  host.isErrorStructurePage = [this](int page) { return errorStructurePages.count(page) != 0; };
  host.addErrorRecord = [this](const FileAddress& address, uint32_t kind) { AddErrorRecord(address, kind); };
  return host;
}

bool CDBChecker::CheckBPTree(CDatabase* database, EnCheckLevel /*level*/) {
  // The check level, not the argument, decides whether key order is read.
  CheckHost host = MakeHost(database);
  return CIndexCheck(host).CheckBPTree(database);
}

bool CDBChecker::CheckBPTree(CBlock* block, CBPTree* tree, EnCheckLevel /*level*/) {
  // The tree is checked from its block alone, so the host carries no database.
  CheckHost host = MakeHost(nullptr);
  return CIndexCheck(host).CheckBPTree(block, tree);
}

bool CDBChecker::CheckRecords(CDatabase* database) {
  CheckHost host = MakeHost(database);
  return CRecordCheck(host).CheckRecords(database);
}

bool CDBChecker::CheckInnerID(CBlock* block, const DatabaseStru* root, TableStru* table, FieldStru* field,
                              FileAddress fieldAddr) {
  CheckHost host = MakeHost(currentDatabase);
  return CIndexCheck(host).CheckInnerID(block, root, table, field, fieldAddr);
}

bool CDBChecker::CheckScript(const WChar* text) {
  // Below the content level any text passes without being validated.
  return checkLevel < CHECKLEVEL_CONTENT || IsValidScriptText(text);
}

}  // namespace qor
