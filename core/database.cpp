// The database object: construction, a new file, closing, flushing, the
// database name and GUID, and the object's small services.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/dbchecker.h"
#include "core/dbdebuglogger.h"
#include "core/relrebuildinfo.h"
#include "fieldtypes/refpools.h"
#include "platform/os/format.h"
#include "platform/os/system.h"
#include "platform/pagestor/atomscope.h"
#include "platform/pagestor/block.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/dbnameindex.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/lockadd.h"
#include "table/livehandles.h"
#include "table/queryoptimizer.h"
#include "table/tablesorttree.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

constexpr double kDoubleEpsilon = 1e-12;
constexpr double kCoord3Epsilon = 2.220446049250313e-16;  // 2^-52
// The geometry kernel's distance tolerance, used for boxes and vectors.
constexpr double kDistEpsilon = 1e-6;

// Serves both the constructors, which fill epsilon_ with it, and SetDBEpsilon, which calls it when
// given 0. A kind without a case of its own gets the distance tolerance.
double DefaultEpsilon(int kind) {
  switch (kind) {
    case DBESPSILON_DOUBLE: return kDoubleEpsilon;
    case DBESPSILON_COORD3: return kCoord3Epsilon;
    default: return kDistEpsilon;
  }
}

bool CfgOn(int item) { return CCfgParamManager::GetCfgValue(item) != 0; }

// The command data cache reports a failed heap allocation with this text.
class CmdCacheBadAlloc : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "bad allocation"; }
};

// Never returns null: a size of zero or less takes the same path as a failed malloc and throws.
// The memory comes from malloc, so its owner must release it with free, which is why the callers
// hold it through FreeDeleter.
char* HeapBuffer(int64_t size) {
  void* p = size > 0 ? std::malloc(static_cast<size_t>(size)) : nullptr;
  if (p == nullptr) {
    BreakIfConfigured();
    throw CmdCacheBadAlloc();
  }
  return static_cast<char*>(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

// A failed allocation breaks into the debugger when configured and goes on
// to the caller (the handler rethrows); what was made is freed by the members.
CDatabase::CDatabase(int cachePages, bool supportRelShip, bool useRecordCache) try
    : fileManager_(std::make_unique<CFileManager>(cachePages * 256, CFileManager::kDefaultJournalLimit, 8192, 100)) {
  Construct(supportRelShip, useRecordCache);
} catch (const std::bad_alloc&) {
  BreakIfConfigured();
}

CDatabase::CDatabase(CCacheManager* cacheManager, bool supportRelShip, bool useRecordCache) try
    : fileManager_(std::make_unique<CFileManager>(cacheManager)) {
  Construct(supportRelShip, useRecordCache);
} catch (const std::bad_alloc&) {
  BreakIfConfigured();
}

// Runs inside the try block of either constructor, so a bad_alloc thrown here reaches their
// handlers. fileManager_ must already exist, since the reference-count setting is applied to it.
void CDatabase::Construct(bool supportRelShip, bool useRecordCache) {
  useRecordCache_ = useRecordCache;
  supportRelShip_ = supportRelShip;
  for (int kind = 0; kind < kDBEpsilonKinds; ++kind) epsilon_[kind] = DefaultEpsilon(kind);
  checker_.reset(NewDatabaseChecker());
  fileManager_->SetCheckRefCountBeforeDel(CfgOn(CFG_CHECK_REFCOUNT_BEFORE_DEL));
  debugLogger_ = std::make_unique<CDBDebugLogger>(false, this);
  tableSortTree_ = std::make_unique<CTableSortTree>(this);
  foreignKeyCheckLevel_ =
      static_cast<int>(CCfgParamManager::GetCfgValue(CFG_FOREIGN_KEY_CHECK_LEVEL));
  // Last: a constructor that throws leaves no entry behind.
  NoteLiveHandle(this, LiveHandleKind::kDatabase, true);
}

CDatabase::~CDatabase() {
  // Done explicitly while the members still exist, because closing gives back page 0 and works
  // through the file manager.
  Close();
  NoteLiveHandle(this, LiveHandleKind::kDatabase, false);
  // The attached repairer and the registered observers stay the host's.
}

// ---------------------------------------------------------------------------
// Name and GUID

void CDatabase::ExtractDatabaseName(const WChar* path) {
  // On an empty or overlong path the function only logs and returns, so dbName_ keeps whatever
  // name it held before.
  if (path == nullptr || path[0] == 0) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(nullptr, u"数据库名称获取失败！", 1);
    return;
  }
  const WChar* part = path;
  // After the loop, part points just behind the last separator of either kind: "C:\data/a.db"
  // gives "a.db", and a path without separators is taken whole. The extension stays in the name.
  for (const WChar* p = path; *p != 0; ++p) {
    if (*p == u'\\' || *p == u'/') part = p + 1;
  }
  size_t length = 0;
  while (part[length] != 0) ++length;
  if (length > 63) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(nullptr, u"数据库名称过长！", 1);
    return;
  }
  // Copies the terminator as well, so the longest accepted name of 63 characters fills 64 elements
  // of dbName_.
  std::memcpy(dbName_, part, (length + 1) * sizeof(WChar));
}

