// The edit group's memory limit: spilling command data to the assist file,
// undo, redo and rollback of spilled commands, and failed assist writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "core/limitedgroupcommand.h"
#include "core/tests/coretestutil.h"
#include "platform/os/fault_file.h"
#include "platform/utilon/cfgparam.h"

using coretest::ReadCell;
using coretest::WriteCell;
using qor::CDatabase;
using qor::CGroupCommandWithLimitedMemory;

namespace {

constexpr int32_t kLimit = CGroupCommandWithLimitedMemory::kMemoryLimit;
constexpr int kMiB = 1024 * 1024;

// What the bulk commands did, across all of them.
struct BulkStats {
  int live = 0;               // command objects alive
  int64_t payloadBytes = 0;   // payload bytes held in memory
  int peakLiveInReplay = 0;   // most command objects alive during a replay
  int64_t peakPayloadInReplay = 0;
  int badPayloads = 0;        // payloads that did not come back intact
  std::vector<int> replayed;  // ids in replay order
};
BulkStats& Stats() {
  static BulkStats stats;
  return stats;
}

uint8_t PatternByte(int id, size_t i) {
  return static_cast<uint8_t>(id * 131 + static_cast<int>(i) * 7 + static_cast<int>(i >> 9));
}

// A cell change that carries a payload of its own size: the payload moves to
// the assist file when it is saved and comes back (and is checked) on every
// replay. Record, 36 bytes: cell address, old, new, id, payload size, assist
// position, assist size.
class BulkCommand : public CDbCommand {
 public:
  static constexpr int kType = 101;
  static constexpr int kRecordSize = 36;

  explicit BulkCommand(CDatabase* db) : db_(db) { ++Stats().live; }
  ~BulkCommand() override {
    DropPayload();
    --Stats().live;
  }
  BulkCommand(const BulkCommand&) = delete;
  BulkCommand& operator=(const BulkCommand&) = delete;

  int Type() const override { return kType; }
  CDbCommand* NewCommand() const override { return new BulkCommand(db_); }
  int DataSize() const override { return kRecordSize; }
  int MemorySize() const override { return kRecordSize + size_; }
  bool ReadData(void* record, int size) override {
    if (size != kRecordSize) return false;
    auto* p = static_cast<const char*>(record);
    std::memcpy(&at_, p, 8);
    std::memcpy(&old_, p + 8, 4);
    std::memcpy(&new_, p + 12, 4);
    std::memcpy(&id_, p + 16, 4);
    std::memcpy(&size_, p + 20, 4);
    std::memcpy(&m_assistPos, p + 24, 8);
    std::memcpy(&m_assistSize, p + 32, 4);
    if (size_ < 0 || m_assistSize != size_) return false;
    m_saved = size_ > 0;
    return true;
  }
  void WriteData(void* record) const override {
    auto* p = static_cast<char*>(record);
    std::memcpy(p, &at_, 8);
    std::memcpy(p + 8, &old_, 4);
    std::memcpy(p + 12, &new_, 4);
    std::memcpy(p + 16, &id_, 4);
    std::memcpy(p + 20, &size_, 4);
    std::memcpy(p + 24, &m_assistPos, 8);
    std::memcpy(p + 32, &m_assistSize, 4);
  }
  // Keeps the payload when it cannot be written, as the group requires.
  int SaveAssistData() override {
    if (m_saved || size_ == 0) return m_assistSize;
    CFileCommandLog* log = db_->CommandLog();
    int64_t pos = log->GetCurAssistFilePos();
    if (pos < 0 || !log->WriteAssistData(payload_.get(), size_)) return -1;
    m_assistPos = pos;
    m_assistSize = size_;
    DropPayload();
    m_saved = true;
    return m_assistSize;
  }
  void Undo() override { Replay(old_, true); }
  void Redo() override { Replay(new_, false); }

  void Fill(FileAddress at, int32_t oldValue, int32_t newValue, int id, int payloadSize) {
    at_ = at;
    old_ = oldValue;
    new_ = newValue;
    id_ = id;
    size_ = payloadSize;
    TakePayload();
    for (int i = 0; i < size_; ++i) payload_[static_cast<size_t>(i)] = PatternByte(id_, static_cast<size_t>(i));
  }
  bool HasPayload() const { return payload_ != nullptr; }
  bool PayloadIntact() const {
    if (payload_ == nullptr) return false;
    for (int i = 0; i < size_; ++i) {
      if (payload_[static_cast<size_t>(i)] != PatternByte(id_, static_cast<size_t>(i))) return false;
    }
    return true;
  }
  int Id() const { return id_; }

