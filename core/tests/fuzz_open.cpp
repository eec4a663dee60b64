// Opens arbitrary bytes as a database file and protection file through
// CDatabase::Open, then walks every table, field and record and reads every
// cell through the getters. Byte 0 chooses the mode: bit 0 read-only, bit 1
// patch a healthy file pair instead of taking the bytes as the files, bit 2
// without a protection file, bit 3 with the record cache, bit 4 the healthy
// pair with its last edits still in the journal.
// Raw mode: bytes 1..3 give the database file's length, the rest follows.
// Patch mode: the rest is a list of (uint32 offset, uint8 value) patches of
// the pages that hold data and of the protection file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/os/fault_file.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/notify.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/fuzzfiles.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

constexpr const char16_t* kDb = u"f.vrd";
constexpr const char16_t* kLog = u"f.vrp";

struct Pair {
  std::string db;
  std::string log;
  // Pages of the database file holding any byte that is not zero: patches
  // land there, not in the unused pages of a new file.
  std::vector<size_t> usedPages;
};

template <typename Fn>
void Quietly(Fn&& fn) {
  // Type errors and refused values are thrown as text.
  try {
    fn();
  } catch (const char*) {
  } catch (const char16_t*) {
  }
}

// Two tables of every stored kind of value, one derived from the other, a
// unique and a duplicate index, and a property table; pending: the last
// edits only in the journal.
Pair HealthyPair(bool pending) {
  os::MemFileSystem mem;
  os::ScopedFileSystem scope(&mem);
  Pair p;
  {
    CDatabase db(16, true, false);
    if (!db.New(kDb, kLog, nullptr, nullptr, 0)) return p;
    CDBTable* base = db.GetTable(db.AddTable(u"Base", TABLETYPE_NORMAL));
    if (base == nullptr) return p;
    const FieldType types[] = {FIELDTYPE_INT,      FIELDTYPE_DOUBLE,   FIELDTYPE_MEMO,        FIELDTYPE_BOX,
                               FIELDTYPE_VECTOR2D, FIELDTYPE_VECTOR3D, FIELDTYPE_STREAM,      FIELDTYPE_INT64,
                               FIELDTYPE_BOOL,     FIELDTYPE_FILEADDRESS, FIELDTYPE_COORD3D};
    std::vector<int> fields;
    for (FieldType t : types) {
      const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'a' + fields.size()));
      fields.push_back(base->AddField(name.c_str(), t));
    }
    db.BeginAtom();
    base->GetField(fields[0])->GetFieldStru()->isIndex = 1;
    base->GetField(fields[0])->GetFieldStru()->isDuplicate = 0;
    base->GetField(fields[0])->SetDataChanged();
    base->GetField(fields[7])->GetFieldStru()->isIndex = 1;
    base->GetField(fields[7])->GetFieldStru()->isDuplicate = 1;
    base->GetField(fields[7])->SetDataChanged();
    db.EndAtom();
    CDBTable* child = db.GetTable(db.AddTable(u"Child", TABLETYPE_NORMAL, base));
    if (child == nullptr) return p;
    child->AddField(u"extra", FIELDTYPE_MEMO);
    db.AddTable(u"Props", TABLETYPE_PROP);
    auto add = [&](CDBTable* t, int k) {
      const FileAddress at = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(at);
      if (r == nullptr) return;
      RecordFreeGuard free(r);
      db.BeginAtom();
      Quietly([&] {
        const std::u16string text(static_cast<size_t>(k * 7 + 1), static_cast<char16_t>(u'a' + k));
        const std::string bytes(static_cast<size_t>(k * 30 + 3), static_cast<char>(k));
        t->GetField(fields[0])->DirectSetInteger(r, k);
        t->GetField(fields[1])->DirectSetDouble(r, k / 3.0);
        t->GetField(fields[2])->DirectSetString(r, text.c_str(), false);
        t->GetField(fields[3])->DirectSetBox(r, CBox3<double>{{0, 0, 0}, {1.0 * k, 2, 3}});
        t->GetField(fields[4])->DirectSetVector2d(r, CVec2<double>{1.0 * k, 2});
        t->GetField(fields[5])->DirectSetVector3d(r, CVec3<double>{1, 1.0 * k, 2});
        t->GetField(fields[6])->DirectSetStream(r, bytes.data(), static_cast<int>(bytes.size()), false);
        if (k % 3 != 0) t->GetField(fields[7])->DirectSetInt64(r, int64_t{k % 2} << 40);
        t->GetField(fields[8])->DirectSetBool(r, k % 2 == 0);
        t->GetField(fields[9])->DirectSetFileAddress(r, FileAddress{k, 16});
        t->GetField(fields[10])->DirectSetCoord3(r, CCoord3<double>{{0, 0, 1.0 * k}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
        if (t == child) t->GetField(static_cast<int>(fields.size()) + 1)->DirectSetString(r, u"child", false);
      });
      db.EndAtom();
      t->AddRecord(at, true);
    };
    for (int k = 0; k < 6; ++k) add(base, k);
    for (int k = 6; k < 10; ++k) add(child, k);
    if (!db.Flush()) return p;
    if (pending) {
      for (int k = 10; k < 12; ++k) add(k % 2 ? child : base, k);
      db.CloseFileHandle();
    } else {
      db.Close();
    }
  }
  mem.GetContents(kDb, &p.db);
  mem.GetContents(kLog, &p.log);
  p.usedPages = vorntest::UsedPages(p.db);
  return p;
}

