// The record commands: their log records byte for byte, the assist data
// they spill and read back (also when the assist file refuses a write), and
// add, update and delete replayed through a database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/commandrecords.h"
#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/os/fault_file.h"
#include "platform/undora/commandfactory.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/table.h"
#include "tests/testutil/forwarding_fs.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace {

using namespace qor;
using coretest::Bytes;
using coretest::ImageRecord;
using coretest::Put32;
using coretest::Put64;
using coretest::UpdateRecord;

template <typename Command>
void ExpectImageRecordRoundTrip(int type) {
  Command c(nullptr);
  EXPECT_EQ(c.Type(), type);
  EXPECT_EQ(c.DataSize(), 28);
  EXPECT_EQ(c.m_assistPos, -1);
  EXPECT_EQ(c.m_assistSize, 0);
  EXPECT_FALSE(c.m_saved);
  Bytes in = ImageRecord(300, 7, (int64_t{1} << 40) + 5, 4096 + (int64_t{1} << 33), 300);
  ASSERT_TRUE(c.ReadData(in.data(), 28));
  EXPECT_EQ(c.MemorySize(), 28 + 300);
  EXPECT_EQ(c.m_assistPos, 4096 + (int64_t{1} << 33));
  EXPECT_EQ(c.m_assistSize, 300);
  EXPECT_TRUE(c.m_saved);  // the image lives in the assist file only
  EXPECT_EQ(c.Image(), nullptr);
  AddRecordCommandStru head = c.GetCommandStruct();
  EXPECT_EQ(head.imageSize, 300);
  EXPECT_EQ(head.tableIndex, 7);
  EXPECT_EQ(head.recordID, (int64_t{1} << 40) + 5);
  Bytes out(28, 0xEE);
  c.WriteData(out.data());
  EXPECT_EQ(out, in);
  EXPECT_EQ(c.SaveAssistData(), 300);  // saved already: nothing to write

  std::unique_ptr<CDbCommand> made(c.NewCommand());
  EXPECT_EQ(made->Type(), type);
  EXPECT_EQ(made->m_assistPos, -1);
  EXPECT_EQ(made->MemorySize(), 28);
}

TEST(RecordCommandRecords, AddAndDeleteWriteTheir28Bytes) {
  ExpectImageRecordRoundTrip<CAddRecordCommand>(2);
  ExpectImageRecordRoundTrip<CDeleteRecordCommand>(4);
}

TEST(RecordCommandRecords, UpdateWritesIts36Bytes) {
  CUpdateRecordCommand c(nullptr);
  EXPECT_EQ(c.Type(), 3);
  EXPECT_EQ(c.DataSize(), 36);
  Bytes in = UpdateRecord(3, 9, -7, 12, 20, 64, 32);
  ASSERT_TRUE(c.ReadData(in.data(), 36));
  EXPECT_EQ(c.MemorySize(), 36 + 12 + 20);
  UpdateRecordCommandStru head = c.GetCommandStruct();
  EXPECT_EQ(head.tableIndex, 3);
  EXPECT_EQ(head.fieldIndex, 9);
  EXPECT_EQ(head.recordID, -7);
  EXPECT_EQ(head.oldSize, 12);
  EXPECT_EQ(head.newSize, 20);
  Bytes out(36, 0xEE);
  c.WriteData(out.data());
  EXPECT_EQ(out, in);
  EXPECT_FALSE(c.IsFKField());  // no database: no field
}