 private:
  void TakePayload() {
    DropPayload();
    payload_ = std::make_unique<uint8_t[]>(static_cast<size_t>(size_));
    Stats().payloadBytes += size_;
  }
  void DropPayload() {
    if (payload_ == nullptr) return;
    payload_.reset();
    Stats().payloadBytes -= size_;
  }
  void Replay(int32_t value, bool undo) {
    BulkStats& s = Stats();
    s.replayed.push_back(id_);
    if (m_saved && size_ > 0) {
      TakePayload();
      if (!db_->CommandLog()->ReadAssistData(payload_.get(), size_, m_assistPos)) ++s.badPayloads;
    }
    if (size_ > 0 && !PayloadIntact()) ++s.badPayloads;
    s.peakLiveInReplay = std::max(s.peakLiveInReplay, s.live);
    s.peakPayloadInReplay = std::max(s.peakPayloadInReplay, s.payloadBytes);
    // Every replay frees what it loaded; the next one reads it again.
    if (m_saved) DropPayload();
    if (undo) db_->AddUndoCount(1); else db_->AddRedoCount(1);
    db_->BeginPauseCmdLog();
    db_->BeginEdit();
    WriteCell(*db_, at_, value);
    db_->EndEdit(u"", u"");
    db_->EndPauseCmdLog();
    if (undo) db_->AddUndoCount(-1); else db_->AddRedoCount(-1);
  }

  CDatabase* db_;
  FileAddress at_{-1, 0};
  int32_t old_ = 0;
  int32_t new_ = 0;
  int32_t id_ = 0;
  int32_t size_ = 0;
  std::unique_ptr<uint8_t[]> payload_;
};

// A payload that makes a command stand for exactly 1 MiB.
constexpr int kMiBPayload = kMiB - BulkCommand::kRecordSize;

// A database whose cells the bulk commands change, with a model of the
// cells, on the current file system (a folder of its own by default).
struct Bench {
  static constexpr int kCells = 4;

  Bench() = default;
  explicit Bench(const std::u16string& folder) : files(folder) {}
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  void Start() {
    Stats() = BulkStats{};
    db = std::make_unique<CDatabase>(256, false, false);
    ASSERT_TRUE(coretest::NewFiles(*db, files));
    db->CommandFactory()->Register(new BulkCommand(db.get()));
    baseline = Stats().live;  // the prototype
    cells.clear();
    for (int i = 0; i < kCells; ++i) cells.push_back(coretest::NewCell(*db, 0));
    model.assign(kCells, 0);
    ASSERT_NE(group(), nullptr);
  }

  void Stop() { db.reset(); }

  CGroupCommandWithLimitedMemory* group() {
    return dynamic_cast<CGroupCommandWithLimitedMemory*>(db->CommandLog()->GetGroupCommand());
  }

  // Records and applies command `id` inside the open edit.
  BulkCommand* Record(int id, int payloadSize) {
    int cell = id % kCells;
    auto* c = static_cast<BulkCommand*>(db->CommandFactory()->CreateCommand(BulkCommand::kType));
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    int32_t value = 1000 + id;
    c->Fill(cells[static_cast<size_t>(cell)], model[static_cast<size_t>(cell)], value, id, payloadSize);
    EXPECT_TRUE(db->CommandLog()->AddCommand(c));
    WriteCell(*db, cells[static_cast<size_t>(cell)], value);
    model[static_cast<size_t>(cell)] = value;
    return c;
  }

  std::vector<BulkCommand*> Children() {
    std::vector<BulkCommand*> out;
    for (CDbCommand* c = group()->GetFirstCommand(); c != nullptr; c = c->m_next) {
      if (auto* bulk = dynamic_cast<BulkCommand*>(c)) out.push_back(bulk);
    }
    return out;
  }

  int SavedChildren() {
    int n = 0;
    for (BulkCommand* c : Children()) n += c->m_saved ? 1 : 0;
    return n;
  }

  void ExpectCells(const std::vector<int32_t>& expected) {
    for (int i = 0; i < kCells; ++i) {
      EXPECT_EQ(ReadCell(*db, cells[static_cast<size_t>(i)]), expected[static_cast<size_t>(i)]) << i;
    }
  }

  int64_t AssistPos() { return db->CommandLog()->GetCurAssistFilePos(); }