void CDatabase::MakeGuidText() {
  os::Guid g = os::NewGuid();
  const uint8_t* b = g.bytes;
  // The first three groups read as little-endian numbers, as GUIDs are shown.
  const uint32_t data1 = utilon::Load<uint32_t>(b);
  const unsigned data2 = utilon::Load<uint16_t>(b + 4);
  const unsigned data3 = utilon::Load<uint16_t>(b + 6);
  // The third group is printed with lower-case hex digits and the others with upper-case ones, so
  // two texts of one GUID match byte for byte only if both are formatted this way.
  os::FormatA(guid_.text, sizeof(guid_.text),
              "{%08X-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, b[8],
              b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ---------------------------------------------------------------------------
// A new file

void CDatabase::WriteNewRootPage(char* image, int blockRootPage) {
  // The structure is laid directly over the cached page. versionText_ and root_ end up pointing
  // into that image, so they are usable only while page 0 is held in the cache.
  auto* page = reinterpret_cast<DatabaseRootPage*>(image);
  std::memcpy(page->version, kDBCurrentVersion, kDBVersionTextSize);
  page->databaseStruSize = kDatabaseStruSize;
  page->tableStruSize = kTableStruSize;
  page->fieldStruSize = kFieldStruSize;
  DatabaseStru& r = page->root;
  // The block root page must have been made before this call; InitDatabase later builds block_
  // from the number stored here.
  r.rootPage = blockRootPage;
  r.fileLogId = -1;
  r.tableCount = 0;
  r.firstTable = FileAddress{-1, 0};
  r.relGraphRoot = FileAddress{-1, 0};
  r.viewStateSetHead = FileAddress{-1, 0};
  r.scriptItemSize = 48;
  r.includeStruSize = 272;
  r.firstInclude = FileAddress{-1, 0};
  r.macroStruSize = 272;
  r.needCompile = 0;
  r.triggerStruSize = 272;
  r.filterMgrStruSize = 280;
  r.filterManagerCount = 0;
  r.firstFilterManager = FileAddress{-1, 0};
  r.sysIncludeVersion = -1;
  r.reserved84 = 0;
  // The pool roots use -1 for the offset as well as the page, unlike the other empty addresses
  // above, which have offset 0.
  r.stringPoolRoot = FileAddress{-1, -1};
  r.coordPoolRoot = FileAddress{-1, -1};
  r.maxTableID = -1;
  r.options.memoryBoxIndex = 1;
  // Page 0 was filled through a raw pointer, so the file manager has to be told that it changed.
  fileManager_->SetCacheChanged(0);
  versionText_ = page->version;
  root_ = &page->root;
}

// Closes what was open, creates the file, writes page 0 inside an atom, then builds the in-memory
// database and its temporary file. The GUID text, time stamp and write-through flag are set first
// because creating the file uses them. A page count below 1 becomes 256.
bool CDatabase::New(const WChar* path, const WChar* protectionPath, const WChar* tempPath,
                    const WChar* tempProtectionPath, int pageCount) {
  Close();
  MakeGuidText();
  timeStamp_ = CFileManager::GetTime();
  ExtractDatabaseName(path);
  InitWriteThroughFlag();
  if (!fileManager_->New(path, protectionPath, pageCount < 1 ? 256 : pageCount, &guid_,
                         static_cast<uint32_t>(timeStamp_))) {
    CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"新建失败！\n", 0);
    BreakIfConfigured();
    return false;
  }
  {
    AtomScope atom(fileManager_.get());
    int page0 = fileManager_->NewPage();
    // The database root has to be page 0, because mapping, releasing and GetRelGraphRootAddr all
    // use that fixed number. If the first new page has another number, blockRoot becomes -1 and
    // the creation fails below.
    int blockRoot = page0 == 0 ? CBlock::NewBlockRootPage(fileManager_.get()) : -1;
    char* image = blockRoot >= 0 ? fileManager_->GetCache(0, 1) : nullptr;
    if (image != nullptr) {
      // Page 0 stays held until Close.
      WriteNewRootPage(image, blockRoot);
    }
    // End is called first in the condition, so the atom is ended on the failure path too, before
    // the page is released and the file handle closed.
    if (!atom.End() || image == nullptr) {
      if (image != nullptr) fileManager_->ReleaseCache(0, 1, false);
      // Close releases page 0 whenever root_ is set, so it must be cleared here or the page would
      // be released a second time.
      root_ = nullptr;
      versionText_ = nullptr;
      fileManager_->CloseFileHandle();
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"新建失败！\n", 0);
      BreakIfConfigured();
      return false;
    }
  }

  bool scriptsFailed = false;
  InitDatabase(scriptsFailed);
  // Failing to make the temporary file does not fail the new database: the main file then takes
  // over the temporary role, and New still returns true.
  if (!CreateAndCalcTempFile(tempPath, tempProtectionPath, scriptsFailed, TEMPFILE_NONE,
                             TEMPSTRATEGY_NEW_EMPTY, FILEMODE_NORMAL, false, true)) {
    UseMainAsTemp();
  }
  ShareTempBlockWithTables();
  Flush();
  return true;
}