TEST(RecordCommandRecords, MalformedRecordsAreRefusedAndLeaveTheCommandAlone) {
  struct Case {
    Bytes record;
    int size;
    bool ok;
  };
  const Case image[] = {
      {ImageRecord(40, 1, 2, 0, 40), 28, true},
      {ImageRecord(40, 1, 2, -1, 0), 28, true},  // never saved
      {ImageRecord(40, 1, 2, 0, 40), 27, false},
      {ImageRecord(40, 1, 2, 0, 39), 28, false},
      {ImageRecord(-4, 1, 2, 0, -4), 28, false},
      {ImageRecord(40, 1, 2, 0, -1), 28, false},
  };
  for (size_t k = 0; k < std::size(image); ++k) {
    SCOPED_TRACE(k);
    CAddRecordCommand c(nullptr);
    Bytes padded = image[k].record;
    padded.resize(40, 0);
    EXPECT_EQ(c.ReadData(padded.data(), image[k].size), image[k].ok);
    if (!image[k].ok) {
      EXPECT_EQ(c.m_assistPos, -1);
      EXPECT_EQ(c.MemorySize(), 28);
    }
  }
  const Case update[] = {
      {UpdateRecord(1, 1, 2, 4, 8, 0, 12), 36, true},
      {UpdateRecord(1, 1, 2, 4, 8, 0, 11), 36, false},
      {UpdateRecord(1, 1, 2, -4, 8, 0, 4), 36, false},
      {UpdateRecord(1, 1, 2, 4, -8, 0, -4), 36, false},
      {UpdateRecord(1, 1, 2, 4, 8, 0, 12), 28, false},
  };
  for (size_t k = 0; k < std::size(update); ++k) {
    SCOPED_TRACE(k);
    CUpdateRecordCommand c(nullptr);
    Bytes padded = update[k].record;
    padded.resize(40, 0);
    EXPECT_EQ(c.ReadData(padded.data(), update[k].size), update[k].ok);
    if (!update[k].ok) {
      EXPECT_EQ(c.MemorySize(), 36);
    }
  }
  CAddRecordCommand c(nullptr);
  EXPECT_FALSE(c.ReadData(nullptr, 28));
}

TEST(RecordCommandRecords, GetDataFromUpdateRecordCommandSplitsOldAndNew) {
  std::vector<signed char> buffer(24 + 5 + 7, 0);
  const int32_t oldSize = 5;
  const int32_t newSize = 7;
  std::memcpy(buffer.data() + 16, &oldSize, 4);
  std::memcpy(buffer.data() + 20, &newSize, 4);
  int size = -1;
  signed char* old = CUpdateRecordCommand::GetDataFromUpdateRecordCommand(buffer.data(), false, size);
  EXPECT_EQ(old - buffer.data(), 24);
  EXPECT_EQ(size, 5);
  signed char* fresh = CUpdateRecordCommand::GetDataFromUpdateRecordCommand(buffer.data(), true, size);
  EXPECT_EQ(fresh - buffer.data(), 29);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(CUpdateRecordCommand::GetDataFromUpdateRecordCommand(nullptr, true, size), nullptr);
  EXPECT_EQ(size, 0);
  const int32_t bad = -1;
  std::memcpy(buffer.data() + 16, &bad, 4);
  EXPECT_EQ(CUpdateRecordCommand::GetDataFromUpdateRecordCommand(buffer.data(), true, size), nullptr);
}

// ---- through a database -------------------------------------------------------------

// Table "Base" (Key int, Value double) and "Child" derived from it (Extra int).
class RecordCommandDb {
 public:
  RecordCommandDb() : files_(dir_.wpath()), log_(dir_) {}
  explicit RecordCommandDb(const std::u16string& folder) : files_(folder), log_(dir_) {}

