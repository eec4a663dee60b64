// Files of the fifth and sixth formats widened when they open. The fixtures
// are current files whose descriptors a raw file manager cuts back to the
// older sizes (copying their first bytes into smaller items), as an older
// writer left them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/schemaupdate.h"
#include "core/tests/blockitems.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "tests/testutil/tempdir.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

// The defaults are the current sizes, so a test spells out just the sizes it wants shorter.
// CutToOldForm shrinks a chain only where its size is below the current one, but writes all four
// values into the header.
struct OldForm {
  const char* version = "000.000.000.005";
  int root = kDatabaseStruSize;
  int table = kTableStruSize;
  int field = kFieldStruSize;
};

// Moves each item of a chain to a new item of size bytes; next is the
// offset of the chain link inside the item. Returns old -> new.
std::map<FileAddress, FileAddress> CutChain(CBlock& block, FileAddress* head, int count, size_t next, int size) {
  // The keys are the addresses from before the cut. Callers use the map to redirect other
  // references to the moved items.
  std::map<FileAddress, FileAddress> moved;
  FileAddress* link = head;
  FileAddress at = *head;
  // Null means that no item has been moved yet, so the first new address goes into the caller's
  // head instead of into a predecessor's link.
  FileAddress previousNew = kNullFileAddress;
  for (int i = 0; i < count && !at.IsNull(); ++i) {
    const char* from = block.GetData(at);
    EXPECT_NE(from, nullptr);
    if (from == nullptr) break;
    // The link has to be read here, because the old item is released and freed before the loop
    // moves on.
    const FileAddress following = utilon::Load<FileAddress>(from + next);
    const FileAddress cut = block.Alloc(size);
    char* to = block.GetData(cut);
    // Size must reach past the link at next, as the link is patched inside the shorter copy. The
    // copied link still names the old successor until the next pass overwrites it; the last item
    // keeps the link it came with.
    std::memcpy(to, from, static_cast<size_t>(size));
    block.ReleaseData(cut, true);
    block.ReleaseData(at, false);
    block.Free(at);
    if (previousNew.IsNull()) {
      *link = cut;
    } else {
      char* p = block.GetData(previousNew);
      utilon::Store(p + next, cut);
      block.ReleaseData(previousNew, true);
    }
    moved[at] = cut;
    previousNew = cut;
    at = following;
  }
  return moved;
}

// Cuts the closed database at f back to the old form; stray bytes fill
// what a shorter root no longer covers.
void CutToOldForm(const vorntest::DbFiles& f, const OldForm& form) {
  // Working through the file manager, without a CDatabase, keeps the open-time widening from
  // running on the file while it is being cut.
  CFileManager fm(1024, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(f.path.c_str(), f.protection.c_str()));
  ASSERT_TRUE(fm.BeginAtom());
  // Page 0 stays held until ReleaseCache below, since the head of the table chain and the header
  // sizes are changed in place through this pointer.
  auto* page = reinterpret_cast<DatabaseRootPage*>(fm.GetCache(0, 1));
  ASSERT_NE(page, nullptr);
  {
    CBlock block(&fm, page->root.rootPage);
    std::vector<FileAddress> tables;
    for (FileAddress at = page->root.firstTable; !at.IsNull();) {
      tables.push_back(at);
      const char* t = block.GetData(at);
      // The variable at now holds the successor, so the item just read is released by the address
      // saved in tables.
      at = utilon::Load<FileAddress>(t + offsetof(TableStru, nextTable));
      block.ReleaseData(tables.back(), false);
    }
    // Fields first, while the table descriptors are still whole.
    for (const FileAddress& t : tables) {
      // CutChain writes the new head straight into this descriptor's firstField, which is why the
      // table is released as changed.
      auto* table = reinterpret_cast<TableStru*>(block.GetData(t));
      if (form.field < kFieldStruSize) {
        CutChain(block, &table->firstField, table->fieldCount, offsetof(FieldStru, next), form.field);
      }
      block.ReleaseData(t, true);
    }
    if (form.table < kTableStruSize) {
      // The head lives in the root on page 0, so moving the first table updates the root itself.
      // The field chains need no repair: each cut table carries its firstField along in the copied
      // bytes.
      const auto moved = CutChain(block, &page->root.firstTable, page->root.tableCount,
                                  offsetof(TableStru, nextTable), form.table);
      // Foreign keys name the cut descriptors, as the older writer did.
      for (const auto& [old, cut] : moved) {
        const char* t = block.GetData(cut);
        FileAddress at = utilon::Load<FileAddress>(t + offsetof(TableStru, firstField));
        const int count = utilon::Load<int32_t>(t + offsetof(TableStru, fieldCount));
        block.ReleaseData(cut, false);
        for (int i = 0; i < count && !at.IsNull(); ++i) {
          char* field = block.GetData(at);
          const auto main = utilon::Load<FileAddress>(field + offsetof(FieldStru, mainTable));
          // The lookup uses the old address and each field is visited once through its own table,
          // so the mapping holds even if a new item took the place of a freed one. A field without
          // a main table finds no entry and stays as it is.
          if (moved.count(main) != 0) utilon::Store(field + offsetof(FieldStru, mainTable), moved.at(main));
          const FileAddress next = utilon::Load<FileAddress>(field + offsetof(FieldStru, next));
          block.ReleaseData(at, true);
          at = next;
        }
      }
    }
  }
  // With a root size of 84, the bytes from offset 84 to the end of the root become 0x5A. A
  // widening that kept them instead of setting defaults would give values the short-root test does
  // not expect.
  if (form.root < kDatabaseStruSize) {
    std::memset(reinterpret_cast<char*>(&page->root) + form.root, 0x5A,
                static_cast<size_t>(kDatabaseStruSize - form.root));
  }
  // The 16 bytes are the 15 characters of the version and its terminating zero.
  std::memcpy(page->version, form.version, 16);
  page->databaseStruSize = form.root;
  page->tableStruSize = form.table;
  page->fieldStruSize = form.field;
  fm.SetCacheChanged(0);
  fm.ReleaseCache(0, 1, false);
  ASSERT_TRUE(fm.EndAtom());
  ASSERT_TRUE(fm.Close());
}

