// An edit whose commit fails (an I/O error, a full disk, a short write at any
// write or sync of its end) answers false and is undone: records, the unique
// index and the counters are as before, no undo step stays, the error is
// logged and listed; the next edit commits and survives the reopen. Faults
// the database cannot undo in memory make it refuse edits until reopened.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/undora/filecommandlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

constexpr const char16_t* kCommitFailed = u"数据库提交编辑失败，编辑已撤销";
constexpr const char16_t* kRefused = u"数据库写文件失败后拒绝编辑";

// A database over the fault-injecting file system with one table: a unique
// integer key and a double.
class FailedCommit : public ::testing::Test {
 protected:
  FailedCommit() { Build(); }
  void Build() {
    mem_ = std::make_unique<os::MemFileSystem>();
    fault_ = std::make_unique<os::FaultFileSystem>(mem_.get(), 7);
    swap_ = std::make_unique<os::ScopedFileSystem>(fault_.get());
    fault_->CreateDirectory(u"/db");
    db_ = std::make_unique<vorntest::DbFixture>(vorntest::DbOptions().Relationships(false).Folder(u"/db"));
    CDBTable* t = db().GetTable(db().AddTable(u"T", TABLETYPE_NORMAL));
    key_ = t->AddField(u"Key", FIELDTYPE_INT);
    value_ = t->AddField(u"Value", FIELDTYPE_DOUBLE);
    db().BeginAtom();
    CDBField* f = t->GetField(key_);
    f->GetFieldStru()->isIndex = 1;
    f->GetFieldStru()->isDuplicate = 0;
    f->SetDataChanged();
    db().EndAtom();
    ASSERT_GE(db().AddTable(u"Empty", TABLETYPE_NORMAL), 0);
    db_->Reopen();
    for (int k : {1, 2, 3}) EXPECT_TRUE(Add(k));
  }
  void Drop() {
    fault_->InjectAt(0, os::FaultKind::IOError);
    fault_->SetDiskLimit(0);
    db_.reset();
    swap_.reset();
    fault_.reset();
  }
  ~FailedCommit() override { Drop(); }

  // Every event of a schema operation gets an I/O error in turn; the
  // reopened file shows the schema the answer names.
  template <class Op, class IsNew>
  void FaultEverySchemaEvent(Op op, IsNew isNew) {
    const uint64_t start = fault_->EventCount();
    ASSERT_TRUE(op());
    const uint64_t events = fault_->EventCount() - start;
    ASSERT_GT(events, 0u);
    int failed = 0;
    for (uint64_t n = 1; n <= events + 1; ++n) {
      SCOPED_TRACE(n);
      Drop();
      Build();
      fault_->InjectAt(n, os::FaultKind::IOError);
      const bool ok = op();
      fault_->InjectAt(0, os::FaultKind::IOError);
      if (!ok) {
        ++failed;
        EXPECT_TRUE(db().IsRefusing()) << "a schema change the file lacks is only in memory";
        EXPECT_FALSE(MixedEdit(90));
      }
      EXPECT_EQ(db().FileManager()->GetAtomDepth(), 0);
      EXPECT_EQ(db().TempFileManager()->GetAtomDepth(), 0);
      db_->Reopen();
      EXPECT_EQ(isNew(), ok);
      EXPECT_EQ(Rows().size(), 3u);
      EXPECT_TRUE(MixedEdit(91));
    }
    EXPECT_GT(failed, 0);
  }

  CDatabase& db() { return **db_; }
  CDBTable* T() { return db().GetTable(u"T"); }

  bool Add(int key) {
    CDBTable* t = T();
    const FileAddress at = t->NewRecord();
    CDBRecord* r = t->CreateRecordMap(at);
    if (r == nullptr) return false;
    {
      RecordFreeGuard free(r);
      db().BeginAtom();
      t->GetField(key_)->DirectSetInteger(r, key);
      t->GetField(value_)->DirectSetDouble(r, key / 4.0);
      db().EndAtom();
    }
    return t->AddRecord(at, true);
  }

  // One edit: a new record, a changed value and a deleted record.
  bool MixedEdit(int newKey) {
    CDBTable* t = T();
    CFileAddressList list;
    t->GetAllRecords(&list);
    db().BeginEdit();
    Add(newKey);
    if (list.GetCount() >= 2) {
      if (CDBRecord* r = t->CreateRecordMap(list[0])) {
        RecordFreeGuard free(r);
        t->GetField(value_)->SetDouble(r, 99.5);
      }
      t->DeleteRecord(list[1]);
    }
    return db().EndEdit(u"撤销", u"重做");
  }