  void Start() {
    db_ = std::make_unique<CDatabase>(256, true, false);
    ASSERT_TRUE(coretest::NewFiles(*db_, files_));
    ASSERT_NE(db_->CommandFactory(), nullptr);
    RegisterRecordCommandPrototypes(db_.get(), db_->CommandFactory());
    if (!db_->LogEnabled()) db_->SetLogEnabled(true);
    base_ = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base_, nullptr);
    key_ = base_->AddField(u"Key", FIELDTYPE_INT);
    value_ = base_->AddField(u"Value", FIELDTYPE_DOUBLE);
    child_ = db_->GetTable(db_->AddTable(u"Child", TABLETYPE_NORMAL, base_));
    ASSERT_NE(child_, nullptr);
    extra_ = child_->AddField(u"Extra", FIELDTYPE_INT);
  }

  // A new alone record of t with Key = key and Value = key / 4.
  FileAddress NewWith(CDBTable* t, int key) {
    const FileAddress at = t->NewRecord();
    RecordFreeGuard r(t->CreateRecordMap(at));
    EXPECT_NE(r.get(), nullptr);
    if (r.get() == nullptr) return at;
    db_->BeginAtom();
    t->GetField(key_)->DirectSetInteger(r.get(), key);
    t->GetField(value_)->DirectSetDouble(r.get(), key / 4.0);
    r->SetDataChanged();
    db_->EndAtom();
    return at;
  }

  // Key through a field write recorded by hand as the setters will do.
  void SetKey(CDBTable* t, const FileAddress& at, int key) {
    db_->BeginEdit();
    RecordFreeGuard r(t->CreateRecordMap(at));
    ASSERT_NE(r.get(), nullptr);
    CDBField* f = t->GetField(key_);
    auto* c = static_cast<CUpdateRecordCommand*>(db_->CommandFactory()->CreateCommand(3));
    ASSERT_NE(c, nullptr);
    c->BeforeUpdateRecord(f->Table()->Index(), key_, f, r.get());
    f->DirectSetInteger(r.get(), key);
    r->SetDataChanged();
    c->AfterUpdateRecord(f, r.get());
    db_->CommandLog()->AddCommand(c);
    EXPECT_TRUE(db_->EndEdit(u"撤销修改", u"重做修改"));
  }

  // (InnerID, Key) of every record of t's family, in InnerID order.
  std::vector<std::pair<int64_t, int>> Rows(CDBTable* t) {
    CFileAddressList list;
    t->GetAllRecords(&list, true);
    std::vector<std::pair<int64_t, int>> rows;
    for (int i = 0; i < list.GetCount(); ++i) {
      RecordFreeGuard r(t->CreateRecordMap(list[i]));
      if (r.get() == nullptr) continue;
      rows.emplace_back(t->GetField(0)->DirectGetInt64(r.get()), t->GetField(key_)->DirectGetInteger(r.get()));
    }
    return rows;
  }

  vorntest::TempDir dir_;
  coretest::DbFiles files_;
  coretest::LogCapture log_;
  std::unique_ptr<CDatabase> db_;
  CDBTable* base_ = nullptr;
  CDBTable* child_ = nullptr;
  int key_ = -1, value_ = -1, extra_ = -1;
};

class RecordCommandDbTest : public ::testing::Test, public RecordCommandDb {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(RecordCommandDbTest, AnImageGoesToTheAssistFileOnceAndReadsBackTheSame) {
  const FileAddress at = NewWith(child_, 42);
  RecordFreeGuard r(child_->CreateRecordMap(at));
  ASSERT_NE(r.get(), nullptr);
  CAddRecordCommand c(db_.get());
  c.AfterAddRecord(child_->Index(), r.get());
  int length = 0;
  char* expected = r->SaveToStreamWithoutInnerID(length);
  ASSERT_NE(c.Image(), nullptr);
  EXPECT_EQ(c.GetCommandStruct().imageSize, length);
  EXPECT_EQ(c.GetCommandStruct().tableIndex, child_->Index());
  EXPECT_EQ(c.GetCommandStruct().recordID, child_->GetField(0)->DirectGetInt64(r.get()));
  EXPECT_EQ(std::memcmp(c.Image(), expected, static_cast<size_t>(length)), 0);
  EXPECT_EQ(c.MemorySize(), 28 + length);

  CCommandLog* log = db_->CommandLog();
  const int64_t before = log->GetCurAssistFilePos();
  ASSERT_GE(before, 0);
  EXPECT_EQ(c.SaveAssistData(), length);
  EXPECT_TRUE(c.m_saved);
  EXPECT_EQ(c.Image(), nullptr);
  EXPECT_EQ(c.m_assistPos, before);
  EXPECT_EQ(c.m_assistSize, length);
  EXPECT_EQ(c.MemorySize(), 28 + length);  // counted whether in memory or not
  EXPECT_EQ(log->GetCurAssistFilePos(), before + length);
  EXPECT_EQ(c.SaveAssistData(), length);  // once only
  EXPECT_EQ(log->GetCurAssistFilePos(), before + length);

  std::vector<char> stored(static_cast<size_t>(length));
  ASSERT_TRUE(log->ReadAssistData(stored.data(), length, before));
  EXPECT_EQ(std::memcmp(stored.data(), expected, static_cast<size_t>(length)), 0);
  std::free(expected);