// A: Id (int64, primary key), Name (int); B: Ref (int64, foreign key into
// A), Weight (double); three records in each.
class WideningTest : public ::testing::Test {
 protected:
  // Build is separate from SetUp so that a test with several cases can point files_ at a new name
  // and build a fresh database for each.
  void SetUp() override { Build(); }
  void Build() {
    CDatabase db(256, false, false);
    ASSERT_TRUE(vorntest::NewFiles(db, files_));
    // A is added before B, so it comes first in the table chain; the tests rely on this when they
    // expect ID 0 for A and 1 for B. Added fields start at index 1, because index 0 is a field the
    // table brings itself.
    CDBTable* a = db.GetTable(db.AddTable(u"A", TABLETYPE_NORMAL));
    a->AddField(u"Id", FIELDTYPE_INT64);
    a->AddField(u"Name", FIELDTYPE_INT);
    ASSERT_TRUE(a->GetField(1)->SetPrimaryKeyField());
    CDBTable* b = db.GetTable(db.AddTable(u"B", TABLETYPE_NORMAL));
    b->AddField(u"Ref", FIELDTYPE_INT64);
    b->AddField(u"Weight", FIELDTYPE_DOUBLE);
    ASSERT_TRUE(b->GetField(1)->SetForeignKeyField(a));
    // The second column follows from the key, so a record can be checked in whatever order it is
    // listed: i = 2 gives (12, 102) in A and (12, 2.5) in B. B's keys repeat A's, so each
    // reference has a main record.
    for (int i = 0; i < 3; ++i) {
      Add(db, a, [&](CDBRecord* r) {
        a->GetField(1)->DirectSetInt64(r, 10 + i);
        a->GetField(2)->DirectSetInteger(r, 100 + i);
      });
      Add(db, b, [&](CDBRecord* r) {
        b->GetField(1)->DirectSetInt64(r, 10 + i);
        b->GetField(2)->DirectSetDouble(r, i + 0.5);
      });
    }
    // Kept past the close, so that a test can tell whether the widening preserved the counter.
    const int64_t idCounter = a->GetTableStru()->idCounter;
    idCounter_ = idCounter;
    db.Close();
  }
  template <typename Fill>
  static void Add(CDatabase& db, CDBTable* t, Fill&& fill) {
    // The cells are filled through a map of the record before it joins the table. The inner scope
    // frees that map before AddRecord runs.
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      db.BeginAtom();
      fill(r.get());
      db.EndAtom();
    }
    ASSERT_TRUE(t->AddRecord(at, true));
  }
  bool Open(CDatabase& db) { return vorntest::OpenFiles(db, files_); }
  // Every record of A and B still holds its values.
  void ExpectRecords(CDatabase& db) {
    // A failed ASSERT in here returns only from this helper, not from the test; a caller that must
    // stop has to look at HasFatalFailure itself.
    CDBTable* a = db.GetTable(u"A");
    CDBTable* b = db.GetTable(u"B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (CDBTable* t : {a, b}) {
      CFileAddressList list;
      t->GetAllRecords(&list);
      ASSERT_EQ(list.GetCount(), 3);
      EXPECT_EQ(t->RecordCount(), 3);
      std::vector<int64_t> keys;
      for (int i = 0; i < list.GetCount(); ++i) {
        RecordFreeGuard r(t->CreateRecordMap(list[i]));
        // The key tells which values to expect: key 11 belongs with 100 + 11 - 10 = 101 in A and
        // 11 - 10 + 0.5 = 1.5 in B.
        const int64_t key = t->GetField(1)->GetInt64(r.get());
        keys.push_back(key);
        if (t == a) {
          EXPECT_EQ(t->GetField(2)->GetInteger(r.get()), 100 + key - 10);
        } else {
          EXPECT_DOUBLE_EQ(t->GetField(2)->GetDouble(r.get()), key - 10 + 0.5);
          EXPECT_FALSE(t->GetField(1)->GetSpecifiedRecAddr(r.get()).IsNull()) << "the main record is found";
        }
      }
      // The listing order is not part of the check, so the keys are sorted before they are
      // compared. This also catches a record that is listed twice in place of another.
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys, (std::vector<int64_t>{10, 11, 12}));
    }
  }

  // The order of these members matters: log_ and files_ are initialised from dir_, so it must be
  // constructed first, and it is destroyed after them.
  vorntest::TempDir dir_;
  vorntest::LogCapture log_{dir_};
  vorntest::DbFiles files_{dir_.wpath()};
  int64_t idCounter_ = 0;
};

