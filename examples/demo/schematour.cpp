/*
 * Fills a table in a new database, changes its fields while it holds records, then opens the files
 * again and compares the contents with values worked out from each part's number. The first
 * database object is closed and gone before the second takes the same four paths, so the check
 * reads what reached the files. ChangeSchema needs the table MakeParts leaves, and CheckParts
 * expects the result of both. A failing step stops the chain, and the files are removed either
 * way.
 */
#include "examples/demo/schematour.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

namespace {

constexpr int kParts = 6;

struct Files {
  std::u16string path, protection, temp, tempProtection;
};

bool OpenAgain(qor::CDatabase& db, const Files& f) {
  return db.Open(f.path.c_str(), f.protection.c_str(), FILEMODE_NORMAL, false, false, f.temp.c_str(), false,
                 false, f.tempProtection.c_str());
}

// Part n has Number n, Weight n * 1.5 and Note 100 + n.
bool MakeParts(qor::CDatabase& db) {
  qor::CDBTable* parts = db.GetTable(db.AddTable(u"Part", qor::TABLETYPE_NORMAL));
  // AddField returns the new field's index, and the loop below uses the fixed indexes 1 to 3, so
  // any other result ends the tour here.
  if (parts == nullptr || parts->AddField(u"Number", qor::FIELDTYPE_INT) != 1 ||
      parts->AddField(u"Weight", qor::FIELDTYPE_DOUBLE) != 2 || parts->AddField(u"Note", qor::FIELDTYPE_INT) != 3) {
    return false;
  }
  for (int n = 1; n <= kParts; ++n) {
    const FileAddress at = parts->NewRecord();
    qor::RecordFreeGuard record(parts->CreateRecordMap(at));
    if (record.get() == nullptr) return false;
    parts->GetField(1)->SetInteger(record.get(), n);
    parts->GetField(2)->SetDouble(record.get(), n * 1.5);
    parts->GetField(3)->SetInteger(record.get(), 100 + n);
    if (!parts->AddRecord(at, true)) return false;
  }
  return true;
}

// Code (int64) goes between Number and Weight, takes 1000 + Number and
// becomes a unique index; Note goes.
bool ChangeSchema(qor::CDatabase& db) {
  qor::CDBTable* parts = db.GetTable(u"Part");
  // Inserting at 2 moves Weight to 3 and Note to 4, which is why later steps find fields by name.
  if (!parts->InsertField(2, u"Code", qor::FIELDTYPE_INT64)) return false;
  qor::CDBField* code = parts->GetField(u"Code");
  CFileAddressList list;
  parts->GetAllRecords(&list);
  for (int i = 0; i < list.GetCount(); ++i) {
    qor::RecordFreeGuard record(parts->CreateRecordMap(list[i]));
    code->SetInt64(record.get(), 1000 + parts->GetField(u"Number")->GetInteger(record.get()));
  }
  // The codes 1001 to 1006 are already written, so the unique index is made over values that all
  // differ.
  if (!code->SetIndexField(true) || !code->SetDuplicate(false)) return false;
  parts->DeleteField(parts->FindField(u"Note"));
  std::printf("schema: Part has %d fields after inserting Code and deleting Note\n", parts->FieldCount());
  return true;
}

bool CheckParts(qor::CDatabase& db) {
  qor::CDBTable* parts = db.GetTable(u"Part");
  if (parts == nullptr || parts->FindField(u"Note") != -1 || parts->FindField(u"Code") != 2) return false;
  qor::CDBField* code = parts->GetField(u"Code");
  CFileAddressList list;
  parts->GetAllRecords(&list);
  bool ok = list.GetCount() == kParts && code->IsIndexField() && !code->IsDuplicate();
  for (int i = 0; i < list.GetCount(); ++i) {
    qor::RecordFreeGuard record(parts->CreateRecordMap(list[i]));
    const int number = parts->GetField(u"Number")->GetInteger(record.get());
    const int64_t value = code->GetInt64(record.get());
    const double weight = parts->GetField(u"Weight")->GetDouble(record.get());
    std::printf("  part %d: code %lld, weight %.1f\n", number, static_cast<long long>(value), weight);
    // Small multiples of 1.5 are exact in binary, so == holds without a tolerance: part 3 must
    // give 4.5.
    ok = ok && value == 1000 + number && weight == number * 1.5;
  }
  // The unique index refuses a code another part holds.
  if (list.GetCount() > 1) {
    qor::RecordFreeGuard record(parts->CreateRecordMap(list[0]));
    // % binds first, so the code is another part's: Number 1 gives 1000 + 1 + 1 = 1002, and Number
    // 6 wraps to 1000 + 0 + 1 = 1001. The write must return false.
    ok = ok && !code->SetInt64(record.get(), 1000 + parts->GetField(u"Number")->GetInteger(record.get()) % kParts + 1);
  }
  return ok;
}

}  // namespace

bool SchemaTour(const std::u16string& dir) {
  const Files files{dir + u"/schema.vrd", dir + u"/schema.vrp", dir + u"/schema.tmp", dir + u"/schema.tmpp"};
  bool ok = false;
  {
    qor::CDatabase db(256, false, false);
    ok = db.New(files.path.c_str(), files.protection.c_str(), files.temp.c_str(), files.tempProtection.c_str(), 0) &&
         MakeParts(db) && ChangeSchema(db);
    db.Close();
  }
  if (ok) {
    qor::CDatabase db(256, false, false);
    ok = OpenAgain(db, files) && CheckParts(db);
    std::printf("schema tour after reopening: %s\n", ok ? "every value in place" : "FAILED");
  }
  std::error_code error;
  for (const std::u16string& file : {files.path, files.protection, files.temp, files.tempProtection,
                                     files.path + u".vornlog", files.path + u".vornlog.assist"}) {
    // The error_code form does not throw, and a file that was never made is no error.
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  return ok;
}