  // The log's copy of the command finds its image where the record says.
  Bytes record(28);
  c.WriteData(record.data());
  std::unique_ptr<CDbCommand> again(db_->CommandFactory()->CreateCommand(2));
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->ReadData(record.data(), 28));
  EXPECT_EQ(again->m_assistPos, before);
  EXPECT_EQ(again->MemorySize(), c.MemorySize());
}

TEST_F(RecordCommandDbTest, AnUpdateCarriesTheOldAndTheNewLogFormOfTheCell) {
  const FileAddress at = NewWith(base_, 5);
  RecordFreeGuard r(base_->CreateRecordMap(at));
  ASSERT_NE(r.get(), nullptr);
  CDBField* f = base_->GetField(key_);
  CUpdateRecordCommand c(db_.get());
  c.BeforeUpdateRecord(-99, key_, f, r.get());  // the first argument is not read
  std::vector<signed char> oldForm(static_cast<size_t>(f->GetLogSize(r.get())));
  f->SaveDataToLog(r.get(), oldForm.data());
  f->DirectSetInteger(r.get(), 6);
  c.AfterUpdateRecord(f, r.get());
  std::vector<signed char> newForm(static_cast<size_t>(f->GetLogSize(r.get())));
  f->SaveDataToLog(r.get(), newForm.data());

  UpdateRecordCommandStru head = c.GetCommandStruct();
  EXPECT_EQ(head.tableIndex, base_->Index());
  EXPECT_EQ(head.fieldIndex, key_);
  EXPECT_EQ(head.oldSize, static_cast<int>(oldForm.size()));
  EXPECT_EQ(head.newSize, static_cast<int>(newForm.size()));
  ASSERT_NE(c.OldValue(), nullptr);
  EXPECT_EQ(std::memcmp(c.OldValue(), oldForm.data(), oldForm.size()), 0);
  EXPECT_EQ(std::memcmp(c.NewValue(), newForm.data(), newForm.size()), 0);
  EXPECT_FALSE(c.IsFKField());

  CCommandLog* log = db_->CommandLog();
  const int64_t before = log->GetCurAssistFilePos();
  const int total = head.oldSize + head.newSize;
  EXPECT_EQ(c.SaveAssistData(), total);
  EXPECT_EQ(c.OldValue(), nullptr);
  std::vector<signed char> stored(static_cast<size_t>(total));
  ASSERT_TRUE(log->ReadAssistData(stored.data(), total, before));
  EXPECT_EQ(std::memcmp(stored.data(), oldForm.data(), oldForm.size()), 0);
  EXPECT_EQ(std::memcmp(stored.data() + oldForm.size(), newForm.data(), newForm.size()), 0);
}

TEST_F(RecordCommandDbTest, IsFKFieldReadsTheFieldKind) {
  db_->BeginAtom();
  base_->GetField(value_)->GetFieldStru()->kind = FIELDKIND_FOREIGNKEY;
  base_->GetField(value_)->SetDataChanged();
  db_->EndAtom();
  const struct {
    int table, field;
    bool fk;
  } cases[] = {{base_->Index(), value_, true}, {base_->Index(), key_, false},
               {child_->Index(), value_, false}, {base_->Index(), 99, false}, {99, value_, false}};
  for (const auto& k : cases) {
    CUpdateRecordCommand c(db_.get());
    Bytes record = UpdateRecord(k.table, k.field, 0, 0, 0, -1, 0);
    ASSERT_TRUE(c.ReadData(record.data(), 36));
    EXPECT_EQ(c.IsFKField(), k.fk) << k.table << " " << k.field;
  }
}