TEST_F(WideningTest, ShortFieldDescriptorsGetTheInnerIDCounter) {
  // Only the field descriptors are cut, to 380 bytes; root and tables keep their current size, so
  // the checks below concern the field widening alone.
  CutToOldForm(files_, OldForm{"000.000.000.005", kDatabaseStruSize, kTableStruSize, 380});
  CDatabase db(256, false, false);
  ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
  EXPECT_EQ(std::string(db.VersionText()), "000.000.000.007");
  EXPECT_TRUE(db.NeedCompileAll());
  for (const char16_t* name : {u"A", u"B"}) {
    CDBTable* t = db.GetTable(name);
    ASSERT_NE(t, nullptr);
    // Field 0, the inner ID, has to continue from the table's counter. The loop below expects the
    // other fields to get -1 and no auto-increment instead.
    const int64_t maxID = t->GetField(0)->GetFieldStru()->maxID;
    const int64_t idCounter = t->GetTableStru()->idCounter;
    EXPECT_EQ(maxID, idCounter);
    EXPECT_EQ(t->GetField(0)->GetFieldStru()->autoIncrement, 1);
    for (int i = 1; i < t->FieldCount(); ++i) {
      const int64_t maxID = t->GetField(i)->GetFieldStru()->maxID;
      EXPECT_EQ(maxID, -1);
      EXPECT_EQ(t->GetField(i)->GetFieldStru()->autoIncrement, 0);
      EXPECT_EQ(t->GetField(i)->GetFieldStru()->aggregationForeignKey, 1);
    }
  }
  const int64_t idCounter = db.GetTable(u"A")->GetTableStru()->idCounter;
  EXPECT_EQ(idCounter, idCounter_);
  ExpectRecords(db);
  db.Close();
  // A second open from a new object shows that the widened form reached the file and reads back as
  // a current one.
  CDatabase again(256, false, false);
  ASSERT_TRUE(Open(again));
  ExpectRecords(again);
}