// Creates the bare file only: unlike New it neither closes an open file nor writes a root page or
// builds the schema, and it passes the page count on unchanged.
bool CDatabase::NewForUpgrade(const WChar* path, const WChar* protectionPath, int pageCount) {
  duplicateCheck_ = false;
  ExtractDatabaseName(path);
  MakeGuidText();
  timeStamp_ = CFileManager::GetTime();
  return fileManager_->New(path, protectionPath, pageCount, &guid_,
                           static_cast<uint32_t>(timeStamp_));
}

// ---------------------------------------------------------------------------
// Closing and flushing

namespace {

// Restores the page reference-count check when Close ends, also by an exception.
class RefCheckRestorer {
 public:
  explicit RefCheckRestorer(CFileManager* fm) : fm_(fm) { fm_->SetCheckRefCountBeforeDel(false); }
  // Reads the setting again instead of saving the earlier state, so a configuration changed while
  // Close runs takes effect here.
  ~RefCheckRestorer() { fm_->SetCheckRefCountBeforeDel(CfgOn(CFG_CHECK_REFCOUNT_BEFORE_DEL)); }
  RefCheckRestorer(const RefCheckRestorer&) = delete;
  RefCheckRestorer& operator=(const RefCheckRestorer&) = delete;

 private:
  CFileManager* fm_;
};

}  // namespace

bool CDatabase::IsOpen() const { return fileManager_ != nullptr && fileManager_->IsOpen(); }

void CDatabase::Close() {
  // After CloseFileHandle the file is shut but what opening made is still held.
  bool holdsObjects = block_ != nullptr || root_ != nullptr || tempFileManager_ != nullptr;
  // Makes a repeated Close, such as the one from the destructor, do nothing. After CloseFileHandle
  // the objects still held let it continue.
  if (!IsOpen() && !holdsObjects) return;
  RefCheckRestorer restorer(fileManager_.get());
  // Must come before the tables are released and the temporary file is closed, since the check
  // walks tables_ and asks whether a separate temporary file exists.
  if (!tables_.empty()) CheckAllStreamFields();
  ReleaseSchemaObjects();
  tableNameIndex_.reset();
  filterNameIndex_.reset();
  DeleteRelationship();
  DeleteCommandLog();
  logEnabled_ = false;
  CloseTempFile();
  block_.reset();
  // Gives back the hold on page 0 taken when the root was written or mapped; this has to happen
  // before the file itself is closed.
  if (root_ != nullptr) fileManager_->ReleaseCache(0, 1, false);
  root_ = nullptr;
  versionText_ = nullptr;
  if (fileManager_->IsOpen()) {
    if (refusing_) {
      // What waits in memory is not to be written: the file keeps its commits.
      fileManager_->CloseFileHandle();
    } else if (!fileManager_->Close()) {
      CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库关闭时写文件失败！\n", 0);
    }
  }
  // Cleared only after the branch above has used it, so that the same object can open another file
  // and edit it.
  refusing_ = false;
  ResetRecordEventState();
  editDepth_ = 0;
}

bool CDatabase::HasSeparateTemp() const {
  return separateTempFileManager_ != nullptr;
}