// The assist file refuses the write: the command keeps its data, stays
// unsaved, and saves normally once the file takes writes again.
TEST(RecordCommandFault, AFailedAssistWriteKeepsTheData) {
  for (os::FaultKind kind : {os::FaultKind::IOError, os::FaultKind::DiskFull, os::FaultKind::ShortWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem);
    os::ScopedFileSystem swap(&fault);
    fault.CreateDirectory(u"/db");
    RecordCommandDb t(u"/db");
    t.Start();
    const FileAddress at = t.NewWith(t.base_, 3);
    RecordFreeGuard r(t.base_->CreateRecordMap(at));
    ASSERT_NE(r.get(), nullptr);
    CAddRecordCommand add(t.db_.get());
    add.AfterAddRecord(t.base_->Index(), r.get());
    CUpdateRecordCommand update(t.db_.get());
    CDBField* f = t.base_->GetField(t.key_);
    update.BeforeUpdateRecord(0, t.key_, f, r.get());
    update.AfterUpdateRecord(f, r.get());
    CCommandLog* log = t.db_->CommandLog();
    const int64_t before = log->GetCurAssistFilePos();
    ASSERT_GE(before, 0);

    const std::vector<char> image(add.Image(), add.Image() + add.GetCommandStruct().imageSize);
    fault.InjectAt(1, kind);
    EXPECT_EQ(add.SaveAssistData(), -1);
    EXPECT_FALSE(add.m_saved);
    EXPECT_EQ(add.m_assistPos, -1);
    ASSERT_NE(add.Image(), nullptr);
    EXPECT_EQ(std::memcmp(add.Image(), image.data(), image.size()), 0);

    const std::vector<signed char> oldValue(update.OldValue(), update.OldValue() + update.GetCommandStruct().oldSize);
    fault.InjectAt(2, kind);  // the second write: the new value
    EXPECT_EQ(update.SaveAssistData(), -1);
    EXPECT_FALSE(update.m_saved);
    EXPECT_EQ(update.m_assistPos, -1);
    ASSERT_NE(update.OldValue(), nullptr);
    ASSERT_NE(update.NewValue(), nullptr);
    EXPECT_EQ(std::memcmp(update.OldValue(), oldValue.data(), oldValue.size()), 0);

    const int64_t now = log->GetCurAssistFilePos();
    EXPECT_EQ(add.SaveAssistData(), static_cast<int>(image.size()));
    EXPECT_EQ(add.m_assistPos, now);
    std::vector<char> stored(image.size());
    ASSERT_TRUE(log->ReadAssistData(stored.data(), static_cast<int>(stored.size()), now));
    EXPECT_EQ(stored, image);
    EXPECT_GT(update.SaveAssistData(), 0);
    EXPECT_TRUE(update.m_saved);
  }
}

// ---- replays ------------------------------------------------------------------------

TEST_F(RecordCommandDbTest, AddUndoRedoBringsTheRecordBackWithItsInnerID) {
  const FileAddress at = NewWith(child_, 8);
  ASSERT_TRUE(child_->AddRecord(at, true));
  const auto before = Rows(base_);
  ASSERT_EQ(before.size(), 1u);
  db_->Undo();
  EXPECT_TRUE(Rows(base_).empty());
  db_->Redo();
  EXPECT_EQ(Rows(base_), before);
  EXPECT_EQ(child_->InstanceRecordCount(), 1);
  EXPECT_FALSE(log_.Has(u"重做添加的记录操作时失败"));
  EXPECT_EQ(db_->EditDepth(), 0);
  EXPECT_FALSE(db_->IsUndoing());
  EXPECT_FALSE(db_->IsRedoing());
  EXPECT_FALSE(db_->IsPausedCmdLog());
}

TEST_F(RecordCommandDbTest, TwoUpdatesUndoneEachFromTheAssistFile) {
  const FileAddress at = NewWith(base_, 1);
  ASSERT_TRUE(base_->AddRecord(at, true));
  const int64_t id = Rows(base_).at(0).first;
  SetKey(base_, at, 2);
  SetKey(base_, at, 3);
  EXPECT_EQ(Rows(base_), (std::vector<std::pair<int64_t, int>>{{id, 3}}));
  db_->Undo();
  EXPECT_EQ(Rows(base_), (std::vector<std::pair<int64_t, int>>{{id, 2}}));
  db_->Undo();
  EXPECT_EQ(Rows(base_), (std::vector<std::pair<int64_t, int>>{{id, 1}}));
  db_->Redo();
  db_->Redo();
  EXPECT_EQ(Rows(base_), (std::vector<std::pair<int64_t, int>>{{id, 3}}));
  EXPECT_FALSE(log_.Has(u"该单元格进行重做更新操作时失败"));
  EXPECT_FALSE(log_.Has(u"该单元格进行撤销更新操作时失败"));
}