  struct Row {
    int key;
    double value;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> Rows() {
    CDBTable* t = T();
    CFileAddressList list;
    t->GetAllRecords(&list);
    std::vector<Row> rows;
    for (int i = 0; i < list.GetCount(); ++i) {
      CDBRecord* r = t->CreateRecordMap(list[i]);
      if (r == nullptr) continue;
      RecordFreeGuard free(r);
      rows.push_back(Row{t->GetField(key_)->DirectGetInteger(r), t->GetField(value_)->DirectGetDouble(r)});
    }
    return rows;
  }

  // The events of a fault-free MixedEdit, counted on a scratch copy.
  uint64_t EventsOfAnEdit() {
    const uint64_t before = fault_->EventCount();
    EXPECT_TRUE(MixedEdit(500));
    const uint64_t n = fault_->EventCount() - before;
    db().Undo();
    return n;
  }

  std::unique_ptr<os::MemFileSystem> mem_;
  std::unique_ptr<os::FaultFileSystem> fault_;
  std::unique_ptr<os::ScopedFileSystem> swap_;
  std::unique_ptr<vorntest::DbFixture> db_;
  int key_ = -1, value_ = -1;
};

TEST_F(FailedCommit, AnEditWhoseCommitFailsIsUndoneAndTheNextOneCommits) {
  const uint64_t events = EventsOfAnEdit();
  ASSERT_GT(events, 2u);
  int failed = 0;
  for (os::FaultKind kind : {os::FaultKind::IOError, os::FaultKind::DiskFull, os::FaultKind::ShortWrite}) {
    for (uint64_t n = 1; n <= events; ++n) {
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " event " << n);
      const std::vector<Row> before = Rows();
      const int count = T()->RecordCount();
      const int steps = db().CommandLog()->GetUndoCount();
      fault_->InjectAt(n, kind);
      const bool ok = MixedEdit(10);
      fault_->InjectAt(0, kind);
      ASSERT_FALSE(db().IsRefusing());
      if (ok) {
        // The fault missed the edit: take it back for the next case.
        db().Undo();
        ASSERT_EQ(Rows(), before);
        continue;
      }
      ++failed;
      EXPECT_EQ(Rows(), before);
      EXPECT_EQ(T()->RecordCount(), count);
      EXPECT_EQ(db().CommandLog()->GetUndoCount(), steps) << "no step for a failed edit";
      EXPECT_EQ(db().CommandLog()->GetRedoCount(), 0);
      EXPECT_GT(db().EditErrorList().Count(), 0);
      // The unique index holds no trace of the failed add.
      ASSERT_TRUE(MixedEdit(10));
      db().Undo();
      EXPECT_EQ(Rows(), before);
    }
  }
  EXPECT_GT(failed, 6);
  EXPECT_TRUE(db_->Log().Has(kCommitFailed));
  ASSERT_TRUE(MixedEdit(20));
  const std::vector<Row> committed = Rows();
  db_->Reopen();
  EXPECT_EQ(Rows(), committed);
  EXPECT_EQ(T()->RecordCount(), static_cast<int>(committed.size()));
}

// A failed edit followed by nothing: the handles are dropped as a dead
// process leaves them. Only what answered true comes back.
TEST_F(FailedCommit, AFailedEditIsNotInTheFileAfterADrop) {
  const uint64_t events = EventsOfAnEdit();
  for (uint64_t n = 1; n <= events; ++n) {
    SCOPED_TRACE(n);
    const std::vector<Row> before = Rows();
    fault_->InjectAt(n, os::FaultKind::IOError);
    const bool ok = MixedEdit(30 + static_cast<int>(n));
    fault_->InjectAt(0, os::FaultKind::IOError);
    const std::vector<Row> expected = ok ? Rows() : before;
    db_->Abandon();
    db_->Open();
    EXPECT_EQ(Rows(), expected);
  }
}