bool CDatabase::Flush() {
  if (!IsOpen()) return false;
  // A read-only file has nothing to write, so this counts as success.
  if (fileManager_->isReadOnly()) return true;
  if (IsRefusing()) return false;
  bool ok = fileManager_->Flush();
  if (HasSeparateTemp()) {
    // The call stands before "&& ok" so that the temporary file is flushed even when the main file
    // failed. The lines below use the same order.
    ok = tempFileManager_->Flush() && ok;
    // Both files receive the same new time stamp, which keeps the pair recognisable as belonging
    // together.
    timeStamp_ = CFileManager::GetTime();
    ok = fileManager_->WriteTime(static_cast<uint32_t>(timeStamp_)) && ok;
    ok = tempFileManager_->WriteTime(static_cast<uint32_t>(timeStamp_)) && ok;
  }
  if (!ok) CErrorReportLog::GetInstance()->SetDBErrorIntoFile(dbName_, u"数据库写盘失败！\n", 0);
  return ok;
}

// Answers -1 when no file is open, 0 when the data is complete and 1 when it is not.
int CDatabase::GetOpenDBCompleteFlag() const {
  if (!IsOpen()) return -1;
  return fileManager_->isDataComplete() ? 0 : 1;
}

bool CDatabase::BeginAtom() {
  bool ok = fileManager_->BeginAtom();
  // The temporary file's atom is begun even if the main one failed, because EndAtom ends both
  // without knowing which began.
  if (HasSeparateTemp()) ok = tempFileManager_->BeginAtom() && ok;
  return ok;
}

bool CDatabase::EndAtom() {
  bool ok = true;
  // The temporary file ends first and the main file last. Both are ended whatever the first
  // answers, and if both fail, lastFileError_ keeps the main file's error.
  if (HasSeparateTemp() && !tempFileManager_->EndAtom()) {
    ok = false;
    lastFileError_ = tempFileManager_->GetLastError();
  }
  if (!fileManager_->EndAtom()) {
    ok = false;
    lastFileError_ = fileManager_->GetLastError();
  }
  return ok;
}

bool CDatabase::IsRefusing() const {
  if (refusing_ || fileManager_->IsFailed()) return true;
  return HasSeparateTemp() && tempFileManager_->IsFailed();
}

// ---------------------------------------------------------------------------
// Small services

void CDatabase::SetDBEpsilon(dbESPSILON kind, double value) {
  if (kind < 0 || kind >= kDBEpsilonKinds) return;
  if (value < 0 || value > 10) return;
  // A value of 0 restores the default of that kind; values from above 0 up to and including 10 are
  // stored as given. Other kinds and values are ignored without a message.
  epsilon_[kind] = value == 0 ? DefaultEpsilon(kind) : value;
}

double CDatabase::GetDBEpsilon(dbESPSILON kind) const {
  if (kind < 0 || kind >= kDBEpsilonKinds) return kDistEpsilon;
  return epsilon_[kind];
}

bool CDatabase::EnterMultiThreadReadMode(bool skipCalculation) {
  // Entering is not counted: a second call is refused while the mode is on, and a single exit ends
  // it.
  if (multiThreadReadMode_ != 0) return false;
  multiThreadReadMode_ = skipCalculation ? 3 : 1;
  return true;
}

void CDatabase::ExitMultiThreadReadMode() { multiThreadReadMode_ = 0; }

bool CDatabase::SetMultiThreadCalc(bool on) {
  if (!useRecordCache_) return false;
  multiThreadCalc_ = on;
  return true;
}

void CDatabase::SetCfgValue(EnCfgItemID item, uint64_t value) { localCfg_.SetCfgValue(item, value); }

uint64_t CDatabase::GetCfgValue(EnCfgItemID item) const { return localCfg_.GetCfgValue(item); }

float CDatabase::GetExternalMemorySize() const {
  int pages = fileManager_->GetTotalExternalPage();
  // When both files share one cache manager its pages are counted once. The result is pages * 4 /
  // 1024, so 512 pages give 2.0.
  if (HasSeparateTemp() && tempFileManager_->GetCacheManager() != fileManager_->GetCacheManager()) {
    pages += tempFileManager_->GetTotalExternalPage();
  }
  return static_cast<float>(pages) * 4.0f / 1024.0f;
}

bool CDatabase::DatabaseCheck(EnCheckLevel level, bool flag) {
  return RunDatabaseChecker(checker_.get(), this, level, flag);
}

bool CDatabase::IsRecPageValid(int page) const {
  if (!IsOpen()) return false;
  // The logical page is translated first, and the limits apply to the physical one: it must lie
  // past the first DEF_SEGTABLE_NUM pages and before the end of the file.
  int physical = fileManager_->GetPageAddr(page);
  return physical >= DEF_SEGTABLE_NUM && physical < fileManager_->GetPageCount();
}

