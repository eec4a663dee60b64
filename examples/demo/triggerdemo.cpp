// An after-add trigger numbers each new wall; a calculated field, made by a
// registered calculator factory, gives its area; undo takes the wall back.
#include "examples/demo/triggerdemo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "compiler/vorncompiler.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "table/record.h"
#include "table/table.h"
#include "table/trigger.h"
#include "vorn/vorndbmgr.h"

namespace demo {

namespace {

// The trigger's "Field_" native: writes the cell it is called on.
void FieldPut(void* block) {
  // The arguments lie in one block in the order of the script's declaration: field pointer at byte
  // 0, record pointer at 8, int at 16. A change to the declared parameters must be matched by
  // these offsets.
  qor::CDBField* field;
  qor::CDBRecord* record;
  int32_t value;
  std::memcpy(&field, block, 8);
  std::memcpy(&record, static_cast<char*>(block) + 8, 8);
  std::memcpy(&value, static_cast<char*>(block) + 16, 4);
  if (record != nullptr) field->SetInteger(record, value);
}

// 面积 = 长 x 高, computed for each record it is asked for.
struct Area : qor::CDBFieldCalculator {
  using CDBFieldCalculator::CDBFieldCalculator;
  // Both factors come from the record passed in, so one calculator object serves any record of the
  // table. The result goes to the field the calculator was made for.
  void Execute(qor::CDBRecord* record) override {
    qor::CDBTable* table = record->Table();
    const double area = table->GetField(u"长")->GetDouble(record) * table->GetField(u"高")->GetDouble(record);
    Field()->InnerSetDouble(record, area);
  }
};
qor::CDBFieldCalculator* MakeArea(qor::CDBField* field, int64_t id) { return new Area(field, id); }

}  // namespace

bool TriggerTour(const std::filesystem::path& dir) {
  const std::u16string path = (dir / "triggers.vrd").u16string();
  const std::u16string protection = (dir / "triggers.vrp").u16string();
  bool ok = false;
  {
    qor::CDatabase db(256, true, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0)) return false;
    const int walls = db.AddTable(u"墙", qor::TABLETYPE_NORMAL);
    qor::CDBTable* wall = walls >= 0 ? db.GetTable(walls) : nullptr;
    ok = wall != nullptr && wall->AddField(u"编号", qor::FIELDTYPE_INT) > 0 &&
         wall->AddField(u"长", qor::FIELDTYPE_DOUBLE) > 0 && wall->AddField(u"高", qor::FIELDTYPE_DOUBLE) > 0 &&
         wall->AddField(u"面积", qor::FIELDTYPE_DOUBLE) > 0 && db.CompileAll(nullptr, true);
    if (ok) {
      // The native and the factory are registered before the trigger code and the calculator
      // script that name them.
      qor::g_Compiler.RegisterFunc(u"Field_Put", reinterpret_cast<void*>(&FieldPut));
      db.RegisterCalculatorCreateFunc(u"面积", &MakeArea);
      qor::CCompilerErrorList errors;
      qor::CDBTrigger* trigger = wall->AddAfterAddRecordTrigger();
      if (trigger != nullptr) {
        // The script passes only 101; the field and the record it is called on fill the first two
        // arguments of FieldPut. The number is a constant, so both walls get 101.
        trigger->SetCode(u"__declspec(dllimport) void Field_Put(void* f, void* r, int v);"
                         u"void main() { 编号.Put(101); }",
                         errors, true);
      }
      wall->GetField(u"面积")->SetCalculatorScript(u"面积", errors);
      // Both scripts report into the same list, so one count covers them, and a trigger without an
      // executor fails too.
      ok = trigger != nullptr && trigger->Executor() != nullptr && errors.Count() == 0;
    }
    for (int i = 0; ok && i < 2; ++i) {
      const FileAddress at = wall->NewRecord();
      qor::CDBRecord* record = wall->CreateRecordMap(at);
      db.BeginAtom();
      // The sizes go in before AddRecord, so the area has its factors: 3.0 * 2.5 = 7.50 for the
      // first wall and 4.0 * 2.5 = 10.00 for the second.
      wall->GetField(u"长")->DirectSetDouble(record, 3.0 + i);
      wall->GetField(u"高")->DirectSetDouble(record, 2.5);
      db.EndAtom();
      ok = wall->AddRecord(at, false);
      if (ok) {
        std::printf("trigger: new wall given 编号 %d by its trigger, 面积 calculated %.2f\n",
                    wall->GetField(u"编号")->GetInteger(record), wall->GetField(u"面积")->GetDouble(record));
      }
      // Runs after a refused add as well, because ok is tested only at the top of the loop.
      record->Free();
    }
    if (ok) {
      // Two walls were added, each by its own AddRecord; one undo must take back just the second,
      // leaving 1.
      db.Undo();
      std::printf("trigger: after undo %d wall(s) remain\n", wall->InstanceRecordCount());
      ok = wall->InstanceRecordCount() == 1;
    }
    // Reached on failure too, and done while the database is still open.
    db.UnRegisterCalculatorCreateFunc(u"面积");
    db.Close();
  }
  if (!ok) std::printf("trigger: the tour failed\n");
  std::error_code error;
  // The block above has ended, so the database object is gone before its files are removed.
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  return ok;
}

}  // namespace demo