const Pair& Healthy(bool pending) {
  static const Pair clean = HealthyPair(false);
  static const Pair journal = HealthyPair(true);
  return pending ? journal : clean;
}

void ReadCell(CDBField* f, CDBRecord* r) {
  Quietly([&] { f->GetNull(r); });
  Quietly([&] { f->IsDataNull(r); });
  Quietly([&] {
    switch (f->GetFieldStru()->type) {
      case FIELDTYPE_ID:
      case FIELDTYPE_INT64:
        f->GetInt64(r);
        break;
      case FIELDTYPE_INT:
        f->GetInteger(r);
        break;
      case FIELDTYPE_DOUBLE:
        f->GetDouble(r);
        break;
      case FIELDTYPE_BOOL:
        f->GetBool(r);
        break;
      case FIELDTYPE_BOX:
        f->GetBox(r);
        break;
      case FIELDTYPE_VECTOR2D:
        f->GetVector2d(r);
        break;
      case FIELDTYPE_VECTOR3D:
        f->GetVector3d(r);
        break;
      case FIELDTYPE_FILEADDRESS:
        f->GetFileAddress(r);
        break;
      case FIELDTYPE_COORD3D:
        f->GetCoord3(r);
        break;
      case FIELDTYPE_STREAM:
        if (CStream* s = f->CreateStreamMap(r)) s->Unref();
        break;
      default:
        break;
    }
  });
  Quietly([&] {
    if (CString* s = f->CreateStringMap(r)) s->Unref();
  });
  Quietly([&] {
    const int size = f->GetLogSize(r);
    if (size < 0 || size > (64 << 20)) return;
    // Exactly the size asked for: a longer write is a sanitizer report.
    std::vector<signed char> out(static_cast<size_t>(size));
    f->SaveDataToLog(r, out.data());
  });
  if (f->IsScriptField()) Quietly([&] { f->GetScript(r); });
  if (f->Kind() == FIELDKIND_FOREIGNKEY) Quietly([&] { f->GetSpecifiedRecAddr(r); });
}

void Walk(CDatabase& db) {
  for (int i = 0; i < db.TableCount(); ++i) {
    CDBTable* t = db.GetTable(i);
    if (t == nullptr) continue;
    WString description;
    t->GetDescriptionName(description);
    for (int k = 0; k < t->FieldCount(); ++k) {
      CDBField* f = t->GetField(k);
      if (f == nullptr) break;
      volatile const WChar* name = f->Name();
      (void)name;
      f->OrginalField();
    }
    for (bool sorted : {false, true}) {
      CFileAddressList list;
      Quietly([&] { t->GetAllRecords(&list, sorted); });
      for (int n = 0; n < list.GetCount() && n < 2000; ++n) {
        CDBRecord* r = nullptr;
        Quietly([&] { r = t->CreateRecordMap(list[n]); });
        if (r == nullptr) continue;
        RecordFreeGuard free(r);
        CDBTable* own = r->Table();
        for (int k = 0; k < own->FieldCount(); ++k) {
          CDBField* f = own->GetField(k);
          if (f == nullptr) break;
          ReadCell(f, r);
        }
      }
    }
    CFileAddressList instances;
    Quietly([&] { t->GetAllInstanceRecords(&instances); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged files are reported; the reports go nowhere.
  CErrorReportLog::GetInstance()->SetLogFilePath(u"/dev/null");
  SetMessageNotifier([](std::u16string_view, std::u16string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  Pair files;
  if (flags & 2) {
    files = Healthy((flags & 16) != 0);
    vorntest::PatchFilePair(data, size, files.usedPages, &files.db, &files.log);
  } else {
    vorntest::SplitFilePair(data, size, &files.db, &files.log);
  }
  os::MemFileSystem mem;
  mem.SetContents(kDb, files.db);
  if (!files.log.empty()) mem.SetContents(kLog, files.log);
  os::ScopedFileSystem scope(&mem);
  CDatabase db(16, true, (flags & 8) != 0);
  const char16_t* log = (flags & 4) ? nullptr : kLog;
  bool open = false;
  Quietly([&] {
    open = db.Open(kDb, log, (flags & 1) ? FILEMODE_READONLY : FILEMODE_NORMAL, false, false, nullptr, false,
                   false, nullptr);
  });
  if (open) {
    Walk(db);
    db.Close();
  }
  return 0;
}