TEST_F(RecordCommandDbTest, DeleteOfADerivedRecordIsUndoneIntoThatTable) {
  const FileAddress at = NewWith(child_, 4);
  ASSERT_TRUE(child_->AddRecord(at, true));
  const auto before = Rows(base_);
  ASSERT_TRUE(base_->DeleteRecord(at));
  EXPECT_TRUE(Rows(base_).empty());
  db_->Undo();
  EXPECT_EQ(Rows(base_), before);
  EXPECT_EQ(child_->InstanceRecordCount(), 1);
  db_->Redo();
  EXPECT_TRUE(Rows(base_).empty());
}

TEST_F(RecordCommandDbTest, ReplaysOfARecordThatIsGoneDoNothing) {
  const FileAddress at = NewWith(base_, 6);
  ASSERT_TRUE(base_->AddRecord(at, true));
  const int64_t gone = Rows(base_).at(0).first + 1000;
  const std::vector<std::pair<int, Bytes>> commands = {
      {2, ImageRecord(64, base_->Index(), gone, -1, 0)},
      {4, ImageRecord(64, base_->Index(), gone, -1, 0)},
      {3, UpdateRecord(base_->Index(), key_, gone, 8, 8, -1, 0)},
  };
  for (const auto& [type, record] : commands) {
    SCOPED_TRACE(type);
    CDbCommand* c = db_->CommandFactory()->CreateCommand(type);
    ASSERT_NE(c, nullptr);
    Bytes copy = record;
    ASSERT_TRUE(c->ReadData(copy.data(), static_cast<int>(copy.size())));
    if (type == 4) c->Redo(); else c->Undo();
    if (type == 3) c->Redo();
    db_->CommandFactory()->FreeCommand(c);
    EXPECT_EQ(Rows(base_).size(), 1u);
    EXPECT_EQ(db_->EditDepth(), 0);
    EXPECT_FALSE(db_->IsUndoing());
    EXPECT_FALSE(db_->IsRedoing());
  }
  EXPECT_EQ(log_.Text().find("失败"), std::string::npos) << log_.Text();
}

// The cells of a large edit come back from the assist file a block at a
// time: undo and redo of 20,000 updates read it a few times, not once a
// cell. A read that fails fails only the cells whose data it held, each
// reported, and nothing of it is used later.
TEST(RecordCommandReadAhead, ALargeUpdateIsReplayedFromBlocksOfAssistData) {
  os::MemFileSystem mem;
  vorntest::ReadWatchingFileSystem watch(&mem, u".assist");
  os::ScopedFileSystem swap(&watch);
  watch.CreateDirectory(u"/db");
  RecordCommandDb t(u"/db");
  t.Start();
  constexpr int kRecords = 20000;
  t.db_->BeginEdit();
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(t.base_->AddRecord(t.NewWith(t.base_, i), true));
  ASSERT_TRUE(t.db_->EndEdit(u"", u""));
  const auto before = t.Rows(t.base_);
  ASSERT_EQ(before.size(), static_cast<size_t>(kRecords));
  CFileAddressList list;
  t.base_->GetAllRecords(&list, true);
  t.db_->BeginEdit();
  for (int i = 0; i < list.GetCount(); ++i) {
    RecordFreeGuard r(t.base_->CreateRecordMap(list[i]));
    ASSERT_TRUE(t.base_->GetField(t.key_)->SetInteger(r.get(), -1 - i));
  }
  ASSERT_TRUE(t.db_->EndEdit(u"", u""));
  const auto after = t.Rows(t.base_);
  ASSERT_NE(after, before);

  auto reads = [&](void (CDatabase::*replay)()) {
    const uint64_t at = watch.Reads();
    (t.db_.get()->*replay)();
    return watch.Reads() - at;
  };
  EXPECT_LT(reads(&CDatabase::Undo), kRecords / 100u);
  EXPECT_EQ(t.Rows(t.base_), before);
  EXPECT_LT(reads(&CDatabase::Redo), kRecords / 100u);
  EXPECT_EQ(t.Rows(t.base_), after);
  EXPECT_FALSE(t.log_.Has(u"该单元格进行撤销更新操作时失败"));

  // Every read from the second on fails: the newest block is undone, the
  // older cells keep their new value.
  watch.FailReads(2, 0);
  t.db_->Undo();
  watch.FailReads(0);
  const auto partly = t.Rows(t.base_);
  ASSERT_EQ(partly.size(), before.size());
  size_t undone = partly.size();
  while (undone > 0 && partly[undone - 1] == before[undone - 1]) --undone;
  EXPECT_LT(undone, partly.size()) << "the newest cells are undone";
  EXPECT_GT(undone, 0u);
  for (size_t i = 0; i < undone; ++i) ASSERT_EQ(partly[i], after[i]) << i;
  EXPECT_EQ(t.log_.CountOf(u"该单元格进行撤销更新操作时失败！\n"), static_cast<int>(undone));
  t.db_->Redo();
  EXPECT_EQ(t.Rows(t.base_), after);
  t.db_->Undo();
  EXPECT_EQ(t.Rows(t.base_), before);
}

