// Runs the database checker over arbitrary file bytes: the whole check with
// check-all, in normal and repair mode, on files that open; the layout and
// structure layers on an inspect open of files that do not. Byte 0 chooses the mode: bit 1 patch
// a healthy file pair instead of taking the bytes as the files, bit 0 check
// at the content level only (otherwise the foreign-key level), bit 2
// repair mode.
// Raw mode: bytes 1..3 give the database file's length, the rest follows.
// Patch mode: the rest is a list of (uint32 offset, uint8 value) patches of
// the pages that hold data and of the protection file.
#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "field/field.h"
#include "maintenance/dbchecker.h"
#include "maintenance/errorlogfile.h"
#include "platform/pagestor/filemanager.h"
#include "platform/os/fault_file.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/notify.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/fuzzfiles.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

constexpr const char16_t* kDb = u"c.vrd";
constexpr const char16_t* kLog = u"c.vrp";

struct Pair {
  std::string db;
  std::string log;
  std::vector<size_t> usedPages;  // pages with a byte that is not zero
};

template <typename Fn>
void Quietly(Fn&& fn) {
  try {
    fn();
  } catch (const char*) {
  } catch (const char16_t*) {
  }
}

// A table with a unique index over two leaves, a paged box index of two
// levels and a derived table, a table with a primary key, and items of
// variable length.
Pair HealthyPair() {
  os::MemFileSystem mem;
  os::ScopedFileSystem scope(&mem);
  Pair p;
  {
    CDatabase db(16, true, false);
    if (!db.New(kDb, kLog, nullptr, nullptr, 0)) return p;
    CDBTable* base = db.GetTable(db.AddTable(u"Base", TABLETYPE_NORMAL));
    CDBTable* main = db.GetTable(db.AddTable(u"Main", TABLETYPE_NORMAL));
    if (base == nullptr || main == nullptr) return p;
    const int key = base->AddField(u"key", FIELDTYPE_INT);
    const int memo = base->AddField(u"memo", FIELDTYPE_MEMO);
    const int stream = base->AddField(u"stream", FIELDTYPE_STREAM);
    const int box = base->AddField(u"box", FIELDTYPE_BOX);
    const int id = main->AddField(u"id", FIELDTYPE_INT);
    const int ref = main->AddField(u"ref", FIELDTYPE_INT);
    db.BeginAtom();
    FieldStru* k = base->GetField(key)->GetFieldStru();
    k->isIndex = 1;
    k->isDuplicate = 0;
    base->GetField(key)->SetDataChanged();
    // The boxes in a paged index (options byte 0).
    base->GetField(box)->GetFieldStru()->isIndex = 1;
    base->GetField(box)->SetDataChanged();
    if (char* page0 = db.FileManager()->GetCache(0)) {
      page0[32 + offsetof(DatabaseStru, options)] = 0;
      db.FileManager()->ReleaseChangedCache(0);
    }
    main->GetField(id)->GetFieldStru()->kind = FIELDKIND_PRIMARYKEY;
    main->GetField(id)->GetFieldStru()->isIndex = 1;
    main->GetField(id)->SetDataChanged();
    db.EndAtom();
    CDBTable* child = db.GetTable(db.AddTable(u"Child", TABLETYPE_NORMAL, base));
    if (child == nullptr) return p;
    auto add = [&](CDBTable* t, const std::function<void(CDBRecord*)>& fill) {
      const FileAddress at = t->NewRecord();
      CDBRecord* r = t->CreateRecordMap(at);
      if (r == nullptr) return;
      {
        RecordFreeGuard free(r);
        db.BeginAtom();
        Quietly([&] { fill(r); });
        db.EndAtom();
      }
      t->AddRecord(at, true);
    };
    for (int n = 0; n < 300; ++n) {
      add(n % 4 == 0 ? child : base, [&](CDBRecord* r) {
        r->Table()->GetField(key)->DirectSetInteger(r, n * 7);
        const double x = n % 17;
        r->Table()->GetField(box)->DirectSetBox(r, CBox3<double>{{x, 0, 0}, {x + 1, 1.0 * n, 1}});
        if (n % 50 == 0) {
          const std::u16string text(static_cast<size_t>(n * 20 + 1), u'm');
          r->Table()->GetField(memo)->DirectSetString(r, text.c_str(), false);
          const std::string bytes(static_cast<size_t>(n * 30 + 3), static_cast<char>(n));
          r->Table()->GetField(stream)->DirectSetStream(r, bytes.data(), static_cast<int>(bytes.size()), false);
        }
      });
    }
    for (int n = 0; n < 20; ++n) {
      add(main, [&](CDBRecord* r) {
        main->GetField(id)->DirectSetInteger(r, n);
        main->GetField(ref)->DirectSetInteger(r, n % 3 == 0 ? -1 : n / 2);
      });
    }
    db.Close();
  }
  mem.GetContents(kDb, &p.db);
  mem.GetContents(kLog, &p.log);
  p.usedPages = vorntest::UsedPages(p.db);
  return p;
}

// The checker with the layers the repairer calls on a file that does not
// open as a database.
struct FileChecker : CDBChecker {
  using CDBChecker::CheckDBStructure;
  using CDBChecker::CheckFileManager;
  using CDBChecker::ClearData;
};

FileChecker MakeChecker(EnCheckLevel level, bool repair) {
  FileChecker checker;
  checker.SetCheckAll();
  checker.SetUseExistErrorLogFile();
  checker.SetWriteLogFlag(true);
  checker.SetCheckLevel(level);
  if (repair) checker.SetRepairMode();
  return checker;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CErrorReportLog::GetInstance()->SetLogFilePath(u"/dev/null");
  SetMessageNotifier([](std::u16string_view, std::u16string_view) {});
  // The report lines are formatted and written, to nowhere.
  CErrorLogFile::GenerateLocalErrorLogFile(u"/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  Pair files;
  if (flags & 2) {
    static const Pair healthy = HealthyPair();
    files = healthy;
    vorntest::PatchFilePair(data, size, files.usedPages, &files.db, &files.log);
  } else {
    vorntest::SplitFilePair(data, size, &files.db, &files.log);
  }
  os::MemFileSystem mem;
  mem.SetContents(kDb, files.db);
  if (!files.log.empty()) mem.SetContents(kLog, files.log);
  os::ScopedFileSystem scope(&mem);
  const EnCheckLevel level = (flags & 1) ? CHECKLEVEL_CONTENT : CHECKLEVEL_FOREIGNKEY;
  const bool repair = (flags & 4) != 0;
  CDatabase db(16, true, false);
  bool open = false;
  Quietly([&] { open = db.Open(kDb, kLog, FILEMODE_NORMAL, false, false, nullptr, false, false, nullptr); });
  if (open) {
    FileChecker checker = MakeChecker(level, repair);
    Quietly([&] { checker.Check(&db, level, false); });
    db.Close();
    return 0;
  }
  // A file that does not open is looked at as it lies.
  CFileManager fm(32, 65536, 1024, 100);
  if (fm.OpenInspect(kDb)) {
    FileChecker checker = MakeChecker(level, repair);
    Quietly([&] {
      checker.ClearData();
      checker.CheckFileManager(&fm);
      checker.CheckDBStructure(&fm);
    });
    fm.Close();
  }
  return 0;
}
