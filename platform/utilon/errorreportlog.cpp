/*
 * Builds one text line from an error's context and adds it to a log file. The methods that take an
 * error's details fill a Context and pass it to Write, which formats it and then, like WriteLine,
 * takes the mutex and calls WriteLocked. That method opens the file on demand, converts the line
 * to UTF-8 and writes it at offset_, the tracked end of the log. The mutex guards the file handle,
 * both paths and the offset; methods whose names end in Locked expect the caller to hold it.
 */
#include "platform/utilon/errorreportlog.h"

#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"

namespace {

// Decimal digits and the minus sign are ASCII, so widening each char gives valid UTF-16.
void AppendNumber(std::u16string* out, long long value) {
  std::string digits = std::to_string(value);
  out->append(digits.begin(), digits.end());
}

void AppendText(std::u16string* out, const char16_t* text) {
  if (text != nullptr) out->append(text);
}

}  // namespace

CErrorReportLog* CErrorReportLog::GetInstance() {
  // Never destroyed: objects torn down at exit may still log.
  static CErrorReportLog* instance = new CErrorReportLog;
  return instance;
}

CErrorReportLog::CErrorReportLog() = default;

// Runs only for logs constructed separately, since the GetInstance object is never deleted.
CErrorReportLog::~CErrorReportLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) file_->Close();
}

// Database "a", table "t" with index 3, record (5, 16) and message "bad" give
// "数据库为a,表为t,Index=3,记录Page=5,offset=16,bad" and a newline.
std::u16string CErrorReportLog::FormatLine(const Context& c, const char16_t* message) {
  // Tested before any context is added, so context alone never makes a line; Write takes the empty
  // result as nothing to write.
  if (message == nullptr || message[0] == 0) return {};
  std::u16string line;
  if (c.dbName != nullptr && c.dbName[0] != 0) {
    line += u"数据库为";
    line += c.dbName;
    line += u",";
  }
  if (c.hasTable) {
    line += u"表为";
    AppendText(&line, c.tableName);
    line += u",Index=";
    AppendNumber(&line, c.tableIndex);
    line += u",";
  }
  if (c.hasField) {
    line += u"字段为";
    AppendText(&line, c.fieldName);
    line += u",Index=";
    AppendNumber(&line, c.fieldIndex);
    line += u",";
  }
  // Context is public and its recordCount is set by the caller, so the bound of 2 keeps the reads
  // inside records.
  for (int i = 0; i < c.recordCount && i < 2; ++i) {
    int32_t page = c.records[i][0];
    int32_t offset = c.records[i][1];
    // Both values must match: an address with only one of them equal to kNoRecordAddress is still
    // written.
    if (page == kNoRecordAddress && offset == kNoRecordAddress) continue;
    line += u"记录Page=";
    AppendNumber(&line, page);
    line += u",offset=";
    AppendNumber(&line, offset);
    line += u",";
  }
  line += message;
  if (line.back() != u'\n') line += u'\n';
  return line;
}

namespace {

using Context = CErrorReportLog::Context;

Context TableContext(const char16_t* dbName, const char16_t* tableName, int tableIndex) {
  Context c;
  c.dbName = dbName;
  c.hasTable = true;
  c.tableName = tableName;
  c.tableIndex = tableIndex;
  return c;
}

Context FieldContext(const char16_t* dbName, const char16_t* tableName, int tableIndex,
                     const char16_t* fieldName, int fieldIndex) {
  Context c = TableContext(dbName, tableName, tableIndex);
  c.hasField = true;
  c.fieldName = fieldName;
  c.fieldIndex = fieldIndex;
  return c;
}

// Does not check for room: records holds two pairs, and the callers here add at most two to a
// fresh Context.
void AddRecord(Context* c, int32_t page, int32_t offset) {
  c->records[c->recordCount][0] = page;
  c->records[c->recordCount][1] = offset;
  ++c->recordCount;
}

}  // namespace

bool CErrorReportLog::SetDBErrorIntoFile(const char16_t* dbName, const char16_t* message, int) {
  Context c;
  c.dbName = dbName;
  return Write(c, message);
}

