// Compiles a script of a table and runs it on the table's records.
#include "examples/demo/fielddemo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "field/field.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace demo {

namespace {

// A new record of the table with its first own field (a key) set first.
qor::CDBRecord* AddRecord(qor::CDatabase& db, qor::CDBTable* table, const char16_t* keyField, int key) {
  // The record gets its address first, is filled through a map of that address, and joins the
  // table only at AddRecord, so the table receives it with its key already in place.
  const FileAddress at = table->NewRecord();
  qor::CDBRecord* record = table->CreateRecordMap(at);
  if (record == nullptr) return nullptr;
  db.BeginAtom();
  table->GetField(keyField)->DirectSetInteger(record, key);
  db.EndAtom();
  // A refused record leaves no map behind: it is freed here and the caller sees null. On success
  // the caller owns the returned map and has to Free it.
  if (!table->AddRecord(at, false)) {
    record->Free();
    return nullptr;
  }
  return record;
}

// The order matters: 编号 becomes the primary key of the wall table before 墙号 is made a foreign key
// to that table. Field results are tested with > 0 because position 0 is taken by the record's own
// ID.
bool BuildSchema(qor::CDatabase& db) {
  const int walls = db.AddTable(u"墙", qor::TABLETYPE_NORMAL);
  const int windows = db.AddTable(u"窗", qor::TABLETYPE_NORMAL);
  if (walls < 0 || windows < 0) return false;
  qor::CDBTable* wall = db.GetTable(walls);
  qor::CDBTable* window = db.GetTable(windows);
  const int id = wall->AddField(u"编号", qor::FIELDTYPE_INT);
  const bool ok = id > 0 && wall->AddField(u"厚度", qor::FIELDTYPE_DOUBLE) > 0 &&
                  window->AddField(u"墙号", qor::FIELDTYPE_INT) > 0 && wall->GetField(id)->SetPrimaryKeyField();
  return ok && window->GetField(u"墙号")->SetForeignKeyField(wall);
}

}  // namespace

// The schema is made in one database object and closed, then used through a second one, so the
// script compiles against keys read back from the file.
bool FieldScriptTour(const std::filesystem::path& dir) {
  const std::u16string path = (dir / "fields.vrd").u16string();
  const std::u16string protection = (dir / "fields.vrp").u16string();
  bool ok = false;
  {
    qor::CDatabase db(256, false, false);
    if (!db.New(path.c_str(), protection.c_str(), nullptr, nullptr, 0) || !BuildSchema(db)) {
      std::printf("field script: the schema could not be made\n");
      return false;
    }
    db.Close();
  }
  qor::CDatabase db(256, false, false);
  if (!db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false, nullptr, false, false, nullptr)) {
    std::printf("field script: reopening failed\n");
    return false;
  }
  qor::CDBTable* wall = db.GetTable(u"墙");
  qor::CDBTable* window = db.GetTable(u"窗");
  // The windows refer to the walls crosswise: window 1 to wall 2 and window 2 to wall 1. A script
  // that matched records by position instead of by key would print 240 and 370, not the wanted 370
  // and 240.
  qor::CDBRecord* walls[2] = {AddRecord(db, wall, u"编号", 1), AddRecord(db, wall, u"编号", 2)};
  qor::CDBRecord* windows[2] = {AddRecord(db, window, u"墙号", 2), AddRecord(db, window, u"墙号", 1)};
  if (walls[0] && walls[1] && windows[0] && windows[1]) {
    wall->GetField(u"厚度")->SetDouble(walls[0], 0.24);
    wall->GetField(u"厚度")->SetDouble(walls[1], 0.37);
    // The window's wall, through the key 墙号, gives the thickness.
    const char16_t text[] = u"double out; void main() { out = 墙号~.厚度 * 1000; }";
    const std::u16string table = (std::filesystem::temp_directory_path() / "vorn_demo_DBCAysTable.wat").u16string();
    qor::CCompiler compiler(table.c_str());
    std::unique_ptr<qor::CCompilerInfo> unit(compiler.Compile(text, &db, window, nullptr, qor::START_RESOLVER));
    qor::CNonterminalInfo* value = unit ? unit->GetNonterminalInfo(false) : nullptr;
    auto* program = value ? dynamic_cast<CProgramExeNode*>(value->GetExeNode(false)) : nullptr;
    const qor::CNonterminalInfo_VarDefine* out = unit ? unit->FindVarDefine(u"out") : nullptr;
    if (program && out) {
      ok = true;
      const double want[2] = {370, 240};
      for (int i = 0; i < 2; ++i) {
        // A new runtime info per window keeps one run's globals out of the next. BeginRun comes
        // before GetData because it is given the size of the global area.
        CExeNodeRuntimeInfo info;
        info.BeginRun(static_cast<int32_t>(unit->GlobalSize()));
        // What goes into the slot is the record pointer itself, hence the size of a pointer. The
        // script's bare field names are resolved against this record.
        std::memcpy(info.GetData() + unit->MainTableOffset(), &windows[i], sizeof windows[i]);
        CExeNode* start = program->GetStartFunc();
        start->Execute(&info);  // through the node's virtual call
        double result = 0;
        // The result is copied out before EndRun closes the run.
        std::memcpy(&result, info.SlotAddress(out->m_Offset, true), sizeof result);
        info.EndRun();
        std::printf("field script: window %d reads its wall's 厚度 through 墙号: %.0f mm\n", i + 1, result);
        // The product need not be exact in binary, as 0.37 has no exact double, so a small
        // tolerance replaces equality.
        ok = ok && result > want[i] - 1e-9 && result < want[i] + 1e-9;
      }
    } else {
      std::printf("field script: did not compile\n");
    }
  }
  // The maps are freed before the database closes. Null entries stand for records that AddRecord
  // above could not make.
  for (qor::CDBRecord* r : {walls[0], walls[1], windows[0], windows[1]}) {
    if (r) r->Free();
  }
  db.Close();
  std::error_code error;
  for (const std::u16string& file : {path, protection, path + u".vornlog", path + u".vornlog.assist"}) {
    std::filesystem::remove(std::filesystem::path(file), error);
  }
  return ok;
}

}  // namespace demo
