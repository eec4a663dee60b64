// The error report log: one process-wide UTF-8 text file (no byte-order
// mark) into which the library writes its internal errors, one line a call.
//
// File: "VORNErrorReport.log" in the host executable's folder, unless a
// path was set with SetLogFilePath. The file is opened at the first line;
// opening a path for the first time empties it, reopening the same path
// after Close appends. A file that cannot be opened or written loses the
// line silently (a log must never fail its caller). The log always writes to
// the real disk (os::PosixFileSystem), never through a file system that a
// test substituted.
//
// Line (the parts in brackets only when their object is given):
//   [数据库为<database>,] [表为<table>,Index=<table index>,]
//   [字段为<field>,Index=<field index>,] [记录Page=<page>,offset=<offset>,]...
//   <message>, then "\n" unless the message already ends with one.
// Numbers are decimal. A database part is written for a non-empty name; a
// table (field) part for every table-level (field-level) call, with an empty
// name when none is given; a record part for each address unless both its
// page and offset are kNoRecordAddress. An empty message writes nothing.
//
// The trailing int of every call is the caller's level: 0 an internal fault,
// 1 a refused request; it does not change the line.
//
// Thread use: every operation may be called from any thread; lines are
// written whole, one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace os {
class File;
}

inline constexpr int32_t kNoRecordAddress = -2147483647;

class CErrorReportLog {
 public:
  static constexpr const char16_t* kFileName = u"VORNErrorReport.log";

  static CErrorReportLog* GetInstance();

  CErrorReportLog();
  ~CErrorReportLog();
  CErrorReportLog(const CErrorReportLog&) = delete;
  CErrorReportLog& operator=(const CErrorReportLog&) = delete;

  // Each returns true when a line was written to the file.
  bool SetDBErrorIntoFile(const char16_t* dbName, const char16_t* message, int level);
  bool SetTableErrorIntoFile(const char16_t* dbName, const char16_t* tableName, int tableIndex,
                             int32_t page, int32_t offset, const char16_t* message, int level);
  bool SetTableWithTwoRecsErrorIntoFile(const char16_t* dbName, const char16_t* tableName,
                                        int tableIndex, int32_t page1, int32_t offset1,
                                        int32_t page2, int32_t offset2, const char16_t* message,
                                        int level);
  bool SetFieldErrorIntoFile(const char16_t* dbName, const char16_t* tableName, int tableIndex,
                             const char16_t* fieldName, int fieldIndex, const char16_t* message,
                             int level);
  bool SetCellErrorIntoFile(const char16_t* dbName, const char16_t* tableName, int tableIndex,
                            const char16_t* fieldName, int fieldIndex, int32_t page,
                            int32_t offset, const char16_t* message, int level);

  // Writes one ready line (a newline is added when missing; empty: nothing).
  bool WriteLine(std::u16string_view line);

  // Moves the log to another file (closing the current one); an empty path
  // restores the default in the executable's folder.
  void SetLogFilePath(std::u16string_view path);
  // The file the next line goes to.
  std::u16string GetLogFilePath() const;
  // Closes the file; the next line opens it again (appending).
  void Close();

  // The line a call would write, without writing it (empty for an empty
  // message). Context parts as described above; records holds pairs of
  // (page, offset) and recordCount is 0, 1 or 2.
  struct Context {
    const char16_t* dbName = nullptr;
    bool hasTable = false;
    const char16_t* tableName = nullptr;
    int tableIndex = 0;
    bool hasField = false;
    const char16_t* fieldName = nullptr;
    int fieldIndex = 0;
    int recordCount = 0;
    int32_t records[2][2] = {{0, 0}, {0, 0}};
  };
  static std::u16string FormatLine(const Context& context, const char16_t* message);

 private:
  bool Write(const Context& context, const char16_t* message);
  bool WriteLocked(std::u16string_view line);
  std::u16string PathLocked() const;

  mutable std::mutex mutex_;
  std::u16string path_;        // set path; empty for the default
  std::u16string openedPath_;  // path of the open (or last opened) file
  std::unique_ptr<os::File> file_;
  uint64_t offset_ = 0;
};
