/*
 * Turns findings into UTF-8 lines and appends them to one file shared by the whole process. A
 * Generate call opens the file, WriteLog formats a line, converts it and writes it at the running
 * offset, and Close lets go of the file so that another can be opened. The file, offset, failure
 * flag and path live in a single state object, whose mutex covers opening, writing and closing.
 */
#include "maintenance/errorlogfile.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "field/field.h"
#include "platform/os/file.h"
#include "platform/os/system.h"
#include "platform/os/text.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

struct LogState {
  std::mutex mutex;
  std::unique_ptr<os::File> file;
  // Where the next line starts; it moves on only after a write has succeeded.
  uint64_t offset = 0;
  bool failed = false;
  WChar path[CErrorLogFile::kMaxPath] = {};
};

LogState& State() {
  // Never destroyed: objects torn down at exit may still report.
  static LogState* state = new LogState;
  return *state;
}

void AppendNumber(WString* out, long long value) {
  // The digits and the minus sign are ASCII, so widening each char gives the right UTF-16 unit.
  std::string digits = std::to_string(value);
  out->append(digits.begin(), digits.end());
}

// The key part's value: an int32 or int64 key read through the getters, so a
// pending calculation runs first; nothing for another type or a cell that
// cannot be read (a damaged record must still get its line).
void AppendKey(WString* out, CDBField* key, CDBRecord* record) {
  try {
    if (key->Type() == FIELDTYPE_INT) {
      AppendNumber(out, key->GetInteger(record));
    } else if (key->Type() == FIELDTYPE_INT64) {
      AppendNumber(out, key->GetInt64(record));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the record, so it goes on to the caller; other
    // exceptions just leave the value empty.
    throw;
  } catch (...) {
  }
}

void OpenLocked(LogState& s, const WString& path) {
  // Set first, so that each early return below leaves the log failed.
  s.failed = true;
  if (path.size() >= static_cast<size_t>(CErrorLogFile::kMaxPath)) return;
  // Kept before the open is tried, so the path also names a file that could not be created. The
  // longest path accepted has 259 units; a longer one has returned already and leaves the old path
  // in place.
  path.copy(s.path, path.size());
  s.path[path.size()] = 0;
  // Reports go to the real disk: a test's substituted file system holds
  // database files, and its fault counters must not see report lines.
  std::unique_ptr<os::File> file;
  if (os::PosixFileSystem()->Open(path, os::OpenMode::CreateAlways, os::OpenOptions{}, &file) !=
      os::Status::Ok) {
    return;
  }
  s.file = std::move(file);
  s.offset = 0;
  s.failed = false;
}

}  // namespace

void CErrorLogFile::GenerateErrorLogFile(const WChar* name) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) return;
  OpenLocked(s, os::PathJoin(os::ExecutableDirectory(), name != nullptr ? name : u""));
}

void CErrorLogFile::GenerateLocalErrorLogFile(const WChar* path) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.file) return;
  OpenLocked(s, path != nullptr ? WString(path) : WString());
}

const WChar* CErrorLogFile::GetErrorFileFullName() { return State().path; }

bool CErrorLogFile::IsOpen() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.file != nullptr;
}

bool CErrorLogFile::IsFailed() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.failed;
}

WString CErrorLogFile::FormatLine(CDBTable* table, CDBField* field, CDBRecord* record,
                                  const WString& text) {
  if (text.empty()) return {};
  WString line;
  if (table != nullptr) {
    line += u"表为";
    line += table->Name();
    line += u",Index=";
    AppendNumber(&line, table->Index());
    line += u",";
  }
  if (field != nullptr) {
    line += u"字段为";
    line += field->Name();
    line += u",Index=";
    AppendNumber(&line, field->Index());
    line += u",";
  }
  if (table != nullptr && record != nullptr) {
    if (CDBField* key = table->PrimaryKeyField(); key != nullptr) {
      line += u"记录的ID值=";
      AppendKey(&line, key, record);
      line += u",";
    }
    line += u"记录Page=";
    AppendNumber(&line, record->Addr().page);
    line += u",offset=";
    AppendNumber(&line, record->Addr().offset);
    line += u",";
  }
  line += text;
  if (line.back() != u'\n') line += u'\n';
  return line;
}

void CErrorLogFile::WriteLog(CDBTable* table, CDBField* field, CDBRecord* record, WString& text) {
  // Formatted before the lock is taken: reading the key may run a calculation, and if that
  // reported through WriteLog it would wait for a mutex its own thread holds.
  WString line = FormatLine(table, field, record, text);
  text.clear();
  if (line.empty()) return;
  std::string bytes = os::Utf16ToUtf8Lossy(line);
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.file || s.failed) return;
  if (s.file->Write(s.offset, bytes.data(), bytes.size()) != os::Status::Ok) {
    // The file stays open, so a Generate call still returns early; Close must come first before a
    // new open can clear the flag.
    s.failed = true;
    return;
  }
  s.offset += bytes.size();
}

void CErrorLogFile::Close() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.file) return;
  if (s.file->Close() != os::Status::Ok) s.failed = true;
  s.file.reset();
}

}  // namespace qor