  vorntest::TempDir dir;
  coretest::LogCapture log{dir};
  coretest::DbFiles files{dir.wpath()};
  std::unique_ptr<CDatabase> db;
  int baseline = 0;
  std::vector<FileAddress> cells;
  std::vector<int32_t> model;
};

class LimitedGroupTest : public ::testing::Test, public Bench {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

std::vector<int> Ids(int from, int to) {  // from..to, either direction
  std::vector<int> out;
  for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1) out.push_back(i);
  return out;
}

}  // namespace

TEST_F(LimitedGroupTest, SpillsOnTheCommandThatReachesTheLimitAndStartsANewSum) {
  EXPECT_EQ(group()->GetMemoryLimit(), 16777216);
  int64_t start = AssistPos();
  db->BeginEdit();
  for (int id = 0; id < 15; ++id) Record(id, kMiBPayload);
  EXPECT_EQ(group()->GetMemorySum(), 15 * kMiB);
  EXPECT_EQ(SavedChildren(), 0);
  EXPECT_EQ(AssistPos(), start);

  Record(15, kMiBPayload);  // exactly 16 MiB
  EXPECT_EQ(group()->GetMemorySum(), 0);
  EXPECT_EQ(group()->PagedCount(), 16) << "the saved commands left memory";
  EXPECT_EQ(group()->InMemoryCount(), 0);
  EXPECT_EQ(Stats().live - baseline, 0);
  EXPECT_EQ(Stats().payloadBytes, 0);
  EXPECT_GE(AssistPos(), start + 16LL * kMiBPayload);

  BulkCommand* next = Record(16, kMiBPayload);
  EXPECT_EQ(group()->GetMemorySum(), kMiB);
  EXPECT_FALSE(next->m_saved);
  EXPECT_TRUE(next->PayloadIntact());
  EXPECT_FALSE(group()->SpillFailed());
  EXPECT_TRUE(db->EndEdit(u"撤销", u"重做"));
  EXPECT_EQ(db->CommandLog()->GetUndoCount(), 1);
}

TEST_F(LimitedGroupTest, AGroupBelowTheLimitNeverTouchesTheAssistFile) {
  int64_t start = AssistPos();
  db->BeginEdit();
  int64_t sum = 0;
  for (int id = 0; id < 300; ++id) {
    Record(id, 50000);
    sum += BulkCommand::kRecordSize + 50000;
  }
  ASSERT_LT(sum, kLimit);
  EXPECT_EQ(group()->GetMemorySum(), sum);
  EXPECT_EQ(SavedChildren(), 0);
  EXPECT_EQ(AssistPos(), start);
  EXPECT_EQ(Stats().payloadBytes, 300 * 50000);
  EXPECT_TRUE(db->EndEdit(u"撤销", u"重做"));
  db->Undo();
  ExpectCells({0, 0, 0, 0});
  EXPECT_EQ(Stats().badPayloads, 0);
}

// Commands of random sizes, 40 MiB in all, in one edit: after every command
// the group holds less than the limit of unsaved data and exactly its own
// children; undo and redo replay them one at a time in order.
TEST_F(LimitedGroupTest, ALargeEditStaysBoundedAndUndoesAndRedoesInOrder) {
  std::mt19937 rng(1227);
  std::vector<int32_t> before = model;
  db->BeginEdit();
  int64_t total = 0, sum = 0;
  int id = 0, spills = 0;
  for (; total < 40LL * kMiB; ++id) {
    int size = 1 + static_cast<int>(rng() % (900 * 1024));
    Record(id, size);
    total += size;
    sum += BulkCommand::kRecordSize + size;
    if (sum >= kLimit) {
      sum = 0;
      ++spills;
      ASSERT_EQ(group()->PagedCount(), id + 1) << id;
    }
    ASSERT_EQ(group()->GetMemorySum(), sum) << id;
    ASSERT_LT(group()->GetMemorySum(), kLimit);
    ASSERT_LE(Stats().payloadBytes, kLimit);
    // Only the commands since the last spill are alive.
    ASSERT_EQ(Stats().live - baseline, group()->InMemoryCount());
    ASSERT_EQ(group()->GetCommandCount(), id + 1);
  }
  const int count = id;
  std::vector<int32_t> after = model;
  EXPECT_GE(spills, 2);
  ASSERT_TRUE(db->EndEdit(u"撤销", u"重做"));
  EXPECT_EQ(Stats().live, baseline);
  EXPECT_EQ(Stats().payloadBytes, 0);

  db->Undo();
  ExpectCells(before);
  EXPECT_EQ(Stats().replayed, Ids(count - 1, 0));
  db->Redo();
  ExpectCells(after);
  std::vector<int> redone(Stats().replayed.begin() + count, Stats().replayed.end());
  EXPECT_EQ(redone, Ids(0, count - 1));
  EXPECT_EQ(Stats().badPayloads, 0);
  EXPECT_EQ(Stats().peakLiveInReplay, baseline + 1);
  EXPECT_LE(Stats().peakPayloadInReplay, 900 * 1024);
  EXPECT_EQ(Stats().live, baseline);
}