bool CDatabase::IsRecAddrValid(const FileAddress& address) const {
  // The offset bound includes the page end itself, as callers have always seen it.
  return IsRecPageValid(address.page) && address.offset >= 16 &&
         address.offset <= PAGESTOR_PAGE_SIZE;
}

bool CDatabase::IsTransactionComplete() const {
  return LockRead(&editDepth_) == 0 && fileManager_->IsTransactionComplete();
}

void CDatabase::ClearMemory(bool /*flag*/) {
  fileManager_->ClearFreeMemory();
  if (HasSeparateTemp()) tempFileManager_->ClearFreeMemory();
}

void CDatabase::SetFlushControlStatus(FlushControlStatus status) {
  fileManager_->SetFlushControlStatus(status);
  if (HasSeparateTemp()) tempFileManager_->SetFlushControlStatus(status);
}

void CDatabase::SetCheckAtomCountWhenFlush(bool on) {
  fileManager_->SetCheckAtomCountWhenFlush(on);
  if (HasSeparateTemp()) tempFileManager_->SetCheckAtomCountWhenFlush(on);
}

void CDatabase::CloseFileHandle() {
  // Tables and filter managers hold mapped pages; they go while the pages
  // are still there (nothing is written: their mappings are only dropped).
  if (IsOpen()) ReleaseSchemaObjects();
  if (IsOpen()) fileManager_->CloseFileHandle();
  DeleteCommandLog();
  logEnabled_ = false;
}

void CDatabase::FreeRecordCacheData() {
  for (const auto& table : tables_) table->FreeRecords();
}

void CDatabase::CheckAllStreamFields() {
  if (!CfgOn(CFG_CHECK_STREAM_FIELDS)) return;
  for (const auto& table : tables_) table->CheckStreamFields(HasSeparateTemp());
}

FileAddress CDatabase::GetRelGraphRootAddr() const {
  return FileAddress{0, kDBRootStruOffset + static_cast<int32_t>(offsetof(DatabaseStru, relGraphRoot))};
}

// ---------------------------------------------------------------------------
// Command data cache

void CDatabase::GrowCmdDataCache(int need) {
  // A positive need asks for at least that size; zero or less asks for one step of growth by half.
  // With no buffer yet and a need of 100000, n goes 65536, 98304, 147456.
  if (need > 0 && cmdDataCacheSize_ >= need) return;
  int64_t n = cmdDataCache_ != nullptr ? cmdDataCacheSize_ : 65536;
  if (need > 0) {
    while (n < need) n = static_cast<int64_t>(static_cast<double>(n) * 1.5);
  } else if (cmdDataCache_ != nullptr) {
    n = static_cast<int64_t>(static_cast<double>(n) * 1.5);
  }
  n = (n + 3) / 4 * 4;
  // This is the largest multiple of 4 that fits the 32-bit size field; n is 64-bit so that the
  // growth itself cannot overflow before the test.
  if (n > 0x7FFFFFFC) {
    BreakIfConfigured();
    throw CmdCacheBadAlloc();
  }
  // The new buffer is obtained before the old one is given up, so a failed allocation leaves the
  // cache and its contents as they were.
  std::unique_ptr<char, FreeDeleter> buffer(HeapBuffer(n));
  if (cmdDataCache_ != nullptr) {
    std::memcpy(buffer.get(), cmdDataCache_.get(), static_cast<size_t>(cmdDataCacheSize_));
  }
  cmdDataCache_ = std::move(buffer);
  cmdDataCacheSize_ = static_cast<int32_t>(n);
}

void CDatabase::DecreaseCmdDataCache() {
  if (cmdDataCache_ == nullptr) return;
  // Shrinks to about two thirds, rounded down to a multiple of 4: 65536 becomes 43908. The
  // contents are not carried over.
  int64_t n = static_cast<int64_t>(static_cast<double>(cmdDataCacheSize_) * 0.67) / 4 * 4;
  // Freed before the smaller buffer is requested, with the size set to 0, so that an exception
  // from HeapBuffer leaves a consistent empty cache.
  cmdDataCache_.reset();
  cmdDataCacheSize_ = 0;
  if (n <= 0) return;
  cmdDataCache_.reset(HeapBuffer(n));
  cmdDataCacheSize_ = static_cast<int32_t>(n);
}

void CDatabase::FreeCmdDataCache() {
  cmdDataCache_.reset();
  cmdDataCacheSize_ = 0;
}

CDBQueryOptimizer* CDatabase::QueryOptimizer() {
  // The default, once taken, stays this database's.
  if (queryOptimizer_ == nullptr) queryOptimizer_ = DefaultQueryOptimizer();
  return queryOptimizer_;
}

}  // namespace qor