bool CErrorReportLog::SetTableErrorIntoFile(const char16_t* dbName, const char16_t* tableName,
                                            int tableIndex, int32_t page, int32_t offset,
                                            const char16_t* message, int) {
  Context c = TableContext(dbName, tableName, tableIndex);
  AddRecord(&c, page, offset);
  return Write(c, message);
}

bool CErrorReportLog::SetTableWithTwoRecsErrorIntoFile(const char16_t* dbName,
                                                       const char16_t* tableName, int tableIndex,
                                                       int32_t page1, int32_t offset1,
                                                       int32_t page2, int32_t offset2,
                                                       const char16_t* message, int) {
  Context c = TableContext(dbName, tableName, tableIndex);
  AddRecord(&c, page1, offset1);
  AddRecord(&c, page2, offset2);
  return Write(c, message);
}

bool CErrorReportLog::SetFieldErrorIntoFile(const char16_t* dbName, const char16_t* tableName,
                                            int tableIndex, const char16_t* fieldName,
                                            int fieldIndex, const char16_t* message, int) {
  return Write(FieldContext(dbName, tableName, tableIndex, fieldName, fieldIndex), message);
}

bool CErrorReportLog::SetCellErrorIntoFile(const char16_t* dbName, const char16_t* tableName,
                                           int tableIndex, const char16_t* fieldName,
                                           int fieldIndex, int32_t page, int32_t offset,
                                           const char16_t* message, int) {
  Context c = FieldContext(dbName, tableName, tableIndex, fieldName, fieldIndex);
  AddRecord(&c, page, offset);
  return Write(c, message);
}

bool CErrorReportLog::Write(const Context& context, const char16_t* message) {
  // Formatting uses no shared state, so it stays outside the mutex, which then covers just the
  // file work.
  std::u16string line = FormatLine(context, message);
  if (line.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(line);
}

bool CErrorReportLog::WriteLine(std::u16string_view line) {
  if (line.empty()) return false;
  std::u16string text(line);
  if (text.back() != u'\n') text += u'\n';
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(text);
}

std::u16string CErrorReportLog::PathLocked() const {
  if (!path_.empty()) return path_;
  return os::PathJoin(os::ExecutableDirectory(), kFileName);
}

bool CErrorReportLog::WriteLocked(std::u16string_view line) {
  // The log always goes to the real disk: a test's substituted file system
  // holds database files, and its fault counters must not see log lines.
  os::FileSystem* fs = os::PosixFileSystem();
  if (!file_) {
    std::u16string path = PathLocked();
    // openedPath_ outlives the handle: it equals path after Close, which selects appending, and
    // differs for a path not yet opened, which selects an emptied file.
    bool reopen = path == openedPath_;
    os::OpenMode mode = reopen ? os::OpenMode::OpenAlways : os::OpenMode::CreateAlways;
    std::unique_ptr<os::File> file;
    if (fs->Open(path, mode, os::OpenOptions{}, &file) != os::Status::Ok) return false;
    uint64_t size = 0;
    if (reopen && file->Size(&size) != os::Status::Ok) size = 0;
    // The members change only after a successful open, so a failed one leaves file_ null and the
    // next line tries again.
    file_ = std::move(file);
    offset_ = size;
    openedPath_ = path;
  }
  std::string bytes = os::Utf16ToUtf8Lossy(line);
  // A failed write leaves offset_ where it was, so the next line starts at the same place and
  // covers whatever part got through. After 40 bytes written at 100, the next line starts at 140.
  if (file_->Write(offset_, bytes.data(), bytes.size()) != os::Status::Ok) return false;
  offset_ += bytes.size();
  return true;
}

void CErrorReportLog::SetLogFilePath(std::u16string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) {
    file_->Close();
    file_.reset();
  }
  path_.assign(path);
  // Forgetting the opened path makes the next line create the file afresh, even when path names
  // the same file as before.
  openedPath_.clear();
}

std::u16string CErrorReportLog::GetLogFilePath() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PathLocked();
}

// openedPath_ is kept here, unlike in SetLogFilePath, and that is what lets the next line append.
void CErrorReportLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  file_->Close();
  file_.reset();
}