// 30 commands of 1 MiB: the first 16 are spilled. A rollback point before,
// at and after the spill: the commands after it are undone newest first,
// spilled ones from the assist file, and the edit goes on from there.
TEST_F(LimitedGroupTest, RollbackToAPointAmongSpilledCommands) {
  for (int flagAt : {5, 16, 20}) {
    SCOPED_TRACE(flagAt);
    Stop();
    Start();
    std::vector<int32_t> before = model;
    db->BeginEdit();
    std::vector<int32_t> atFlag;
    for (int id = 0; id < 30; ++id) {
      if (id == flagAt) {
        EXPECT_EQ(db->SetRollbackFlag(), flagAt);
        atFlag = model;
      }
      Record(id, kMiBPayload);
    }
    ASSERT_EQ(group()->PagedCount(), 16);
    db->RollbackTo(flagAt);
    model = atFlag;
    ExpectCells(atFlag);
    EXPECT_EQ(Stats().replayed, Ids(29, flagAt));
    EXPECT_EQ(group()->GetCommandCount(), flagAt);
    EXPECT_EQ(Stats().live - baseline, group()->InMemoryCount());
    Record(100, kMiBPayload);
    Record(101, 10);
    std::vector<int32_t> after = model;
    ASSERT_TRUE(db->EndEdit(u"撤销", u"重做"));
    EXPECT_EQ(db->CommandLog()->GetUndoCount(), 1);

    Stats().replayed.clear();
    db->Undo();
    ExpectCells(before);
    std::vector<int> undone{101, 100};
    for (int i = flagAt - 1; i >= 0; --i) undone.push_back(i);
    EXPECT_EQ(Stats().replayed, undone);
    db->Redo();
    ExpectCells(after);
    EXPECT_EQ(Stats().badPayloads, 0);
  }
}

TEST_F(LimitedGroupTest, ASpillSavesTheChildrenOfNestedGroups) {
  db->BeginEdit();
  auto* inner = new CGroupCommand(db->CommandFactory());
  auto* a = static_cast<BulkCommand*>(db->CommandFactory()->CreateCommand(BulkCommand::kType));
  a->Fill(cells[0], 0, 7, 500, kMiBPayload);
  inner->InnerAdd(a);
  ASSERT_TRUE(db->CommandLog()->AddCommand(inner));
  WriteCell(*db, cells[0], 7);
  model[0] = 7;
  for (int id = 1; id <= 16; ++id) Record(id, kMiBPayload);
  EXPECT_GE(group()->PagedCount(), 16) << "the nested group left memory with its child";
  EXPECT_EQ(group()->GetCommandCount(), 17);
  EXPECT_EQ(Stats().payloadBytes, 0);
  ASSERT_TRUE(db->EndEdit(u"撤销", u"重做"));
  db->Undo();
  ExpectCells({0, 0, 0, 0});
  EXPECT_EQ(Stats().badPayloads, 0);
}

