// Sample host: a short tour of the library.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "examples/demo/boxsearch.h"
#include "examples/demo/recordtext.h"
#include "examples/demo/rowdemo.h"
#include "examples/demo/checkdemo.h"
#include "examples/demo/fielddemo.h"
#include "examples/demo/schematour.h"
#include "examples/demo/scriptdemo.h"
#include "examples/demo/triggerdemo.h"
#include "examples/demo/calcdemo.h"
#include "field/field.h"
#include "fieldtypes/poolfields.h"
#include "fieldtypes/refpools.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

namespace {

// UTF-16 to UTF-8 for printing; an unpaired surrogate becomes U+FFFD.
std::string Narrow(const std::u16string& s) {
  // Each pass takes one code point, which is one or two UTF-16 units, and writes it as one to four
  // bytes.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // Each half of a pair carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600;
      // the ++i consumes the second half, so the loop does not meet it again as an unpaired one.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three bytes hold 4, 6 and 6 bits. 墙 is U+5899 and becomes E5 A2 99.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Four bytes hold 3, 6, 6 and 6 bits, so U+1F600 becomes F0 9F 98 80.
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One edit: a small item with a value in the database's block.
FileAddress StoreValue(qor::CDatabase& db, int32_t value) {
  // BeginEdit is paired with EndEdit on every path, even when the allocation gives no address. The
  // address is returned in both cases, and main reads it back after reopening to see whether the
  // value was kept.
  db.BeginEdit();
  FileAddress at = db.Block()->Alloc(sizeof(value));
  // A negative page means that nothing was allocated, and GetData is then not called.
  if (char* data = at.page >= 0 ? db.Block()->GetData(at) : nullptr) {
    std::memcpy(data, &value, sizeof(value));
    // The flag is true after a write; ReadValue, which changes nothing, passes false.
    db.Block()->ReleaseData(at, true);
  }
  bool ok = db.EndEdit(u"撤销 修改记录", u"重复 修改记录");
  std::printf("edit: stored %d at page %d offset %d (%s)\n", value, at.page, at.offset,
              ok ? "committed" : "failed");
  return at;
}

// Gives -1 when the address yields no data, which main tells apart from the 42 it stored.
int32_t ReadValue(qor::CDatabase& db, FileAddress at) {
  int32_t value = -1;
  if (const char* data = db.Block()->GetData(at)) {
    std::memcpy(&value, data, sizeof(value));
    db.Block()->ReleaseData(at, false);
  }
  return value;
}

const char* TypeName(qor::FieldType type) {
  switch (type) {
    case qor::FIELDTYPE_ID: return "id";
    case qor::FIELDTYPE_INT: return "int";
    case qor::FIELDTYPE_DOUBLE: return "double";
    case qor::FIELDTYPE_INT64: return "int64";
    case qor::FIELDTYPE_BOOL: return "bool";
    case qor::FIELDTYPE_BOX: return "box";
    case qor::FIELDTYPE_VECTOR3D: return "vector3d";
    case qor::FIELDTYPE_FILEADDRESS: return "fileaddress";
    case qor::FIELDTYPE_STREAM: return "stream";
    case qor::FIELDTYPE_MEMO: return "text";
    case qor::FIELDTYPE_COORD3D: return "coord3d";
    case qor::FIELDTYPE_VARIANT: return "variant";
    default: return "other";
  }
}

// A normal table with fields of several types, a table derived from it
// with one field of its own, and a property table.
bool CreateSchema(qor::CDatabase& db) {
  int parts = db.AddTable(u"零件", qor::TABLETYPE_NORMAL);
  // A negative index marks failure; 0 is a valid table, so the test differs from the one for
  // fields below.
  if (parts < 0) return false;
  qor::CDBTable* table = db.GetTable(parts);
  // The chain stops at the first field that fails. Fields count from 1 here because position 0
  // holds the record's ID, which ListRecords reads with GetField(0).
  bool ok = table->AddField(u"编号", qor::FIELDTYPE_INT) > 0 &&
            table->AddField(u"重量", qor::FIELDTYPE_DOUBLE) > 0 &&
            table->AddField(u"序号", qor::FIELDTYPE_INT64) > 0 &&
            table->AddField(u"范围", qor::FIELDTYPE_BOX) > 0 &&
            table->AddField(u"可用", qor::FIELDTYPE_BOOL) > 0 &&
            table->AddField(u"图纸", qor::FIELDTYPE_STREAM) > 0 &&
            table->AddField(u"名称", qor::FIELDTYPE_MEMO) > 0 &&
            table->AddField(u"坐标系", qor::FIELDTYPE_COORD3D) > 0 &&
            table->AddField(u"属性", qor::FIELDTYPE_VARIANT) > 0;
  // Passing the first table as the last argument makes 螺栓 derive from it, so a bolt also has 编号
  // and 重量. After an earlier failure the index is -1, and the next line then stops before looking
  // the table up.
  int bolts = ok ? db.AddTable(u"螺栓", qor::TABLETYPE_NORMAL, table) : -1;
  ok = bolts >= 0 && db.GetTable(bolts)->AddField(u"方向", qor::FIELDTYPE_VECTOR3D) > 0;
  // A macro's index may be 0, so it is tested with >= 0, unlike a field's.
  ok = ok && db.GetTable(bolts)->AddMacro(u"长度") >= 0;
  ok = ok && db.AddTable(u"设置", qor::TABLETYPE_PROP) >= 0;
  std::printf("schema: %d tables created (%s)\n", db.TableCount(), ok ? "ok" : "failed");
  return ok;
}

void ListSchema(qor::CDatabase& db) {
  for (int i = 0; i < db.TableCount(); ++i) {
    qor::CDBTable* t = db.GetTable(i);
    qor::CDBTable* parent = t->ParentTable();
    std::printf("table %d: %s, ID %d, %s%s%s, %d records, record size %d, %d macros\n", i,
                Narrow(t->Name()).c_str(), t->ID(),
                t->Type() == qor::TABLETYPE_PROP ? "property table" : "normal table",
                parent != nullptr ? ", derived from " : "",
                parent != nullptr ? Narrow(parent->Name()).c_str() : "", t->RecordCount(),
                t->RecordSize(), t->MacroCount());
    for (int f = 0; f < t->FieldCount(); ++f) {
      qor::CDBField* field = t->GetField(f);
      std::printf("  field %d: %s %s, offset %d, width %d, null bit %d\n", f,
                  Narrow(field->Name()).c_str(), TypeName(field->Type()), field->Offset(),
                  field->Width(), field->NullFlagIndex());
    }
  }
}

// A new record of the table with 编号 and 重量 set, added as one edit.
FileAddress AddPart(qor::CDBTable* table, int32_t number, double weight) {
  const FileAddress at = table->NewRecord();
  if (qor::CDBRecord* record = table->CreateRecordMap(at)) {
    // A record not added yet takes its values without an edit of their own.
    table->GetField(u"编号")->SetInteger(record, number);
    table->GetField(u"重量")->SetDouble(record, weight);
    // The map is given back before the record is added, as AddRecord needs only the address.
    record->Free();
  }
  // A failure is only printed and the address is returned anyway; RecordTour notices it through
  // its record counts.
  if (!table->AddRecord(at, true)) std::printf("adding a record failed\n");
  return at;
}

void ListRecords(qor::CDBTable* table) {
  CFileAddressList list;
  table->GetAllRecords(&list, true);
  std::printf("  %s: %d records:", Narrow(table->Name()).c_str(), table->RecordCount());
  for (int i = 0; i < list.GetCount(); ++i) {
    qor::CDBRecord* record = table->CreateRecordMap(list[i]);
    if (record == nullptr) continue;
    // The list of a base table also holds records of tables derived from it. The cells are
    // therefore read through the fields of the record's own table, not through those of the table
    // being listed.
    qor::CDBTable* own = record->Table();
    std::printf(" [id %lld %s 编号 %d 重量 %.1f]",
                static_cast<long long>(own->GetField(0)->GetInt64(record)),
                Narrow(own->Name()).c_str(), own->GetField(u"编号")->GetInteger(record),
                own->GetField(u"重量")->GetDouble(record));
    record->Free();
  }
  std::printf("\n");
}

// Adds, reads, deletes, undoes and redoes records; true when every count
// is what the steps should give.
bool RecordTour(qor::CDatabase& db) {
  qor::CDBTable* parts = db.GetTable(u"零件");
  qor::CDBTable* bolts = db.GetTable(u"螺栓");
  if (parts == nullptr || bolts == nullptr) return false;
  // Two parts and one bolt are added. The bolt counts in both tables, so 零件 has 3 records and 螺栓
  // has 1.
  AddPart(parts, 1, 2.5);
  const FileAddress second = AddPart(parts, 2, 4.0);
  AddPart(bolts, 3, 0.5);
  std::printf("records added:\n");
  ListRecords(parts);
  bool ok = parts->RecordCount() == 3 && bolts->RecordCount() == 1;
  parts->DeleteRecord(second);
  std::printf("record 2 deleted:\n");
  ListRecords(parts);
  ok = ok && parts->RecordCount() == 2;
  // Each Undo or Redo moves one edit: the count goes from 2 back to 3, then to 2 again. Ending on
  // the redo leaves part 1 and the bolt, the two records that PooledTour needs.
  db.Undo();
  std::printf("undo:\n");
  ListRecords(parts);
  ok = ok && parts->RecordCount() == 3;
  db.Redo();
  std::printf("redo:\n");
  ListRecords(parts);
  ok = ok && parts->RecordCount() == 2;

  // One cell written through the value road, then undone and redone.
  CFileAddressList list;
  parts->GetAllInstanceRecords(&list);
  qor::CDBRecord* first = list.IsEmpty() ? nullptr : parts->CreateRecordMap(list[0]);
  if (first == nullptr) return false;
  qor::CDBField* weight = parts->GetField(u"重量");
  // The call stands before && so that the value is written even when an earlier count was wrong;
  // the undo below relies on this edit being the latest.
  ok = weight->SetDouble(first, 3.75) && ok;
  std::printf("重量 of id 0 set to %.2f\n", weight->GetDouble(first));
  db.Undo();
  // The same map is read after each step, so these reads also show that an open map follows undo
  // and redo.
  const double undone = weight->GetDouble(first);
  db.Redo();
  const double redone = weight->GetDouble(first);
  std::printf("undo gives %.2f, redo %.2f\n", undone, redone);
  first->Free();
  // Exact comparison works because 2.5 and 3.75 are both exact in binary.
  return ok && undone == 2.5 && redone == 3.75;
}

// The bytes of the record's stream cell, "<null>" for none.
std::string StreamText(qor::CDBField* field, qor::CDBRecord* record) {
  CStream* map = field->CreateStreamMap(record);
  if (map == nullptr) return "<null>";
  // The text is built from pointer and length, as stream bytes carry no terminator to rely on. The
  // copy is made before Unref lets go of the map.
  std::string text(reinterpret_cast<const char*>(map->GetBytes()), static_cast<size_t>(map->GetLength()));
  map->Unref();
  return text;
}

// A stream cell written, undone and redone; with want, the value found
// after reopening.
bool StreamTour(qor::CDatabase& db, const char* want) {
  // A null want selects the writing run; otherwise the stored value is only read and compared. A
  // missing table leaves the list empty, which ends in the same false as a table without records.
  qor::CDBTable* parts = db.GetTable(u"零件");
  CFileAddressList list;
  if (parts != nullptr) parts->GetAllInstanceRecords(&list);
  qor::CDBRecord* first = list.IsEmpty() ? nullptr : parts->CreateRecordMap(list[0]);
  if (first == nullptr) return false;
  qor::CDBField* drawing = parts->GetField(u"图纸");
  bool ok = true;
  if (want == nullptr) {
    const std::string bytes = "drawing v1";
    // Two writes are made so that Undo has an earlier value to return to, "drawing v1", rather
    // than a null cell.
    ok = drawing->SetStream(first, bytes.data(), static_cast<int>(bytes.size()));
    ok = drawing->SetStream(first, "drawing v2", 10) && ok;
    std::printf("图纸 of id 0: %s\n", StreamText(drawing, first).c_str());
    db.Undo();
    const std::string undone = StreamText(drawing, first);
    // The redo also decides what stays in the file: main asks for "drawing v2" after reopening.
    db.Redo();
    const std::string redone = StreamText(drawing, first);
    std::printf("undo gives %s, redo %s\n", undone.c_str(), redone.c_str());
    ok = ok && undone == bytes && redone == "drawing v2";
  } else {
    const std::string stored = StreamText(drawing, first);
    std::printf("图纸 of id 0 after reopening: %s\n", stored.c_str());
    ok = stored == want;
  }
  first->Free();
  return ok;
}

// The record's text cell, "<null>" for none.
std::string TextOf(qor::CDBField* field, qor::CDBRecord* record) {
  // The view is copied and converted before the map is freed. A string map ends with Free, while
  // the stream map in StreamText ends with Unref.
  CString* map = field->CreateStringMap(record);
  if (map == nullptr) return "<null>";
  std::string text = Narrow(std::u16string(map->View()));
  map->Free();
  return text;
}

// The pooled text's ID in the cell and the cells holding it.
void ShowShared(qor::CDatabase& db, qor::CDBField* name, qor::CDBRecord* a, qor::CDBRecord* b) {
  // The cast is unchecked, so the field passed in has to be a pooled text field such as 名称. Equal
  // IDs for two records mean that they share one stored text.
  auto* memo = static_cast<qor::CDBRefMemoField*>(name);
  const int32_t ia = memo->GetRefIndex(a), ib = memo->GetRefIndex(b);
  std::printf("  名称: \"%s\" (ID %d, %d references) and \"%s\" (ID %d, %d references)\n",
              TextOf(name, a).c_str(), ia, db.stringPool()->refCount(ia), TextOf(name, b).c_str(), ib,
              db.stringPool()->refCount(ib));
}

std::string VariantOf(qor::CDBField* field, qor::CDBRecord* record) {
  // Null is tested first, so the switch deals only with cells that hold a value.
  if (field->GetNull(record)) return "null";
  // The type is asked for per record, not per field, since one variant field can hold a text in
  // one record and a stream in another.
  switch (field->DataType(record)) {
    case qor::FIELDTYPE_INT: return "int " + std::to_string(field->GetInteger(record));
    case qor::FIELDTYPE_DOUBLE: return "double " + std::to_string(field->GetDouble(record));
    case qor::FIELDTYPE_MEMO: return "text " + TextOf(field, record);
    case qor::FIELDTYPE_STREAM: return "stream " + StreamText(field, record);
    default: return "other";
  }
}

// Pooled texts shared by two parts, a coordinate system and variants of
// several types; a text change undone and redone. With reopened, the values
// are read back from the file.
bool PooledTour(qor::CDatabase& db, bool reopened) {
  qor::CDBTable* parts = db.GetTable(u"零件");
  CFileAddressList list;
  if (parts != nullptr) parts->GetAllRecords(&list, true);
  // RecordTour has to run first, as it leaves the two records used here.
  if (list.GetCount() < 2) return false;
  qor::CDBRecord* a = parts->CreateRecordMap(list[0]);
  qor::CDBRecord* b = parts->CreateRecordMap(list[1]);
  if (a == nullptr || b == nullptr) return false;
  qor::CDBField* name = parts->GetField(u"名称");
  qor::CDBField* frame = parts->GetField(u"坐标系");
  qor::CDBField* extra = parts->GetField(u"属性");
  bool ok = true;
  if (!reopened) {
    // The same text is set twice on purpose; the ID comparison after it shows that the second call
    // found the pooled text instead of adding another.
    ok = name->SetString(a, u"六角螺栓 M8") && name->SetString(b, u"六角螺栓 M8");
    std::printf("two parts named alike share one pooled text:\n");
    ShowShared(db, name, a, b);
    ok = ok && static_cast<qor::CDBRefMemoField*>(name)->GetRefIndex(a) ==
                   static_cast<qor::CDBRefMemoField*>(name)->GetRefIndex(b);
    qor::CCoord3<double> c{};
    // The axes are the standard ones turned a quarter about Z: X points along the old Y, and Y
    // along the old negative X.
    c.origin = {1.0, 2.0, 3.0};
    c.xAxis = {0.0, 1.0, 0.0};
    c.yAxis = {-1.0, 0.0, 0.0};
    c.zAxis = {0.0, 0.0, 1.0};
    // Both records get the same system, which is why the pool is expected to hold exactly 1 at the
    // end.
    ok = frame->SetCoord3(a, c) && frame->SetCoord3(b, c) && ok;
    // The first record's variant takes an integer and then a text, so the value checked below is
    // the text and the cell's type has changed on the way.
    ok = extra->SetInteger(a, 7) && extra->SetString(a, u"镀锌") && extra->SetStream(b, "spec", 4) && ok;
    // The rename is the last edit before Undo, so one Undo gives back the shared name and leaves
    // the frames and variants alone.
    ok = name->SetString(b, u"垫圈") && ok;
    std::printf("the second renamed:\n");
    ShowShared(db, name, a, b);
    db.Undo();
    std::printf("undo:\n");
    ShowShared(db, name, a, b);
    ok = ok && TextOf(name, b) == "六角螺栓 M8";
    // Redo leaves 垫圈 in the second record, the name expected when the file is opened again.
    db.Redo();
    std::printf("redo:\n");
    ShowShared(db, name, a, b);
    ok = ok && TextOf(name, b) == "垫圈";
  } else {
    std::printf("after reopening:\n");
    ShowShared(db, name, a, b);
    ok = TextOf(name, a) == "六角螺栓 M8" && TextOf(name, b) == "垫圈";
  }
  // From here the checks run in both modes, so the frames and variants are compared once after
  // writing and once after reopening.
  const qor::CCoord3<double> c = frame->GetCoord3(b);
  std::printf("  坐标系: origin (%.1f, %.1f, %.1f), X axis (%.1f, %.1f, %.1f), %d systems pooled\n",
              c.origin.x, c.origin.y, c.origin.z, c.xAxis.x, c.xAxis.y, c.xAxis.z, db.coorPool()->size());
  std::printf("  属性: %s and %s\n", VariantOf(extra, a).c_str(), VariantOf(extra, b).c_str());
  ok = ok && c.origin.z == 3.0 && db.coorPool()->size() == 1 && VariantOf(extra, a) == "text 镀锌" &&
       VariantOf(extra, b) == "stream spec";
  a->Free();
  b->Free();
  return ok;
}

}  // namespace

// The exit code is 0 only if every part gives what it should. A failed part sets result to 1 and
// the others mostly go on, except for those that need the main database in its expected state.
int main() {
  std::printf("vorn %s\n", qor::VersionText());
  // A folder of its own beside the executable; the files are removed at the end.
  namespace fs = std::filesystem;
  std::error_code error;
  // The link names the running executable on Linux. If it cannot be read the path is empty, and
  // the folder becomes vorn-demo under the current directory.
  const fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path() / "vorn-demo";
  fs::create_directories(dir, error);
  const std::u16string path = (dir / "demo.vrd").u16string();
  const std::u16string protection = (dir / "demo.vrp").u16string();
  const std::u16string temp = (dir / "demo.tmp").u16string();
  const std::u16string tempProtection = (dir / "demo.tmpp").u16string();
  std::printf("folder: %s\n", dir.string().c_str());

  // Declared outside the block because the address has to outlive the first database object; it is
  // used again after reopening.
  FileAddress at;
  {
    qor::CDatabase db(256, false, false);
    if (!db.New(path.c_str(), protection.c_str(), temp.c_str(), tempProtection.c_str(), 0)) {
      std::printf("creating the database failed\n");
      return 1;
    }
    std::printf("created: %s (version %s)\n", Narrow(db.DBName()).c_str(), db.VersionText());
    at = StoreValue(db, 42);
    if (!CreateSchema(db)) return 1;
    db.Close();
  }

  int result = 0;
  {
    qor::CDatabase db(256, false, false);
    // The paths are the same four that New was given, with the two temporary ones in separate
    // arguments.
    bool opened = db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false,
                          temp.c_str(), false, false, tempProtection.c_str());
    std::printf("reopened: %s, code %d\n", opened ? "yes" : "no", db.GetOpenDBErrorCode());
    if (opened) {
      std::printf("version %s, %d tables, separate temporary file: %s\n", db.VersionText(),
                  db.TableCount(), db.TempFileManager() != db.FileManager() ? "yes" : "no");
      int32_t value = ReadValue(db, at);
      std::printf("found: %d at page %d offset %d\n", value, at.page, at.offset);
      if (value != 42) result = 1;
      ListSchema(db);
      if (db.TableCount() != 3) result = 1;
      // The order of these three matters: RecordTour makes the records whose cells StreamTour and
      // PooledTour then write.
      if (!RecordTour(db)) result = 1;
      if (!StreamTour(db, nullptr)) result = 1;
      if (!PooledTour(db, false)) result = 1;
    } else {
      result = 1;
    }
  }
  // A third opening proves that the streams, texts and variants reached the file. It is skipped
  // after a failure, since the expected values may then never have been written.
  if (result == 0) {
    qor::CDatabase db(256, false, false);
    const bool opened = db.Open(path.c_str(), protection.c_str(), FILEMODE_NORMAL, false, false,
                                temp.c_str(), false, false, tempProtection.c_str());
    if (!opened || !StreamTour(db, "drawing v2") || !PooledTour(db, true)) result = 1;
  }

  if (!BoxSearchTour(dir)) result = 1;
  if (!RecordTextTour(dir)) result = 1;
  if (!RowTour(dir)) result = 1;
  // CheckTour opens the file by itself, so it comes after the database objects above have left
  // their scopes.
  if (result == 0 && !demo::CheckTour(path)) result = 1;
  if (!demo::ScriptTour()) result = 1;
  if (!demo::FieldScriptTour(dir)) result = 1;
  if (!demo::TriggerTour(dir)) result = 1;
  if (!demo::CalculationTour(dir)) result = 1;
  if (result == 0 && !SchemaTour(dir.u16string())) result = 1;

  for (const std::u16string& file : {path, protection, temp, tempProtection, path + u".vornlog",
                                     path + u".vornlog.assist"}) {
    fs::remove(fs::path(file), error);
  }
  return result;
}
