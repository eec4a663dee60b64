// A minimal host: links the installed library alone and uses it through
// the exported classes: a database with a table, a record edited, undone
// and found again after reopening.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

namespace {

// Returns the exit code, so a caller can either leave main with it or keep it in result and go on
// to the cleanup.
int Fail(const char* what) {
  std::printf("consumer: %s failed\n", what);
  return 1;
}

// The value of field "n" in the table's only record, or -1.
int OnlyValue(qor::CDBTable* table) {
  CFileAddressList list;
  table->GetAllRecords(&list);
  // Checked before list[0] is read. The -1 cannot be mistaken for a stored value, as this program
  // stores only 7 and 8.
  if (list.GetCount() != 1) return -1;
  qor::CDBRecord* record = table->CreateRecordMap(list[0]);
  if (record == nullptr) return -1;
  const int value = table->GetField(u"n")->GetInteger(record);
  record->Free();
  return value;
}

}  // namespace

int main() {
  std::printf("vorn %s\n", qor::VersionText());
  namespace fs = std::filesystem;
  std::error_code error;
  // The process ID keeps runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("vorn-consumer-" + std::to_string(::getpid()));
  fs::create_directories(dir, error);
  const std::u16string path = (dir / "host.vrd").u16string();
  const std::u16string protection = (dir / "host.vrp").u16string();
  int result = 0;
  {
    // The block ends this database's life before the second one opens the same files.
    qor::CDatabase db(16, false, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) return Fail("New");
    qor::CDBTable* table = db.GetTable(db.AddTable(u"t", qor::TABLETYPE_NORMAL));
    if (table == nullptr || table->AddField(u"n", qor::FIELDTYPE_INT) < 0) return Fail("schema");
    const FileAddress at = table->NewRecord();
    qor::CDBRecord* record = table->CreateRecordMap(at);
    if (record == nullptr) return Fail("NewRecord");
    // 7 is set before the record is added and 8 afterwards, so one Undo takes back the 8 and
    // leaves the record in place with 7.
    table->GetField(u"n")->SetInteger(record, 7);
    record->Free();
    if (!table->AddRecord(at, true)) return Fail("AddRecord");
    record = table->CreateRecordMap(at);
    if (record == nullptr || !table->GetField(u"n")->SetInteger(record, 8)) return Fail("SetInteger");
    record->Free();
    db.Undo();
    if (OnlyValue(table) != 7) result = Fail("Undo");
    db.Close();
  }
  {
    qor::CDatabase db(16, false, false);
    // A new object has nothing loaded from before, so the 7 must come from the files.
    if (!db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false, nullptr, false,
                 false, nullptr)) {
      result = Fail("Open");
    } else if (db.GetTable(u"t") == nullptr || OnlyValue(db.GetTable(u"t")) != 7) {
      result = Fail("reading after reopen");
    }
  }
  // The overload with an error code does not throw, so a failed removal does not change the
  // result.
  fs::remove_all(dir, error);
  return result;
}