TEST_F(FailedCommit, AFullDiskFailsEveryEditUntilSpaceComesBack) {
  const std::vector<Row> before = Rows();
  uint64_t used = 0;
  std::vector<os::DirEntry> files;
  ASSERT_EQ(mem_->List(u"/db", u"*", &files), os::Status::Ok);
  for (const os::DirEntry& e : files) used += e.size;
  for (uint64_t spare : {0ull, 3000ull, 9000ull}) {
    SCOPED_TRACE(spare);
    fault_->SetDiskLimit(used + spare);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(MixedEdit(40 + i));
      EXPECT_EQ(Rows(), before);
      EXPECT_FALSE(db().IsRefusing());
    }
  }
  fault_->SetDiskLimit(0);
  ASSERT_TRUE(MixedEdit(50));
  const std::vector<Row> committed = Rows();
  db_->Reopen();
  EXPECT_EQ(Rows(), committed);
}

// A fault while the journal is copied into the file cannot be undone in
// memory: the database refuses edits until it is reopened, and the reopen
// shows every edit that answered true.
TEST_F(FailedCommit, ACheckpointFaultRefusesEditsUntilReopen) {
  ASSERT_TRUE(MixedEdit(60));
  const std::vector<Row> committed = Rows();
  fault_->InjectAt(1, os::FaultKind::IOError);
  EXPECT_FALSE(db().Flush());
  EXPECT_TRUE(db().IsRefusing());
  // What a refused edit leaves in memory is never written.
  EXPECT_FALSE(MixedEdit(61));
  EXPECT_TRUE(db_->Log().Has(kRefused));
  db_->Reopen();
  EXPECT_FALSE(db().IsRefusing());
  EXPECT_EQ(Rows(), committed);
  EXPECT_TRUE(MixedEdit(62));
}

// Without the command log a failed edit cannot be undone in memory.
TEST_F(FailedCommit, WithTheLogOffAFailedCommitRefusesUntilReopen) {
  db().SetLogEnabled(false);
  const std::vector<Row> before = Rows();
  fault_->InjectAt(1, os::FaultKind::IOError);
  EXPECT_FALSE(MixedEdit(70));
  fault_->InjectAt(0, os::FaultKind::IOError);
  EXPECT_TRUE(db().IsRefusing());
  EXPECT_FALSE(MixedEdit(71));
  db_->Reopen();
  EXPECT_EQ(Rows(), before);
}

TEST_F(FailedCommit, AddTableGivesTheOldSchemaOrTheNewOne) {
  FaultEverySchemaEvent([this] { return db().AddTable(u"New", TABLETYPE_NORMAL) >= 0; },
                        [this] { return db().GetTable(u"New") != nullptr; });
}

TEST_F(FailedCommit, AddFieldGivesTheOldSchemaOrTheNewOne) {
  FaultEverySchemaEvent([this] { return db().GetTable(u"Empty")->AddField(u"F", FIELDTYPE_INT) >= 0; },
                        [this] { return db().GetTable(u"Empty")->FieldCount() == 2; });
}

TEST_F(FailedCommit, DeleteTableGivesTheOldSchemaOrTheNewOne) {
  FaultEverySchemaEvent([this] { return db().DeleteTable(db().FindTable(u"Empty")); },
                        [this] { return db().GetTable(u"Empty") == nullptr; });
}

TEST_F(FailedCommit, AddFilterManagerGivesTheOldStateOrTheNewOne) {
  FaultEverySchemaEvent([this] { return db().AddFilterManager(u"F", 16) >= 0; },
                        [this] { return db().FindFilterManager(u"F") >= 0; });
}

TEST_F(FailedCommit, AddMacroGivesTheOldSchemaOrTheNewOne) {
  FaultEverySchemaEvent([this] { return T()->AddMacro(u"M") >= 0; },
                        [this] { return T()->FindMacro(u"M") >= 0; });
}

// A page that cannot be read throws out of the record's allocation: the
// bracket ends its atoms on the way out, and the file is as before.
TEST_F(FailedCommit, AnExceptionInsideARecordCreationLeavesNoAtomOpen) {
  using Create = FileAddress (CDBTable::*)();
  for (Create create : {&CDBTable::DirectNewRecord, &CDBTable::NewRecord}) {
    const std::vector<Row> before = Rows();
    db().FileManager()->InnerSetThrowException(true);
    db().ClearMemory(false);
    fault_->PowerCut();
    EXPECT_THROW((T()->*create)(), const char*);
    EXPECT_EQ(db().FileManager()->GetAtomDepth(), 0);
    EXPECT_EQ(db().TempFileManager()->GetAtomDepth(), 0);
    db_->Abandon();
    fault_->Revive();
    db_->Open();
    EXPECT_EQ(Rows(), before);
  }
}

}  // namespace