// Watches the replays from inside: which counters are raised while the
// record events run.
struct ReplayWatcher : CAddRecordObserver, CDeleteRecordObserver {
  explicit ReplayWatcher(CDatabase* db) : db_(db) {}
  void AfterAddRecord(CDBTable*, CDBRecord*) override { seen.push_back(State('a')); }
  void BeforeDeleteRecord(CDBTable*, CDBRecord*) override { seen.push_back(State('d')); }
  std::string State(char what) const {
    std::string s(1, what);
    s += db_->IsUndoing() ? 'U' : '-';
    s += db_->IsRedoing() ? 'R' : '-';
    s += db_->IsPausedCmdLog() ? 'P' : '-';
    return s;
  }
  CDatabase* db_;
  std::vector<std::string> seen;
};

TEST_F(RecordCommandDbTest, ReplaysRunWithTheirCounterAndTheLogPaused) {
  ReplayWatcher watch(db_.get());
  base_->RegisterAddRecordObserver(&watch);
  base_->RegisterDeleteRecordObserver(&watch);
  const FileAddress at = NewWith(base_, 2);
  ASSERT_TRUE(base_->AddRecord(at, true));
  const int steps = db_->CommandLog()->GetUndoCount();
  db_->Undo();
  db_->Redo();
  base_->UnregisterAddRecordObserver(&watch);
  base_->UnregisterDeleteRecordObserver(&watch);
  EXPECT_EQ(watch.seen, (std::vector<std::string>{"a---", "dU-P", "a-RP"}));
  EXPECT_EQ(db_->CommandLog()->GetUndoCount(), steps) << "the replays recorded no step";
  EXPECT_EQ(db_->CommandLog()->GetRedoCount(), 0);
}

// An image from a damaged assist file is not read into a record: the redo
// adds nothing and reports its failure.
TEST_F(RecordCommandDbTest, ARedoWithAnImageThatDoesNotFitTheTableAddsNothing) {
  CCommandLog* log = db_->CommandLog();
  struct Case {
    std::vector<int32_t> words;  // the image as int32 words
  };
  const int n = base_->FieldCount();
  const Case cases[] = {
      {{4 * (n + 1), 4 * (n + 1), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // another field count
      {{4 * n, 4 * n, 4000, 0, 0, 0, 0, 0, 0, 0, 0, 0}},           // an entry past the end
      {{4 * n, 4 * n + 8, 4 * n, 0, 0, 0, 0, 0, 0, 0, 0, 0}},      // entries going back
      {{4 * n}},                                                   // shorter than its table
  };
  int failures = 0;
  for (const Case& k : cases) {
    const int size = static_cast<int>(k.words.size() * 4);
    const int64_t at = log->GetCurAssistFilePos();
    ASSERT_TRUE(log->WriteAssistData(k.words.data(), size));
    CDbCommand* c = db_->CommandFactory()->CreateCommand(2);
    ASSERT_NE(c, nullptr);
    Bytes head = ImageRecord(size, base_->Index(), 77, at, size);
    ASSERT_TRUE(c->ReadData(head.data(), 28));
    c->Redo();
    db_->CommandFactory()->FreeCommand(c);
    EXPECT_TRUE(Rows(base_).empty());
    EXPECT_EQ(db_->EditDepth(), 0);
    EXPECT_FALSE(db_->IsRedoing());
    EXPECT_EQ(log_.CountOf(u"对该表进行重做添加的记录操作时失败！\n"), ++failures);
  }
}

}  // namespace
