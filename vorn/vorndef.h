// Definitions shared by the whole library and its hosts: enumerations, the
// stored root structure of a database file and the two error lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

namespace qor {

// The library's wide character: UTF-16 in the API, in memory and in files.
// Linux wchar_t is 4 bytes and is never stored.
using WChar = char16_t;
using WString = std::u16string;
using WStringView = std::u16string_view;

// Library version as "major.minor.patch".
VORN_API const char* VersionText();

// ---------------------------------------------------------------------------
// Enumerations

enum FieldType : int32_t {
  FIELDTYPE_ID = 0,
  FIELDTYPE_INT,
  FIELDTYPE_DOUBLE,
  FIELDTYPE_MEMO,
  FIELDTYPE_CURVE2D,
  FIELDTYPE_CURVE3D,
  FIELDTYPE_SURFACE,
  FIELDTYPE_COEDGELIST,
  FIELDTYPE_POLYGON,
  FIELDTYPE_BODY,
  FIELDTYPE_BOX,
  FIELDTYPE_VECTOR2D,
  FIELDTYPE_VECTOR3D,
  FIELDTYPE_STREAM,
  FIELDTYPE_INT64,
  FIELDTYPE_BOOL,
  FIELDTYPE_FILEADDRESS,
  FIELDTYPE_VIEWDATA,
  FIELDTYPE_VARIANT,
  FIELDTYPE_PROCEDURE,
  FIELDTYPE_DISPLAY,
  FIELDTYPE_COORD3D,  // 21
};

enum TableType : int32_t {
  TABLETYPE_NORMAL = 0,
  TABLETYPE_PROP = 1,  // a property table: exactly one record
};

// Kinds of the errors collected during one edit.
enum DBEditErrorType : int32_t {
  DBEDITERROR_DUPLICATE = 0,  // a record added twice, a value a unique index refuses
  DBEDITERROR_NULL = 1,       // a value that may not be null
  // 2 is never raised by the library and is free for the host.
  DBEDITERROR_GENERAL = 3,    // reported by a script, or a failed upgrade
};

// The database's tolerances by kind.
enum dbESPSILON : int32_t {
  DBESPSILON_DOUBLE = 0,
  DBESPSILON_BOX = 1,
  DBESPSILON_COORD3 = 2,
  DBESPSILON_VECTOR2D = 3,
  DBESPSILON_VECTOR3D = 4,
};
inline constexpr int kDBEpsilonKinds = 5;

// How far a database check goes.
enum EnCheckLevel : int32_t {
  CHECKLEVEL_STRUCTURE = 0,
  CHECKLEVEL_CONTENT = 1,
  CHECKLEVEL_FOREIGNKEY = 2,
};

// State of the temporary calculation file when a database is opened.
enum TempFileStatus : int32_t {
  TEMPFILE_MATCHED = 0,   // exists and belongs to its protection file and the database
  TEMPFILE_MISMATCH = 1,  // exists, but one of the two checks fails
  TEMPFILE_NONE = 2,      // no usable path, or no such file
};

// What to do with a temporary file that is not usable.
enum TempFileStrategyWhenError : int32_t {
  TEMPSTRATEGY_NEW_AND_CALC = 1,  // a new temporary file, every calculated cell recalculated into it
  TEMPSTRATEGY_MAIN_AND_CALC = 2, // the main file serves, recalculated into it
  TEMPSTRATEGY_USE_MAIN = 3,      // the main file serves, nothing recalculated
  TEMPSTRATEGY_NEW_EMPTY = 4,     // a new, empty temporary file
};

// ---------------------------------------------------------------------------
// Stored structures (little-endian, exact sizes)

// Options byte of a database.
struct CDBOptions {
  uint8_t memoryBoxIndex = 1;  // 1: box indexes are kept in memory
};
static_assert(sizeof(CDBOptions) == 1, "CDBOptions is stored: 1 byte");

// Root structure of a database, at byte 32 of page 0.
struct DatabaseStru {
  int32_t rootPage;              // root page of the main block
  int32_t fileLogId;             // command log kept inside the paged file, -1 none
  int32_t tableCount;
  FileAddress firstTable;        // chain through the tables' next links
  FileAddress relGraphRoot;      // root of a stored relationship graph
  FileAddress viewStateSetHead;  // 12-byte head {record size 68; first}
  int32_t scriptItemSize;        // per-cell script item: 48
  int32_t includeStruSize;       // include unit descriptor: 272 (144 the older form)
  FileAddress firstInclude;
  int32_t macroStruSize;         // 272
  uint8_t needCompile;           // 1: scripts must be compiled again; no calculation runs
  uint8_t pad57[3];
  int32_t triggerStruSize;       // 272
  int32_t filterMgrStruSize;     // 280
  int32_t filterManagerCount;
  FileAddress firstFilterManager;
  int32_t sysIncludeVersion;     // version of the built-in include unit, -1 none
  int32_t reserved84;
  FileAddress stringPoolRoot;
  FileAddress coordPoolRoot;
  int32_t maxTableID;            // last table ID handed out, -1 none
  CDBOptions options;
  uint8_t pad109[3];
};
static_assert(sizeof(DatabaseStru) == 112, "DatabaseStru is stored: 112 bytes");
static_assert(offsetof(DatabaseStru, firstTable) == 12);
static_assert(offsetof(DatabaseStru, relGraphRoot) == 20);
static_assert(offsetof(DatabaseStru, viewStateSetHead) == 28);
static_assert(offsetof(DatabaseStru, scriptItemSize) == 36);
static_assert(offsetof(DatabaseStru, firstInclude) == 44);
static_assert(offsetof(DatabaseStru, macroStruSize) == 52);
static_assert(offsetof(DatabaseStru, needCompile) == 56);
static_assert(offsetof(DatabaseStru, triggerStruSize) == 60);
static_assert(offsetof(DatabaseStru, firstFilterManager) == 72);
static_assert(offsetof(DatabaseStru, sysIncludeVersion) == 80);
static_assert(offsetof(DatabaseStru, stringPoolRoot) == 88);
static_assert(offsetof(DatabaseStru, coordPoolRoot) == 96);
static_assert(offsetof(DatabaseStru, maxTableID) == 104);
static_assert(offsetof(DatabaseStru, options) == 108);

// Page 0 of a database file.
inline constexpr int kDBVersionTextSize = 16;
inline constexpr char kDBCurrentVersion[kDBVersionTextSize] = "000.000.000.007";
inline constexpr int kDBRootVersionOffset = 4;
inline constexpr int kDBRootStruSizesOffset = 20;  // three int32: DatabaseStru, TableStru, FieldStru
inline constexpr int kDBRootStruOffset = 32;
inline constexpr int32_t kDatabaseStruSize = 112;
inline constexpr int32_t kTableStruSize = 384;
inline constexpr int32_t kFieldStruSize = 456;

struct DatabaseRootPage {
  int32_t pageTitle;  // the paged-file manager's; never written by the database
  char version[kDBVersionTextSize];
  int32_t databaseStruSize;
  int32_t tableStruSize;
  int32_t fieldStruSize;
  DatabaseStru root;
};
static_assert(sizeof(DatabaseRootPage) == 144, "page 0 head is 144 bytes");
static_assert(offsetof(DatabaseRootPage, version) == kDBRootVersionOffset);
static_assert(offsetof(DatabaseRootPage, databaseStruSize) == kDBRootStruSizesOffset);
static_assert(offsetof(DatabaseRootPage, root) == kDBRootStruOffset);

// Page 0 of a temporary calculation file.
struct TempFileRootPage {
  int32_t pageTitle;  // the paged-file manager's
  int32_t marker;     // 4
  int32_t rootPage;   // root page of the temporary file's block
};
static_assert(sizeof(TempFileRootPage) == 12, "temporary page 0 head is 12 bytes");
inline constexpr int32_t kTempFileMarker = 4;

// ---------------------------------------------------------------------------
// Error lists. Both own the texts they hold: a text handed to Add must be a
// heap copy made with new WChar[] (see DuplicateWideString); from then on the
// list frees it with delete[], also at once when the list is full.

struct DBEditError {
  DBEditErrorType kind = DBEDITERROR_GENERAL;
  WChar* text = nullptr;
};

// Errors of the current edit; a non-empty list makes the outermost EndEdit
// fail and roll the edit back. Written by the editing thread and, through
// the scripts' Database_AddEditError, by calculation workers: Add and Clear
// hold the list's lock, and Count() may be read from any thread.
class VORN_API CDBEditErrorList {
 public:
  static constexpr int kCapacity = 1001;