TEST_F(WideningTest, ShortTableDescriptorsKeepForeignKeysAndCountRecords) {
  // Cutting the tables moves their descriptors, and widening them has to give them room again. B's
  // foreign key must therefore follow A to its final address, which the mainTable check compares
  // with A's own descriptor address.
  CutToOldForm(files_, OldForm{"000.000.000.006", kDatabaseStruSize, 376, kFieldStruSize});
  CDatabase db(256, false, false);
  ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
  CDBTable* a = db.GetTable(u"A");
  CDBTable* b = db.GetTable(u"B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetField(1)->GetFieldStru()->mainTable, a->DescriptorAddress());
  EXPECT_EQ(b->GetField(1)->MainTable(), a);
  // The IDs follow the chain order, A then B, which makes 1 the largest ID in use.
  EXPECT_EQ(a->ID(), 0);
  EXPECT_EQ(b->ID(), 1);
  EXPECT_EQ(db.MaxTableID(), 1);
  EXPECT_EQ(a->InstanceRecordCount(), 3);
  ExpectRecords(db);
}

TEST_F(WideningTest, AShortRootGetsDefaultsForEveryLaterField) {
  CutToOldForm(files_, OldForm{"000.000.000.005", 84, kTableStruSize, kFieldStruSize});
  CDatabase db(256, false, false);
  ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
  const DatabaseStru* root = db.GetDatabaseStru();
  // These values are defaults or are worked out anew, since the old bytes were overwritten with
  // 0x5A. The maxTableID of 1 comes from two tables numbered 0 and 1.
  EXPECT_EQ(root->reserved84, 0);
  EXPECT_EQ(root->needCompile, 1);
  EXPECT_EQ(root->stringPoolRoot.page, -1);
  EXPECT_EQ(root->coordPoolRoot.page, -1);
  EXPECT_EQ(root->maxTableID, 1);
  EXPECT_EQ(root->options.memoryBoxIndex, 1);
  ExpectRecords(db);
}

TEST_F(WideningTest, ReadOnlyOpensAndTooLargeFormsWriteNothing) {
  struct Case {
    const char* what;
    OldForm form;
    bool readOnly;
  };
  // The first case could be widened but may not be written. In the second, a size above the
  // current one makes CutToOldForm leave the descriptors alone, so just the header claims the
  // newer form.
  const Case cases[] = {
      {"read-only", OldForm{"000.000.000.005", 84, 376, 380}, true},
      {"field descriptors of a newer form", OldForm{"000.000.000.006", kDatabaseStruSize, kTableStruSize, 460},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own file name, so a case never meets what the one before it left.
    files_ = vorntest::DbFiles(dir_.wpath(), vorntest::Widen(c.readOnly ? "ro" : "big"));
    Build();
    CutToOldForm(files_, c.form);
    std::string before;
    // The copy is taken after the cut and before the open, so a difference later on can only come
    // from the refused open.
    ASSERT_EQ(os::ReadWholeFile(files_.path, &before), os::Status::Ok);
    CDatabase db(256, false, false);
    const bool opened = c.readOnly ? db.Open(files_.path.c_str(), files_.protection.c_str(), FILEMODE_READONLY,
                                             false, false, nullptr, false, false, nullptr)
                                   : Open(db);
    EXPECT_FALSE(opened);
    EXPECT_EQ(db.GetOpenDBErrorCode(), kOpenErrUpgradeFailed);
    std::string after;
    ASSERT_EQ(os::ReadWholeFile(files_.path, &after), os::Status::Ok);
    EXPECT_TRUE(before == after) << "the file is unchanged";
  }
}

// A table whose first record carries another table's ID cannot be given
// table IDs by chain order: the widening is refused and writes nothing.
TEST_F(WideningTest, RecordsOfAnotherTableIDRefuseTheWidening) {
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(Open(db));
    CDBTable* a = db.GetTable(u"A");
    CFileAddressList list;
    a->GetAllRecords(&list);
    ASSERT_EQ(list.GetCount(), 3);
    ASSERT_TRUE(db.BeginAtom());
    // All three records of A get B's ID, 1 in place of 0, in their first four bytes. Whichever
    // record the widening looks at first therefore contradicts the ID that the chain order would
    // give A.
    for (int i = 0; i < list.GetCount(); ++i) {
      char* bytes = a->RecordBlock()->GetData(list[i]);
      ASSERT_NE(bytes, nullptr);
      utilon::Store<int32_t>(bytes, db.GetTable(u"B")->ID());
      a->RecordBlock()->ReleaseData(list[i], true);
    }
    ASSERT_TRUE(db.EndAtom());
    db.Close();
  }
  // The table descriptors have to be short here, because it is their widening that hands out table
  // IDs and so meets the contradiction.
  CutToOldForm(files_, OldForm{"000.000.000.006", kDatabaseStruSize, 376, kFieldStruSize});
  std::string before;
  ASSERT_EQ(os::ReadWholeFile(files_.path, &before), os::Status::Ok);
  CDatabase db(256, false, false);
  EXPECT_FALSE(Open(db));
  EXPECT_EQ(db.GetOpenDBErrorCode(), kOpenErrUpgradeFailed);
  std::string after;
  ASSERT_EQ(os::ReadWholeFile(files_.path, &after), os::Status::Ok);
  EXPECT_TRUE(before == after) << "the file is unchanged";
}

// A power cut or an I/O error at any write or sync of the widening leaves
// the older file or the widened one whole: the next open (widening again
// where needed) finds every record and the current form.
TEST_F(WideningTest, AFaultAtEveryWriteOfTheWideningLeavesAWholeFile) {
  // All three kinds of descriptor are cut at once, so the fault rounds pass through the root,
  // table and field widening in one open.
  CutToOldForm(files_, OldForm{"000.000.000.005", 84, 376, 380});
  namespace fs = std::filesystem;
  const fs::path folder(dir_.path());
  const auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
      // The log does not belong to the database state: it is neither saved nor put back, and
      // restore leaves it in place between rounds.
      if (e.path().filename() == "errors.log") continue;
      std::ifstream in(e.path(), std::ios::binary);
      files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  };
  const auto restore = [&](const std::map<std::string, std::string>& files) {
    // Clearing the folder first removes files that a broken round left behind and that the
    // snapshot does not have; otherwise they could affect the next open.
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() != "errors.log") fs::remove(e.path());
    }
    for (const auto& [name, bytes] : files) {
      std::ofstream out(folder / name, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  };
  const auto old = snapshot();
  // A first run without a fault counts the events of a successful open. That count is the upper
  // bound for the rounds below.
  uint64_t events = 0;
  {
    os::FaultFileSystem fault(os::PosixFileSystem());
    os::ScopedFileSystem swap(&fault);
    CDatabase db(256, false, false);
    ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
    // Read before Close, so that the events of closing are not counted as part of the widening.
    events = fault.EventCount();
    db.Close();
  }
  // With too few events the loops below would pass while testing almost nothing.
  ASSERT_GT(events, 2u);
  int wrong = 0;
  for (os::FaultKind kind : {os::FaultKind::PowerLoss, os::FaultKind::IOError}) {
    // Each round starts from the same old files and fails at a different event, once per fault
    // kind; 40 events would make 80 rounds.
    for (uint64_t n = 1; n <= events; ++n) {
      restore(old);
      {
        os::FaultFileSystem fault(os::PosixFileSystem(), n);
        os::ScopedFileSystem swap(&fault);
        fault.InjectAt(n, kind);
        // Held by pointer so that the object can be destroyed at a chosen moment, between PowerCut
        // and Revive in the power-loss case.
        auto db = std::make_unique<CDatabase>(256, false, false);
        // The result is ignored on purpose: under a fault the open may succeed or fail, and only
        // the state of the files afterwards counts.
        Open(*db);
        if (kind == os::FaultKind::PowerLoss) {
          // The database object is torn down while the power is still off, so its clean-up cannot
          // tidy the files as a normal shutdown would. Revive comes only after that.
          fault.PowerCut();
          db.reset();
          fault.Revive();
        } else {
          db.reset();
        }
      }
      // The fault file system is out of scope by now, so this open runs on the ordinary one and
      // must recover by itself.
      CDatabase db(256, false, false);
      const bool opened = Open(db);
      const bool current = opened && std::string(db.VersionText()) == "000.000.000.007";
      // The counter goes up only in a failed round, and only the first five are reported, which
      // keeps one broken step from flooding the output.
      if ((!opened || !current) && ++wrong <= 5) {
        ADD_FAILURE() << (kind == os::FaultKind::PowerLoss ? "power cut" : "I/O error") << " at event " << n
                      << " of " << events << ": opened " << opened << " error " << db.GetOpenDBErrorCode();
      }
      if (opened) ExpectRecords(db);
      // ExpectRecords stops with a fatal failure only inside itself, so the remaining rounds are
      // cut short here.
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(WideningTest, SoundCellsPassTheAddressCheckAndBadOnesAreEmptied) {
  {
    CDatabase db(256, false, false);
    ASSERT_TRUE(Open(db));
    CDBTable* a = db.GetTable(u"A");
    ASSERT_GE(a->AddField(u"Blob", FIELDTYPE_STREAM), 0);
    CFileAddressList list;
    a->GetAllRecords(&list);
    const std::string big(9000, 'x');
    for (int i = 0; i < list.GetCount(); ++i) {
      RecordFreeGuard r(a->CreateRecordMap(list[i]));
      // The first record gets 9000 bytes and the others five, so the check meets both a large and
      // a small item. The conditional yields a temporary string, which the reference keeps alive
      // for the rest of the pass.
      const std::string& bytes = i == 0 ? big : std::string("small");
      ASSERT_TRUE(a->GetField(u"Blob")->SetStream(r.get(), bytes.data(), static_cast<int>(bytes.size())));
    }
    // The check has to accept the cells while they are sound; otherwise the false result further
    // down would prove nothing.
    EXPECT_TRUE(db.CheckVarCellAddr());
    // One cell names a page beyond the file.
    RecordFreeGuard r(a->CreateRecordMap(list[1]));
    db.BeginAtom();
    // The address is written straight into the cell, past SetStream, so the record has to be
    // marked as changed by hand.
    utilon::Store(a->GetField(u"Blob")->GetCellPtr(r.get()), FileAddress{900000, 28});
    r->SetDataChanged();
    db.EndAtom();
    // This run has something to repair, so it gets an atom to write in. It returns false for the
    // bad cell and sets it to {-1, 0}; the last check then passes because an empty cell is
    // accepted.
    db.BeginAtom();
    EXPECT_FALSE(db.CheckVarCellAddr());
    db.EndAtom();
    EXPECT_TRUE(log_.Has(u"该单元格存放的数据地址不合法，已经将地址置空！"));
    EXPECT_EQ(utilon::Load<FileAddress>(a->GetField(u"Blob")->GetCellPtr(r.get())), (FileAddress{-1, 0}));
    EXPECT_TRUE(db.CheckVarCellAddr());
  }
}

// Gives table T an instance table, as files before version 7 kept one: a
// descriptor whose fields mirror T's, the script field's carrying the
// per-cell script chain heads. Returns the two heads.
// Descriptors of fieldSize bytes end their slot with `tail` (stray bytes an
// older writer left behind them).
std::pair<FileAddress, FileAddress> AddInstanceTable(const vorntest::DbFiles& f, const char16_t* table,
                                                     int scriptField, int fieldSize = kFieldStruSize,
                                                     const std::vector<char>& tail = {}) {
  CFileManager fm(1024, 1048576, 8192, 100);
  EXPECT_TRUE(fm.Open(f.path.c_str(), f.protection.c_str()));
  EXPECT_TRUE(fm.BeginAtom());
  auto* page = reinterpret_cast<DatabaseRootPage*>(fm.GetCache(0, 1));
  // The heads keep their initial values if no table has the given name.
  std::pair<FileAddress, FileAddress> heads;
  {
    CBlock block(&fm, page->root.rootPage);
    for (FileAddress at = page->root.firstTable; !at.IsNull();) {
      auto* t = reinterpret_cast<TableStru*>(block.GetData(at));
      const FileAddress next = t->nextTable;
      if (std::u16string(t->name) == table) {
        // The two items are never filled. The tests compare just their addresses, to see whether
        // the table's own field took them over.
        heads = {block.Alloc(48), block.Alloc(48)};
        const FileAddress instance = block.Alloc(kTableStruSize);
        auto* copy = reinterpret_cast<TableStru*>(block.GetData(instance));
        *copy = *t;
        FileAddress previous = kNullFileAddress;
        for (int i = 0; i < t->fieldCount; ++i) {
          const FileAddress fieldAt = block.Alloc(fieldSize);
          FieldStru field{};
          InitNewFieldStru(&field, u"copy", FIELDTYPE_INT, 0, -1);
          // Only this field gets the chain heads, and they reach the file only if fieldSize covers
          // their slots.
          if (i == scriptField) {
            field.firstScriptAddr = heads.first;
            field.scriptAddr2 = heads.second;
          }
          int slot = 0;
          // GetData also reports the size of the slot, which can be larger than the descriptor.
          // The tail is clipped to it: a 400-byte slot behind a 380-byte descriptor takes at most
          // 20 stray bytes.
          char* bytes = block.GetData(fieldAt, &slot);
          std::memcpy(bytes, &field, static_cast<size_t>(fieldSize));
          for (size_t k = 0; k < tail.size() && fieldSize + static_cast<int>(k) < slot; ++k) {
            bytes[static_cast<size_t>(fieldSize) + k] = tail[k];
          }
          block.ReleaseData(fieldAt, true);
          if (previous.IsNull()) {
            // The structure copy brought along T's own firstField. Replacing it gives the instance
            // table a field chain of its own instead of a share in T's descriptors.
            copy->firstField = fieldAt;
          } else {
            utilon::Store(block.GetData(previous) + offsetof(FieldStru, next), fieldAt);
            block.ReleaseData(previous, true);
          }
          previous = fieldAt;
        }
        block.ReleaseData(instance, true);
        // This link is what ties the instance table to T; it is not put into the chain of tables
        // that starts at the root.
        t->updateCopy = instance;
      }
      block.ReleaseData(at, true);
      at = next;
    }
  }
  // The stamp must be older than version 7 for the open to look for instance tables. The
  // descriptor sizes in the header stay as they are.
  std::memcpy(page->version, "000.000.000.006", 16);
  fm.SetCacheChanged(0);
  fm.ReleaseCache(0, 1, false);
  EXPECT_TRUE(fm.EndAtom());
  EXPECT_TRUE(fm.Close());
  return heads;
}

TEST_F(WideningTest, InstanceTablesGiveTheirScriptChainsToTheirTables) {
  {
    CDatabase db(256, true, false);
    ASSERT_TRUE(Open(db));
    // The field at index 2 of B has to be a script field already, since it is the one that takes
    // over the chain heads.
    ASSERT_TRUE(db.GetTable(u"B")->GetField(2)->SetScriptField(true));
    db.Close();
  }
  const auto heads = AddInstanceTable(files_, u"B", 2);
  CDatabase db(256, true, false);
  ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
  CDBTable* b = db.GetTable(u"B");
  EXPECT_EQ(b->GetField(2)->GetFieldStru()->firstScriptAddr, heads.first);
  EXPECT_EQ(b->GetField(2)->GetFieldStru()->scriptAddr2, heads.second);
  // The instance table must be unhooked once its chains are handed over, and it must not show up
  // as a third table.
  EXPECT_TRUE(b->GetTableStru()->updateCopy.IsNull());
  EXPECT_EQ(db.TableCount(), 2);
  ExpectRecords(db);
}

// A sixth-format file whose instance tables kept descriptors of an older,
// shorter size, each followed in its slot by stray bytes that, read as a
// current descriptor, would name a sub-field chain: the fold frees them by
// the size they were written with, so the item the stray bytes name stays
// allocated, and the records and the script chains survive.
TEST_F(WideningTest, InstanceTablesOfOlderDescriptorSizesAreFreedByThatSize) {
  struct Case {
    const char* what;
    int fieldSize;
    bool scriptChains;  // the size covers the script slots
  };
  const Case cases[] = {
      {"380-byte fields", 380, true},
      {"300-byte fields, before the sub-field slots", 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files_ = vorntest::DbFiles(dir_.wpath(), vorntest::Widen(c.fieldSize == 380 ? "i380" : "i300"));
    Build();
    FileAddress victim;
    {
      CDatabase db(256, true, false);
      ASSERT_TRUE(Open(db));
      ASSERT_TRUE(db.GetTable(u"B")->GetField(2)->SetScriptField(true));
      ASSERT_TRUE(db.BeginAtom());
      // The victim is an item that no descriptor really owns; only the stray bytes will name it.
      // Its fill of 0x3C makes a later reuse visible.
      victim = db.Block()->Alloc(44);
      char* bytes = db.Block()->GetData(victim);
      ASSERT_NE(bytes, nullptr);
      std::memset(bytes, 0x3C, 44);
      db.Block()->ReleaseData(victim, true);
      ASSERT_TRUE(db.EndAtom());
      db.Close();
    }
    // This must run before AddInstanceTable. It walks only the chain of tables from the root, so
    // it would not shorten an instance table's fields; those are written at the old size directly.
    CutToOldForm(files_, OldForm{"000.000.000.006", kDatabaseStruSize, kTableStruSize, c.fieldSize});
    // Stray bytes from the descriptor's end to the sub-field slots and
    // beyond: a count of 1 and the victim's address where a current
    // descriptor keeps them.
    std::vector<char> tail(static_cast<size_t>(kFieldStruSize - c.fieldSize), '\x5A');
    // Offsets count from the start of a full descriptor, while tail begins at fieldSize. An offset
    // of 320 lands at tail[20] for 300-byte fields and is skipped for 380-byte ones, where the
    // real descriptor covers it.
    const auto put = [&](size_t offset, const void* value, size_t n) {
      if (offset < static_cast<size_t>(c.fieldSize)) return;
      std::memcpy(tail.data() + offset - static_cast<size_t>(c.fieldSize), value, n);
    };
    const int32_t one = 1;
    put(offsetof(FieldStru, subFieldCount), &one, sizeof one);
    put(offsetof(FieldStru, firstSubField), &victim, sizeof victim);
    const auto heads = AddInstanceTable(files_, u"B", 2, c.fieldSize, tail);
    CDatabase db(256, true, false);
    ASSERT_TRUE(Open(db)) << db.GetOpenDBErrorCode();
    CDBTable* b = db.GetTable(u"B");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->GetTableStru()->updateCopy.IsNull());
    EXPECT_TRUE(coretest::Allocated(db.Block(), victim)) << "freed through stray bytes";
    if (const char* bytes = db.Block()->GetData(victim)) {
      // Being allocated is not enough, as the item could have been freed and handed out again;
      // unchanged contents rule out that it was overwritten since.
      EXPECT_EQ(std::string(bytes, 44), std::string(44, '\x3C')) << "reused";
      db.Block()->ReleaseData(victim, false);
    }
    // In the 300-byte case the heads were cut off when the descriptor was written, so there is
    // nothing to hand over.
    if (c.scriptChains) {
      EXPECT_EQ(b->GetField(2)->GetFieldStru()->firstScriptAddr, heads.first);
      EXPECT_EQ(b->GetField(2)->GetFieldStru()->scriptAddr2, heads.second);
    }
    ExpectRecords(db);
    db.Close();
    // The second open shows that the result of the fold was stored and that the victim survives a
    // close as well.
    CDatabase again(256, true, false);
    ASSERT_TRUE(Open(again));
    EXPECT_TRUE(coretest::Allocated(again.Block(), victim));
    ExpectRecords(again);
  }
}

}  // namespace

// A negated offset names an item of the temporary file, and is judged
// against that file: a sound one stays, one naming a page that only the
// main file holds is emptied.
TEST(CellAddressCheck, TemporaryFileItemsAreJudgedAgainstTheTemporaryFile) {
  vorntest::DbFixture db;
  vorntest::SchemaBuilder(db).Table(u"T").Stream(u"s").Build();
  CDBTable* t = vorntest::Table(db, u"T");
  CDBField* s = vorntest::Field(db, u"T", u"s");
  FileAddress at[2];
  for (FileAddress& a : at) {
    a = t->NewRecord();
    ASSERT_TRUE(t->AddRecord(a, true));
  }
  RecordFreeGuard sound(t->CreateRecordMap(at[0]));
  RecordFreeGuard stray(t->CreateRecordMap(at[1]));
  // A value large enough to reach pages the temporary file does not have.
  const std::string big(40000, 'x');
  ASSERT_TRUE(s->SetStream(stray.get(), big.data(), static_cast<int>(big.size())));
  // Taken while the cell still holds the address that SetStream gave it, which is sound in the
  // main file.
  const auto mainItem = utilon::Load<FileAddress>(s->GetCellPtr(stray.get()));
  CFileManager* tempFm = db->TempFileManager();
  ASSERT_NE(tempFm, nullptr);
  ASSERT_NE(tempFm, db->FileManager());
  const int physical = tempFm->GetPageAddr(mainItem.page);
  // A precondition of the test: the temporary file holds a page only if its physical number lies
  // from 256 up to, but not including, GetPageCount() + 256. If mainItem.page fell in that range,
  // the stray cell could pass as sound.
  ASSERT_FALSE(physical >= 256 && physical < tempFm->GetPageCount() + 256) << "page " << mainItem.page;

  CBlock* temp = sound->TempBlock();
  ASSERT_NE(temp, sound->Block());
  db->BeginAtom();
  const FileAddress item = temp->Alloc(40);
  ASSERT_FALSE(item.IsNull());
  // An item at offset 28 is stored as -28. The store bypasses the field's setter, so
  // SetDataChanged has to follow.
  utilon::Store(s->GetCellPtr(sound.get()), FileAddress{item.page, -item.offset});
  sound->SetDataChanged();
  // The same page and offset would be fine without the sign. Negated, the address points into the
  // temporary file, which lacks that page.
  utilon::Store(s->GetCellPtr(stray.get()), FileAddress{mainItem.page, -mainItem.offset});
  stray->SetDataChanged();
  // The false result is due to the stray cell alone: the checks below expect the sound cell to
  // keep its address, sign included, while the stray one becomes {-1, 0}.
  EXPECT_FALSE(db->CheckVarCellAddr());
  db->EndAtom();
  EXPECT_EQ(utilon::Load<FileAddress>(s->GetCellPtr(sound.get())), (FileAddress{item.page, -item.offset}));
  EXPECT_EQ(utilon::Load<FileAddress>(s->GetCellPtr(stray.get())), (FileAddress{-1, 0}));
  EXPECT_TRUE(db.Log().Has(u"该单元格存放的数据地址不合法，已经将地址置空！"));
}
