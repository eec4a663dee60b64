/*
 * Takes a table with a row number field through insertion, moving, exchange, undo and deletion,
 * and compares the whole plan with a fixed string after each. Every expected string builds on the
 * one before, so the steps depend on their order and the first mismatch stops the rest. Steps are
 * looked up by name each time, since their rows keep changing. Plan renders the table as
 * "row:name" pairs, which shows both the numbers and the listing order.
 */
#include "examples/demo/rowdemo.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/debugtext.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

// "row:name" of every step, in the order the table lists them.
std::string Plan(qor::CDBTable* t) {
  CFileAddressList list;
  t->GetAllRecords(&list);
  std::string out;
  for (int k = 0; k < list.GetCount(); ++k) {
    qor::CDBRecord* r = t->CreateRecordMap(list[k]);
    if (r == nullptr) return "?";
    if (k > 0) out += ' ';
    out += t->GetRecordNoField()->CellValueText(r, false);
    out += ':';
    out += t->GetField(u"name")->CellValueText(r, false);
    r->Free();
  }
  return out;
}

// The step named name, or page -1.
FileAddress Step(qor::CDBTable* t, const char16_t* name) {
  CFileAddressList list;
  t->GetAllRecords(&list);
  for (int k = 0; k < list.GetCount(); ++k) {
    qor::CDBRecord* r = t->CreateRecordMap(list[k]);
    if (r == nullptr) continue;
    // Each 16-bit unit is cut down to one char, which is right for ASCII names like the ones used
    // here.
    const bool match = t->GetField(u"name")->CellValueText(r, false) ==
                       std::string(name, name + std::char_traits<char16_t>::length(name));
    r->Free();
    if (match) return list[k];
  }
  return FileAddress{-1, 0};
}

// The record is filled but not yet in the table; the caller passes the address to AddRecord or
// InsertRecord. Page -1 reports a failure, as in Step.
FileAddress NewStep(qor::CDBTable* t, const char16_t* name) {
  const FileAddress at = t->NewRecord();
  qor::CDBRecord* r = t->CreateRecordMap(at);
  if (r == nullptr) return FileAddress{-1, 0};
  const bool set = t->GetField(u"name")->SetString(r, name);
  r->Free();
  return set ? at : FileAddress{-1, 0};
}

}  // namespace

bool RowTour(const std::filesystem::path& dir) {
  const std::u16string path = (dir / "plan.vrd").u16string();
  const std::u16string protection = (dir / "plan.vrp").u16string();
  bool ok = false;
  {
    qor::CDatabase db(64, false, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) return false;
    qor::CDBTable* t = db.GetTable(db.AddTable(u"plan", qor::TABLETYPE_NORMAL));
    ok = t != nullptr && t->AddField(u"name", qor::FIELDTYPE_MEMO) > 0 && t->AddRecordNoField(true) != nullptr;
    for (const char16_t* name : {u"cut", u"drill", u"paint", u"pack"}) {
      ok = ok && t->AddRecord(NewStep(t, name), true);
    }
    // Runs one change and compares the plan after it. Once ok is false nothing more is run,
    // because later expectations would start from the wrong plan.
    auto step = [&](const char* what, const std::function<bool()>& run, const std::string& expected) {
      if (!ok) return;
      ok = run();
      const std::string plan = Plan(t);
      std::printf("%-30s %s\n", what, plan.c_str());
      ok = ok && plan == expected;
    };
    step("numbered as added:", [] { return true; }, "0:cut 1:drill 2:paint 3:pack");
    // The new record takes the row of the target: paint was 2, so deburr becomes 2, and paint and
    // pack go to 3 and 4.
    step("deburr inserted before paint:",
         [&] { return t->InsertRecord(NewStep(t, u"deburr"), Step(t, u"paint")); },
         "0:cut 1:drill 2:deburr 3:paint 4:pack");
    // pack goes from row 4 to row 1, and the three steps from drill to paint each move down by
    // one.
    step("pack moved to row 1:", [&] { return t->MoveReocrdToTargetRow(Step(t, u"pack"), 1); },
         "0:cut 1:pack 2:drill 3:deburr 4:paint");
    // Only the two named rows trade numbers, 0 and 4; those between them stay.
    step("cut and paint exchanged:", [&] { return t->ExchangeRowno(Step(t, u"cut"), Step(t, u"paint")); },
         "0:paint 1:pack 2:drill 3:deburr 4:cut");
    // One Undo restores both rows, so the exchange counts as a single edit.
    step("the exchange undone:", [&] { db.Undo(); return true; }, "0:cut 1:pack 2:drill 3:deburr 4:paint");
    // Deletion leaves no gap: deburr goes from 3 to 2 and paint from 4 to 3.
    step("drill deleted:", [&] { return t->DeleteRecord(Step(t, u"drill")); }, "0:cut 1:pack 2:deburr 3:paint");
    if (ok) {
      // deburr was the fifth record made, so its ID is 4 although its row is now 2; the text form
      // shows that the two numbers are independent.
      qor::CDBRecord* r = t->CreateRecordMap(Step(t, u"deburr"));
      const char* text = r != nullptr ? RecordToString(static_cast<int64_t>(reinterpret_cast<uintptr_t>(r))) : nullptr;
      const std::string shown = text != nullptr ? text : "(null)";
      // The text is a new array that the caller has to delete; it has been copied by now, and
      // deleting null does nothing.
      delete[] text;
      if (r != nullptr) r->Free();
      std::printf("text form of deburr:\n%s\n", shown.c_str());
      ok = shown == "{\n\tname:~%@InnerID@%,type:0,isScriptField:false,value:4\n"
                    "\tname:[VRDRecNo],type:1,isScriptField:false,value:2\n"
                    "\tname:name,type:3,isScriptField:false,value:deburr\n}";
    }
    // The database is closed before its files are removed. The removals use the error code form,
    // so a file that is not there raises no exception.
    db.Close();
  }
  std::error_code error;
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  std::printf("row numbers: %s\n", ok ? "as expected" : "NOT as expected");
  return ok;
}