  CDBEditErrorList() = default;
  CDBEditErrorList(const CDBEditErrorList& other);
  CDBEditErrorList& operator=(const CDBEditErrorList& other);
  virtual ~CDBEditErrorList();

  // Takes ownership of text; a full list frees it and keeps its entries.
  void Add(DBEditErrorType kind, WChar* text);
  void Clear();
  int Count() const { return count_.load(std::memory_order_acquire); }
  // index must lie in 0..Count()-1.
  DBEditError* GetError(int index) { return &errors_[index]; }
  const DBEditError* GetError(int index) const { return &errors_[index]; }

 private:
  void CopyFrom(const CDBEditErrorList& other);

  DBEditError errors_[kCapacity];
  std::atomic<int32_t> count_{0};
  std::mutex lock_;
};

struct CompilerError {
  int32_t position = 0;  // character position in the script; 0 or -1 when not tied to one
  WChar* text = nullptr;
};

// Compiler errors handed in by the caller of a compiling operation.
class VORN_API CCompilerErrorList {
 public:
  static constexpr int kCapacity = 10;

  CCompilerErrorList() = default;
  CCompilerErrorList(const CCompilerErrorList& other);
  CCompilerErrorList& operator=(const CCompilerErrorList& other);
  virtual ~CCompilerErrorList();

  // Takes ownership of text; false (and the text freed) when the list is full.
  bool Add(int position, WChar* text);
  void Clear();
  int Count() const { return count_; }
  // index must lie in 0..Count()-1.
  CompilerError* GetError(int index) { return &errors_[index]; }
  const CompilerError* GetError(int index) const { return &errors_[index]; }

 private:
  CompilerError errors_[kCapacity];
  int32_t count_ = 0;
};

// A heap copy (new WChar[]) of a NUL-terminated text, for the error lists;
// nullptr for nullptr.
VORN_API WChar* DuplicateWideString(const WChar* text);

}  // namespace qor