// A fault on the fifth assist write of a spill: the first four children are
// saved, the rest keep their data; the edit fails and is rolled back whole,
// the earlier history stays, and the next edit spills normally.
TEST(LimitedGroupFault, AFailedAssistWriteFailsTheEditAndLosesNothing) {
  for (os::FaultKind kind : {os::FaultKind::IOError, os::FaultKind::DiskFull, os::FaultKind::ShortWrite}) {
    SCOPED_TRACE(static_cast<int>(kind));
    os::MemFileSystem mem;
    os::FaultFileSystem fault(&mem);
    os::ScopedFileSystem swap(&fault);
    fault.CreateDirectory(u"/db");
    Bench t(u"/db");
    t.Start();
    CDatabase& db = *t.db;

    db.BeginEdit();  // one earlier step
    t.Record(0, 100);
    ASSERT_TRUE(db.EndEdit(u"撤销", u"重做"));
    std::vector<int32_t> before = t.model;
    int64_t assistBefore = t.AssistPos();

    db.BeginEdit();
    for (int id = 1; id <= 15; ++id) t.Record(id, kMiBPayload);
    fault.InjectAt(5, kind);
    t.Record(16, kMiBPayload);
    EXPECT_TRUE(t.group()->SpillFailed());
    std::vector<BulkCommand*> children = t.Children();
    ASSERT_EQ(children.size(), 16u);
    for (size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(children[i]->m_saved, i < 4);
      if (i >= 4) {
        EXPECT_TRUE(children[i]->PayloadIntact());
      }
    }
    EXPECT_EQ(t.AssistPos(), assistBefore + 4LL * kMiBPayload);
    EXPECT_EQ(Stats().live - t.baseline, 16);
    t.Record(17, 10);  // the edit goes on

    EXPECT_FALSE(db.EndEdit(u"撤销", u"重做"));
    t.ExpectCells(before);
    EXPECT_EQ(Stats().badPayloads, 0);
    EXPECT_EQ(db.EditDepth(), 0);
    EXPECT_EQ(db.FileManager()->GetAtomDepth(), 0);
    EXPECT_EQ(db.CommandLog()->GetUndoCount(), 1);
    EXPECT_EQ(t.group()->GetCommandCount(), 0);
    EXPECT_FALSE(t.group()->SpillFailed());
    EXPECT_EQ(Stats().live, t.baseline);

    // The next edit spills and is stored; the history below it is intact.
    t.model = before;
    db.BeginEdit();
    for (int id = 20; id < 36; ++id) t.Record(id, kMiBPayload);
    EXPECT_FALSE(t.group()->SpillFailed());
    EXPECT_EQ(t.group()->PagedCount(), 16);
    ASSERT_TRUE(db.EndEdit(u"撤销", u"重做"));
    EXPECT_EQ(db.CommandLog()->GetUndoCount(), 2);
    db.Undo();
    t.ExpectCells(before);
    db.Undo();
    t.ExpectCells({0, 0, 0, 0});
    EXPECT_EQ(Stats().badPayloads, 0);
    t.Stop();
  }
}

TEST(LimitedGroupLevel, TheCompressLevelComesFromConfigurationItem11) {
  struct Case {
    uint64_t item;
    CCmdLogCompressLevel level;
  };
  const Case cases[] = {
      {0, CMDLOG_COMPRESS_NONE},   {1, CMDLOG_COMPRESS_SIMPLE},
      {2, CMDLOG_COMPRESS_QUICK},  {3, CMDLOG_COMPRESS_MAX},
      {4, CMDLOG_COMPRESS_SIMPLE}, {(1ULL << 32) | 2, CMDLOG_COMPRESS_SIMPLE},
  };
  CCommandFactory factory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    CScopedCfgValue item(CFG_CMDLOG_COMPRESS_LEVEL, c.item);
    CGroupCommandWithLimitedMemory group(&factory);
    EXPECT_EQ(group.GetCompressLevel(), c.level);
  }
}

// Many small commands: the data a spill saves is gathered in memory before
// it reaches the assist file. When the file refuses it half way, the spill
// fails, and the rollback still finds the data of the commands whose bytes
// only made it into memory.
TEST(LimitedGroupFault, SmallSpilledDataThatCannotBeWrittenFailsTheEditAndLosesNothing) {
  os::MemFileSystem mem;
  os::FaultFileSystem fault(&mem);
  os::ScopedFileSystem swap(&fault);
  fault.CreateDirectory(u"/db");
  Bench t(u"/db");
  t.Start();
  CDatabase& db = *t.db;
  std::vector<int32_t> before = t.model;
  uint64_t used = 0;
  for (const std::u16string& f : {t.files.path, t.files.protection, t.files.temp,
                                  t.files.tempProtection, t.files.path + u".vornlog",
                                  t.files.path + u".vornlog.assist"}) {
    uint64_t size = 0;
    if (mem.FileSize(f, &size) == os::Status::Ok) used += size;
  }
  // Room for a few hundred KiB more: the first buffer of a spill does not fit.
  fault.SetDiskLimit(used + (300 << 10));
  constexpr int kSmall = 4000;
  db.BeginEdit();
  const int count = CGroupCommandWithLimitedMemory::kMemoryLimit / (kSmall + BulkCommand::kRecordSize) + 10;
  for (int id = 0; id < count; ++id) t.Record(id, kSmall);
  EXPECT_TRUE(t.group()->SpillFailed());
  EXPECT_GT(t.SavedChildren(), 0) << "some data went no further than memory";
  EXPECT_FALSE(db.EndEdit(u"撤销", u"重做"));
  fault.SetDiskLimit(0);
  t.ExpectCells(before);
  EXPECT_EQ(Stats().badPayloads, 0);
  EXPECT_EQ(db.EditDepth(), 0);
  EXPECT_EQ(db.CommandLog()->GetUndoCount(), 0);
  t.Stop();
}
