// Merging record commands inside one edit's group: what each compress level
// leaves in the group for the usual edit patterns, checked against undo and
// redo of the whole edit; merges into commands whose data went to the
// assist file; the operators' keys; the record-image field replacement; and
// folds that cannot take effect keeping their commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "core/commandmerge.h"
#include "core/limitedgroupcommand.h"
#include "core/tests/commandrecords.h"
#include "core/tests/coretestutil.h"
#include "field/field.h"
#include "field/fieldstru.h"
#include "platform/undora/commandfactory.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/cfgparam.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;
using coretest::Bytes;
using coretest::Put32;
using coretest::Put64;
// Callers pass 36 bytes of the result to ReadData. A position of -1 with an assist size of 0 gives
// a command without values, which is enough where just the table, field and record ID matter.
Bytes UpdateHead(int32_t table, int32_t field, int64_t id, int32_t oldSize, int32_t newSize, int64_t pos,
                 int32_t assist) {
  return coretest::UpdateRecord(table, field, id, oldSize, newSize, pos, assist);
}

// Adds and deletes share this 28-byte head, so one helper serves both: image size @0, table @4,
// record ID @8, assist position @16, assist size @24. ID and position take eight bytes each, so an
// ID above 32 bits survives.
Bytes ImageHead(int32_t imageSize, int32_t table, int64_t id, int64_t pos, int32_t assist) {
  Bytes b(28, 0);
  Put32(b, 0, imageSize);
  Put32(b, 4, table);
  Put64(b, 8, id);
  Put64(b, 16, pos);
  Put32(b, 24, assist);
  return b;
}

// The command is built without a database, so it suits tests that stop at the head's fields. A
// failed read is reported by EXPECT_TRUE, but the command is still returned, because ASSERT_TRUE
// cannot be used in a function that returns a value.
template <typename Command>
std::unique_ptr<Command> FromRecord(Bytes record) {
  auto c = std::make_unique<Command>(nullptr);
  EXPECT_TRUE(c->ReadData(record.data(), static_cast<int>(record.size())));
  return c;
}

// ---- through a database ----------------------------------------------------------------

// Table "Base" (A, B, C int) and table "Link" (Ref int, a foreign key).
// The compress level is set before the database makes its group.
class MergeDb {
 public:
  // Just the level is set here. Tables are made in Start, because ASSERT_* needs a void function
  // and cannot stand in a constructor.
  explicit MergeDb(int level) : level_(CFG_CMDLOG_COMPRESS_LEVEL, static_cast<uint64_t>(level)) {}

  // Must run before any other helper, since they rely on the table pointers and field indexes set
  // here. A failed ASSERT leaves only this function, so a caller outside a fixture's SetUp has to
  // look at HasFatalFailure itself.
  void Start() {
    if (!db_->LogEnabled()) db_->SetLogEnabled(true);
    base_ = db_->GetTable(db_->AddTable(u"Base", TABLETYPE_NORMAL));
    ASSERT_NE(base_, nullptr);
    a_ = base_->AddField(u"A", FIELDTYPE_INT);
    b_ = base_->AddField(u"B", FIELDTYPE_INT);
    c_ = base_->AddField(u"C", FIELDTYPE_INT);
    link_ = db_->GetTable(db_->AddTable(u"Link", TABLETYPE_NORMAL));
    ASSERT_NE(link_, nullptr);
    ref_ = link_->AddField(u"Ref", FIELDTYPE_INT);
    // The field's kind is changed directly in its stored structure, so the change is bracketed by
    // an atom and marked with SetDataChanged. It makes updates of Ref count as foreign-key
    // updates, which the highest level treats differently from those of Base.
    db_->BeginAtom();
    link_->GetField(ref_)->GetFieldStru()->kind = FIELDKIND_FOREIGNKEY;
    link_->GetField(ref_)->SetDataChanged();
    db_->EndAtom();
    ASSERT_NE(group(), nullptr);
  }

  // Gives null when the log's group is of another class. Start asserts on that once, so the tests
  // use the result unchecked.
  CGroupCommandWithLimitedMemory* group() {
    return dynamic_cast<CGroupCommandWithLimitedMemory*>(db_->CommandLog()->GetGroupCommand());
  }

  // A new alone record of t whose int fields hold `value`.
  FileAddress NewAlone(CDBTable* t, int value) {
    // The record belongs to no table list yet and its cells are filled without update commands, so
    // inside an open edit the first child that appears is the later add. The loop starts at field
    // 1 because field 0 holds the record's InnerID.
    const FileAddress at = t->NewRecord();
    RecordFreeGuard r(t->CreateRecordMap(at));
    EXPECT_NE(r.get(), nullptr);
    if (r.get() == nullptr) return at;
    db_->BeginAtom();
    for (int f = 1; f < t->FieldCount(); ++f) t->GetField(f)->DirectSetInteger(r.get(), value);
    r->SetDataChanged();
    db_->EndAtom();
    return at;
  }

  // An added record, in an edit of its own.
  FileAddress Added(CDBTable* t, int value) {
    // Called before BeginEdit, so the add becomes an undo step of its own and later updates in the
    // edit under test find no add to merge into.
    const FileAddress at = NewAlone(t, value);
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  }

  // Inside the open edit: the cell changes and an update command records it,
  // as the typed setters do.
  void Set(CDBTable* t, const FileAddress& at, int field, int value) {
    // The order matters: BeforeUpdateRecord takes the old value while the cell still holds it,
    // AfterUpdateRecord takes the new one after the write, and AddCommand comes last because
    // merging happens there. The new command may be absorbed by an earlier one, so c is not used
    // after that call.
    RecordFreeGuard r(t->CreateRecordMap(at));
    ASSERT_NE(r.get(), nullptr);
    CDBField* f = t->GetField(field);
    // Type numbers as used in this file: 2 is an add, 3 an update, 4 a delete. The static_cast
    // depends on 3 giving an update command.
    auto* c = static_cast<CUpdateRecordCommand*>(db_->CommandFactory()->CreateCommand(3));
    ASSERT_NE(c, nullptr);
    c->BeforeUpdateRecord(f->Table()->Index(), field, f, r.get());
    f->DirectSetInteger(r.get(), value);
    r->SetDataChanged();
    c->AfterUpdateRecord(f, r.get());
    EXPECT_TRUE(db_->CommandLog()->AddCommand(c));
  }

  // The log form of a cell as it is now.
  std::vector<signed char> LogForm(CDBTable* t, const FileAddress& at, int field) {
    // The size is asked first and the buffer made to fit, so the result can be compared byte for
    // byte with a command's old or new value. An unmapped record reports a failure and gives an
    // empty vector.
    RecordFreeGuard r(t->CreateRecordMap(at));
    EXPECT_NE(r.get(), nullptr);
    if (r.get() == nullptr) return {};
    CDBField* f = t->GetField(field);
    std::vector<signed char> out(static_cast<size_t>(f->GetLogSize(r.get())));
    f->SaveDataToLog(r.get(), out.data());
    return out;
  }

  // Reads field 0, the InnerID. -1 stands for a record that could not be mapped.
  int64_t IdOf(CDBTable* t, const FileAddress& at) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    return r.get() != nullptr ? t->GetField(0)->DirectGetInt64(r.get()) : -1;
  }

  // Every record of both tables: (table, InnerID) -> the int cells.
  using Rows = std::map<std::pair<int, int64_t>, std::vector<int>>;
  // Rows are keyed by table and InnerID, not by address, so a record that undo or redo brings back
  // compares equal wherever it lies. The map is ordered, so with one Base record begin() is that
  // record and cell 0 is its A.
  Rows Snapshot() {
    Rows rows;
    for (CDBTable* t : {base_, link_}) {
      CFileAddressList list;
      t->GetAllRecords(&list, true);
      for (int i = 0; i < list.GetCount(); ++i) {
        RecordFreeGuard r(t->CreateRecordMap(list[i]));
        // An address that cannot be mapped is left out, so it shows up as a missing row when two
        // snapshots are compared.
        if (r.get() == nullptr) continue;
        std::vector<int> cells;
        for (int f = 1; f < t->FieldCount(); ++f) cells.push_back(t->GetField(f)->DirectGetInteger(r.get()));
        rows[{t->Index(), t->GetField(0)->DirectGetInt64(r.get())}] = cells;
      }
    }
    return rows;
  }

  // The types come in list order, oldest child first. An add, two updates and a delete read {2, 3,
  // 3, 4}.
  std::vector<int> Types() {
    std::vector<int> out;
    for (CDbCommand* c = group()->GetFirstCommand(); c != nullptr; c = c->m_next) out.push_back(c->Type());
    return out;
  }

  // Counts from the oldest child, starting at 0. The result is null when the list is shorter than
  // that or when the child is of another class, so a wrong merge shows as a null pointer instead
  // of a bad cast.
  template <typename Command>
  Command* Child(int i) {
    CDbCommand* c = group()->GetFirstCommand();
    for (; c != nullptr && i > 0; --i) c = c->m_next;
    return dynamic_cast<Command*>(c);
  }

  // Members are constructed in the order they are declared, so level_ has to stay above db_: the
  // group picks its operator when it is made. Destruction runs the other way, so the configuration
  // value outlives the database. log_ refers into db_ and must stay below it.
  CScopedCfgValue level_;
  vorntest::DbFixture db_;
  const vorntest::LogCapture& log_ = db_.Log();
  CDBTable* base_ = nullptr;
  CDBTable* link_ = nullptr;
  // Field indexes are -1 until Start has added the fields.
  int a_ = -1, b_ = -1, c_ = -1, ref_ = -1;
};

// One edit pattern, run at every level: the children the group holds just
// before the edit ends, per level 0..3.
struct Pattern {
  // The name goes into the trace of a failing run. The edit returns void so that it can use
  // ASSERT_*, and it gets one record of each table that was added before the edit began.
  const char* name;
  std::function<void(MergeDb&, FileAddress base, FileAddress link)> edit;
  std::vector<int> children[4];
};

// Five updates with nothing merged, which is what level 0 leaves for five writes.
const std::vector<int> kFiveUpdates{3, 3, 3, 3, 3};

// Level 0 merges nothing. Level 1 can merge a write into the update just before it, but leaves the
// first one alone. Level 2 finds an earlier update of the same cell by key, with other cells'
// updates in between. Level 3 also merges updates into adds, folds them into deletes and cancels
// an add against its delete.
std::vector<Pattern> Patterns() {
  return {
      {"five writes of one cell",
       [](MergeDb& m, FileAddress base, FileAddress) {
         // At level 1 the writes of 10 and 20 stay and 30, 40 and 50 go into the second, giving
         // two children. Levels 2 and 3 merge from the second write on and keep one.
         for (int v = 1; v <= 5; ++v) m.Set(m.base_, base, m.a_, 10 * v);
       },
       {kFiveUpdates, {3, 3}, {3}, {3}}},
      {"five writes of a foreign-key cell",
       [](MergeDb& m, FileAddress, FileAddress link) {
         // Level 3 keeps foreign-key updates out of its index, so all five stay there, while level
         // 2 treats the cell like any other and ends with one. A higher level therefore does not
         // always leave fewer commands.
         for (int v = 1; v <= 5; ++v) m.Set(m.link_, link, m.ref_, 10 * v);
       },
       {kFiveUpdates, {3, 3}, {3}, kFiveUpdates}},
      {"writes of three cells, two rounds",
       [](MergeDb& m, FileAddress base, FileAddress) {
         // The preceding update is always of another cell, so level 1 finds nothing to merge and
         // keeps six. Levels 2 and 3 match the second round's A, B and C with the first round's
         // and keep three.
         for (int round = 1; round <= 2; ++round) {
           m.Set(m.base_, base, m.a_, round);
           m.Set(m.base_, base, m.b_, round + 10);
           m.Set(m.base_, base, m.c_, round + 20);
         }
       },
       {{3, 3, 3, 3, 3, 3}, {3, 3, 3, 3, 3, 3}, {3, 3, 3}, {3, 3, 3}}},
      {"add, then fill three cells",
       [](MergeDb& m, FileAddress, FileAddress) {
         // At level 2 the last write of A merges into the earlier update of A, leaving the add and
         // three updates. At level 3 the four writes go into the add's image and the add alone
         // remains.
         const FileAddress at = m.NewAlone(m.base_, 0);
         ASSERT_TRUE(m.base_->AddRecord(at, true));
         m.Set(m.base_, at, m.a_, 1);
         m.Set(m.base_, at, m.b_, 2);
         m.Set(m.base_, at, m.c_, 3);
         m.Set(m.base_, at, m.a_, 4);
       },
       {{2, 3, 3, 3, 3}, {2, 3, 3, 3, 3}, {2, 3, 3, 3}, {2}}},
      {"add, fill three cells, delete",
       [](MergeDb& m, FileAddress, FileAddress) {
         // At level 3 the three writes are already in the add's image when the delete arrives, so
         // it meets just the add and both are dropped. The group ends up empty.
         const FileAddress at = m.NewAlone(m.base_, 0);
         ASSERT_TRUE(m.base_->AddRecord(at, true));
         m.Set(m.base_, at, m.a_, 1);
         m.Set(m.base_, at, m.b_, 2);
         m.Set(m.base_, at, m.c_, 3);
         m.base_->InnerDeleteRecord(at, 3);
       },
       {{2, 3, 3, 3, 4}, {2, 3, 3, 3, 4}, {2, 3, 3, 3, 4}, {}}},
      {"write two cells, delete",
       [](MergeDb& m, FileAddress base, FileAddress) {
         // At level 2 the write of 73 joins that of 71, so two updates and the delete remain. At
         // level 3 the delete also takes over the old values of A and B, and it alone is left.
         m.Set(m.base_, base, m.a_, 71);
         m.Set(m.base_, base, m.b_, 72);
         m.Set(m.base_, base, m.a_, 73);
         m.base_->InnerDeleteRecord(base, 3);
       },
       {{3, 3, 3, 4}, {3, 3, 3, 4}, {3, 3, 4}, {4}}},
      {"writes around a rollback point",
       [](MergeDb& m, FileAddress base, FileAddress) {
         // Updates before the flag are no merge targets for writes after it. Merging 3 into the
         // update that ends at 2 would lose the state that a rollback to the flag has to restore.
         // So levels 2 and 3 keep one update on either side.
         m.Set(m.base_, base, m.a_, 1);
         m.Set(m.base_, base, m.a_, 2);
         m.db_->SetRollbackFlag();
         m.Set(m.base_, base, m.a_, 3);
         m.Set(m.base_, base, m.a_, 4);
       },
       {{3, 3, 3, 3}, {3, 3, 3, 3}, {3, 3}, {3, 3}}},
      {"a rollback, then more writes",
       [](MergeDb& m, FileAddress base, FileAddress) {
         // RollbackTo drops the updates to 2 and 3, so the update to 1 is again the last child.
         // The write of 4 still does not merge into it, since the mark keeps separating them; 5
         // then merges into 4 at levels 2 and 3.
         m.Set(m.base_, base, m.a_, 1);
         const int mark = m.db_->SetRollbackFlag();
         m.Set(m.base_, base, m.a_, 2);
         m.Set(m.base_, base, m.a_, 3);
         m.db_->RollbackTo(mark);
         m.Set(m.base_, base, m.a_, 4);
         m.Set(m.base_, base, m.a_, 5);
       },
       {{3, 3, 3}, {3, 3, 3}, {3, 3}, {3, 3}}},
  };
}

// Whatever the level merges, undoing the edit gives back the records as
// they were before it and redoing gives them as they were after it.
TEST(CommandMergeLevels, EachLevelLeavesItsCommandsAndUndoRedoMatchTheEdit) {
  for (const Pattern& p : Patterns()) {
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(std::string(p.name) + ", level " + std::to_string(level));
      // A new database for each pattern and level, so neither rows nor undo steps carry over.
      MergeDb m(level);
      m.Start();
      // A failed ASSERT inside Start returns from Start alone. Without this check the run would go
      // on with null table pointers.
      if (::testing::Test::HasFatalFailure()) return;
      const FileAddress base = m.Added(m.base_, 5);
      const FileAddress link = m.Added(m.link_, 6);
      // Counted after the two adds, which are undo steps themselves, so the difference later is
      // due to the edit alone.
      const int steps = m.db_->CommandLog()->GetUndoCount();
      const MergeDb::Rows before = m.Snapshot();

      m.db_->BeginEdit();
      p.edit(m, base, link);
      // EXPECT, not ASSERT: with the wrong children the undo and redo checks below still run and
      // tell whether the data suffered too.
      EXPECT_EQ(m.Types(), p.children[level]);
      ASSERT_TRUE(m.db_->EndEdit(u"撤销", u"重做"));
      const MergeDb::Rows after = m.Snapshot();
      // An edit whose commands cancelled out leaves no undo step. Undo would then take back the
      // earlier add of the Link record, so the loop moves on once the rows are seen to be
      // unchanged.
      const bool empty = p.children[level].empty();
      EXPECT_EQ(m.db_->CommandLog()->GetUndoCount(), steps + (empty ? 0 : 1));
      if (empty) {
        EXPECT_EQ(after, before);
        continue;
      }
      m.db_->Undo();
      EXPECT_EQ(m.Snapshot(), before);
      m.db_->Redo();
      EXPECT_EQ(m.Snapshot(), after);
      // The word searched for means "failed". A command that could not be undone or redone but
      // left the right rows by chance would still be noticed through the log.
      EXPECT_EQ(m.log_.Text().find("失败"), std::string::npos) << m.log_.Text();
    }
  }
}

// Runs its tests at level 3. Tests of other levels build a MergeDb by hand, since the level has to
// be known at construction.
class MergeDbTest : public ::testing::Test, public MergeDb {
 protected:
  MergeDbTest() : MergeDb(3) {}
  void SetUp() override { Start(); }
};

TEST_F(MergeDbTest, RepeatedWritesKeepTheFirstOldAndTheLastNewValue) {
  const FileAddress at = Added(base_, 5);
  // Taken before the edit, as the cell no longer holds this value once the writes begin.
  const auto oldForm = LogForm(base_, at, a_);
  db_->BeginEdit();
  for (int v = 1; v <= 5; ++v) Set(base_, at, a_, 100 + v);
  ASSERT_EQ(Types(), std::vector<int>{3});
  // Five updates, 5 to 101, 101 to 102 and so on up to 105, have become one from 5 to 105. The
  // values between are gone.
  auto* merged = Child<CUpdateRecordCommand>(0);
  ASSERT_NE(merged, nullptr);
  const auto newForm = LogForm(base_, at, a_);
  ASSERT_EQ(merged->GetCommandStruct().oldSize, static_cast<int>(oldForm.size()));
  ASSERT_EQ(merged->GetCommandStruct().newSize, static_cast<int>(newForm.size()));
  EXPECT_EQ(std::memcmp(merged->OldValue(), oldForm.data(), oldForm.size()), 0);
  EXPECT_EQ(std::memcmp(merged->NewValue(), newForm.data(), newForm.size()), 0);
  // The size is the 36-byte head plus the two values, so a merged update takes no more room than a
  // single write with values of these lengths.
  EXPECT_EQ(merged->MemorySize(), 36 + static_cast<int>(oldForm.size() + newForm.size()));
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  db_->Undo();
  EXPECT_EQ(Snapshot().begin()->second[0], 5);
  db_->Redo();
  EXPECT_EQ(Snapshot().begin()->second[0], 105);
}

TEST(CommandMergeSimple, TheThirdWriteMergesIntoTheSecond) {
  MergeDb m(1);
  m.Start();
  const FileAddress at = m.Added(m.base_, 5);
  m.db_->BeginEdit();
  m.Set(m.base_, at, m.a_, 1);
  // The form of the value 1 is needed twice: as the first update's new value and as the second's
  // old value.
  const auto one = m.LogForm(m.base_, at, m.a_);
  m.Set(m.base_, at, m.a_, 2);
  EXPECT_EQ(m.Types(), (std::vector<int>{3, 3}));
  m.Set(m.base_, at, m.a_, 3);
  const auto three = m.LogForm(m.base_, at, m.a_);
  ASSERT_EQ(m.Types(), (std::vector<int>{3, 3}));
  // The first update still goes from 5 to 1 and the second now goes from 1 to 3. The chain must
  // stay unbroken: the old value of the second has to equal the new value of the first, or undo
  // would pass through a wrong state.
  auto* first = m.Child<CUpdateRecordCommand>(0);
  auto* second = m.Child<CUpdateRecordCommand>(1);
  EXPECT_EQ(std::memcmp(first->NewValue(), one.data(), one.size()), 0);
  EXPECT_EQ(std::memcmp(second->OldValue(), one.data(), one.size()), 0);
  EXPECT_EQ(std::memcmp(second->NewValue(), three.data(), three.size()), 0);
  ASSERT_TRUE(m.db_->EndEdit(u"撤销", u"重做"));
}

// The merged-into command's data lives in the assist file: the merge keeps
// it there, at a new position, and undo and redo still find it.
TEST_F(MergeDbTest, AWriteMergesIntoASavedUpdate) {
  const FileAddress at = Added(base_, 5);
  const auto five = LogForm(base_, at, a_);
  db_->BeginEdit();
  Set(base_, at, a_, 1);
  // The pointer stays valid through the later writes because they are merged into this command,
  // which keeps its place in the group.
  auto* older = Child<CUpdateRecordCommand>(0);
  ASSERT_GT(older->SaveAssistData(), 0);
  // Remembered so that the merge can be seen to have written the values again further on, not over
  // the bytes already stored.
  const int64_t firstPos = older->m_assistPos;
  Set(base_, at, a_, 2);
  Set(base_, at, a_, 3);
  ASSERT_EQ(Types(), std::vector<int>{3});
  EXPECT_TRUE(older->m_saved);
  EXPECT_EQ(older->OldValue(), nullptr);
  EXPECT_GT(older->m_assistPos, firstPos);
  const auto three = LogForm(base_, at, a_);
  // The stored data is the old value followed directly by the new one, so its size is the sum of
  // both. The comparison below reads the new value at the offset five.size().
  EXPECT_EQ(older->m_assistSize, static_cast<int>(five.size() + three.size()));
  std::vector<signed char> stored(static_cast<size_t>(older->m_assistSize));
  ASSERT_TRUE(db_->CommandLog()->ReadAssistData(stored.data(), older->m_assistSize, older->m_assistPos));
  EXPECT_EQ(std::memcmp(stored.data(), five.data(), five.size()), 0);
  EXPECT_EQ(std::memcmp(stored.data() + five.size(), three.data(), three.size()), 0);
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  db_->Undo();
  EXPECT_EQ(Snapshot().begin()->second[0], 5);
  db_->Redo();
  EXPECT_EQ(Snapshot().begin()->second[0], 3);
}

TEST_F(MergeDbTest, AWriteMergesIntoASavedAddWhichStaysSaved) {
  db_->BeginEdit();
  const FileAddress at = NewAlone(base_, 0);
  ASSERT_TRUE(base_->AddRecord(at, true));
  auto* add = Child<CAddRecordCommand>(0);
  ASSERT_NE(add, nullptr);
  // From here on the image is in the assist file, so a write has to bring it back, change it and
  // store it again. The checks below confirm that the memory copy is gone afterwards and that the
  // position moved forward.
  ASSERT_GT(add->SaveAssistData(), 0);
  const int64_t firstPos = add->m_assistPos;
  Set(base_, at, a_, 7);
  Set(base_, at, c_, 9);
  ASSERT_EQ(Types(), std::vector<int>{2});
  EXPECT_TRUE(add->m_saved);
  EXPECT_EQ(add->Image(), nullptr);
  EXPECT_GT(add->m_assistPos, firstPos);
  EXPECT_EQ(add->m_assistSize, add->GetCommandStruct().imageSize);
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  const Rows after = Snapshot();
  ASSERT_EQ(after.size(), 1u);
  // B keeps the 0 from NewAlone, while A and C come from the writes merged into the stored image.
  EXPECT_EQ(after.begin()->second, (std::vector<int>{7, 0, 9}));
  db_->Undo();
  EXPECT_TRUE(Snapshot().empty());
  db_->Redo();
  EXPECT_EQ(Snapshot(), after);
}

// A spill moves every child to the assist file: the adds and updates that
// come later still merge, and the edit undoes and redoes whole.
TEST_F(MergeDbTest, MergesGoOnAfterASpill) {
  const FileAddress at = Added(base_, 5);
  const Rows before = Snapshot();
  db_->BeginEdit();
  // The add first: adding a record marks a rollback point of its own.
  const FileAddress fresh = NewAlone(base_, 0);
  ASSERT_TRUE(base_->AddRecord(fresh, true));
  Set(base_, at, a_, 1);
  // Saves the children by hand, which gives the state after a spill without having to reach the
  // memory limit.
  for (CDbCommand* c = group()->GetFirstCommand(); c != nullptr; c = c->m_next) {
    ASSERT_GE(c->SaveAssistData(), 0);
  }
  Set(base_, at, a_, 2);
  Set(base_, fresh, b_, 3);
  Set(base_, at, b_, 4);
  // The write of A joined its saved update and the write to the fresh record went into the saved
  // add. B of the older record had no update yet, so it became the third child.
  EXPECT_EQ(Types(), (std::vector<int>{2, 3, 3}));
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  const Rows after = Snapshot();
  db_->Undo();
  EXPECT_EQ(Snapshot(), before);
  db_->Redo();
  EXPECT_EQ(Snapshot(), after);
}

TEST_F(MergeDbTest, ADeleteTakesTheOldValuesOfSavedUpdates) {
  const FileAddress at = Added(base_, 5);
  const Rows before = Snapshot();
  db_->BeginEdit();
  Set(base_, at, a_, 1);
  Set(base_, at, c_, 3);
  // With the values in the assist file, the delete has to read the old ones back before it can
  // fold the updates.
  for (CDbCommand* c = group()->GetFirstCommand(); c != nullptr; c = c->m_next) {
    ASSERT_GT(c->SaveAssistData(), 0);
  }
  // When the delete takes its image the record holds 1, 5, 3. Folding puts the old 5 back for A
  // and C, so undoing this one command restores the row as it was before the edit.
  base_->InnerDeleteRecord(at, 3);
  ASSERT_EQ(Types(), std::vector<int>{4});
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  EXPECT_TRUE(Snapshot().empty());
  db_->Undo();
  EXPECT_EQ(Snapshot(), before);
  db_->Redo();
  EXPECT_TRUE(Snapshot().empty());
}

TEST_F(MergeDbTest, ARemovedChildIsForgottenAndALevelChangeStartsAfresh) {
  const FileAddress at = Added(base_, 5);
  db_->BeginEdit();
  Set(base_, at, a_, 1);
  CDbCommand* first = group()->GetFirstCommand();
  // Removing a child has to reach the operator's index too. Otherwise the next write of A would be
  // merged into a command that no longer belongs to the group.
  ASSERT_TRUE(group()->Remove(first, true));
  Set(base_, at, a_, 2);  // nothing left to merge into
  EXPECT_EQ(Types(), std::vector<int>{3});
  ASSERT_TRUE(group()->SetCompressLevel(CMDLOG_COMPRESS_QUICK));
  Set(base_, at, a_, 3);  // the quick operator never saw the first
  Set(base_, at, a_, 4);
  // The write of 2 stands alone and 4 was merged into 3, because the new operator knows just what
  // was added after the change of level.
  EXPECT_EQ(Types(), (std::vector<int>{3, 3}));
  CCommandCompressOperator* quick = group()->CurrentOperator();
  // 7 is not a level, so the call is refused and the operator in use, with its index, stays in
  // place.
  EXPECT_FALSE(group()->SetCompressLevel(static_cast<CCmdLogCompressLevel>(7)));
  EXPECT_EQ(group()->CurrentOperator(), quick);
  ASSERT_TRUE(group()->SetCompressLevel(CMDLOG_COMPRESS_NONE));
  Set(base_, at, a_, 5);
  EXPECT_EQ(Types(), (std::vector<int>{3, 3, 3}));
  // The removed command held the step from 5 to 1, so the group can no longer lead back to the
  // start. The edit is dropped without comparing rows.
  db_->Rollback();
  db_->EndEdit(u"", u"");
}

// A merged command does not count towards the memory sum; the spill still
// happens on the command that reaches the limit.
TEST_F(MergeDbTest, MergedCommandsDoNotCountTowardsTheMemorySum) {
  const FileAddress at = Added(base_, 5);
  db_->BeginEdit();
  Set(base_, at, a_, 1);
  const int64_t sum = group()->GetMemorySum();
  // More than the 36-byte head, so the sum includes the values.
  EXPECT_GT(sum, 36);
  // 48 more writes of the same cell, from 2 to 49, are merged into the first update. Counting them
  // would let the sum grow towards the limit although the group holds no more data.
  for (int v = 2; v < 50; ++v) Set(base_, at, a_, v);
  EXPECT_EQ(group()->GetMemorySum(), sum);
  // Another cell gives a new child, which shows that the sum had not simply stopped counting.
  Set(base_, at, b_, 1);
  EXPECT_GT(group()->GetMemorySum(), sum);
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
}

// ---- folds that cannot take effect -------------------------------------------------------

// The add's image has lost the field (its offset points past the end): the
// write cannot go into the image, so its update stays, and a later write of
// the cell merges into that update rather than into the add.
TEST_F(MergeDbTest, AnUpdateStaysWhenTheAddsImageCannotTakeIt) {
  db_->BeginEdit();
  const FileAddress at = NewAlone(base_, 0);
  ASSERT_TRUE(base_->AddRecord(at, true));
  auto* add = Child<CAddRecordCommand>(0);
  ASSERT_NE(add, nullptr);
  const int size = add->GetCommandStruct().imageSize;
  // Entry i of the image's offset table lies at byte 4 * i. A start equal to the image size lies
  // just outside, so it also tests the boundary of the range check.
  std::memcpy(add->MutableImage() + 4 * c_, &size, 4);  // field C starts at the end
  // A full copy, to show below that the refused merge did not change the image in part.
  std::vector<char> image(add->Image(), add->Image() + size);
  Set(base_, at, c_, 9);
  const auto nine = LogForm(base_, at, c_);
  ASSERT_EQ(Types(), (std::vector<int>{2, 3}));
  auto* kept = Child<CUpdateRecordCommand>(1);
  EXPECT_EQ(std::memcmp(kept->NewValue(), nine.data(), nine.size()), 0);
  EXPECT_EQ(std::vector<char>(add->Image(), add->Image() + size), image);
  // The cell now has two possible targets, the add and the kept update. Going into the update is
  // what keeps the order right: the update is redone after the add, so its new value is the one
  // that stays.
  Set(base_, at, c_, 10);
  const auto ten = LogForm(base_, at, c_);
  ASSERT_EQ(Types(), (std::vector<int>{2, 3}));
  EXPECT_EQ(std::memcmp(kept->NewValue(), ten.data(), ten.size()), 0);
  // One refused field does not bar the add from taking others: A goes into the image, so the
  // number of children stays at two.
  Set(base_, at, a_, 1);  // a field the image still has
  EXPECT_EQ(Types(), (std::vector<int>{2, 3}));
  db_->Rollback();
  db_->EndEdit(u"", u"");
}

// An update of a field the delete's image does not have cannot be folded
// into it: it stays (with every older update of that field); the others go.
TEST_F(MergeDbTest, AnUpdateTheDeleteCannotTakeStays) {
  const FileAddress at = Added(base_, 5);
  const int64_t id = IdOf(base_, at);
  const Rows before = Snapshot();
  db_->BeginEdit();
  Set(base_, at, a_, 1);
  // An update of field 99 whose values lie in the assist file.
  CCommandLog* log = db_->CommandLog();
  // The position must be read before the write, which moves the end of the assist file. The eight
  // bytes are the old value 11 and the new value 12, four each, matching the sizes in the head
  // below.
  const int64_t pos = log->GetCurAssistFilePos();
  const int32_t values[2] = {11, 12};
  ASSERT_TRUE(log->WriteAssistData(values, 8));
  // Made through the factory and filled from a record, because table Base has no field 99 from
  // which the usual before and after calls could take values.
  CDbCommand* stray = db_->CommandFactory()->CreateCommand(3);
  Bytes head = UpdateHead(base_->Index(), 99, id, 4, 4, pos, 8);
  ASSERT_TRUE(stray->ReadData(head.data(), 36));
  ASSERT_TRUE(log->AddCommand(stray));
  Set(base_, at, b_, 2);
  ASSERT_EQ(Types(), (std::vector<int>{3, 3, 3}));
  base_->InnerDeleteRecord(at, 3);
  // The updates of A and B were folded although the stray one between them could not be. It keeps
  // its place before the delete.
  ASSERT_EQ(Types(), (std::vector<int>{3, 4}));
  EXPECT_EQ(group()->GetFirstCommand(), stray);
  ASSERT_TRUE(db_->EndEdit(u"撤销", u"重做"));
  db_->Undo();
  EXPECT_EQ(Snapshot(), before);
}

// ---- the operators' keys ------------------------------------------------------------------

TEST(CommandMergeKeys, RecordIDsDifferingAboveBit31NeverShareAKey) {
  const int64_t low = 5;
  // 5 + 2^32 = 4294967301, whose lower 32 bits are again 5. A key that cut the ID to 32 bits would
  // take the two records for one.
  const int64_t high = low + (int64_t{1} << 32);
  CCommandFactory factory;
  CGroupCommand group(&factory);
  auto u1 = FromRecord<CUpdateRecordCommand>(UpdateHead(1, 2, low, 0, 0, -1, 0));
  auto u2 = FromRecord<CUpdateRecordCommand>(UpdateHead(1, 2, low, 0, 0, -1, 0));
  auto farUpdate = FromRecord<CUpdateRecordCommand>(UpdateHead(1, 2, high, 0, 0, -1, 0));
  auto add = FromRecord<CAddRecordCommand>(ImageHead(0, 1, low, -1, 0));
  auto farDelete = FromRecord<CDeleteRecordCommand>(ImageHead(0, 1, high, -1, 0));
  auto nearDelete = FromRecord<CDeleteRecordCommand>(ImageHead(0, 1, low, -1, 0));

  CMaxCompressOperator max(&group);
  CQuickCompressOperator quick(&group);
  CommandList list;
  // The two indexed operators must agree on plain updates, so one loop checks both. A search
  // without a match also has to leave the list empty, which the second check states.
  for (CCommandCompressOperator* op : {static_cast<CCommandCompressOperator*>(&max),
                                       static_cast<CCommandCompressOperator*>(&quick)}) {
    op->OnCommandAdded(u1.get());
    EXPECT_FALSE(op->FindMergeCandidates(list, farUpdate.get()));
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(op->FindMergeCandidates(list, u2.get()));
    EXPECT_EQ(list, CommandList{u1.get()});
  }
  // The update u1 is still indexed for this record, yet the delete gets just the add. An add takes
  // precedence, because the record's whole life then lies inside the edit and both commands can
  // go.
  max.OnCommandAdded(add.get());
  EXPECT_FALSE(max.FindMergeCandidates(list, farDelete.get()));
  EXPECT_TRUE(max.FindMergeCandidates(list, nearDelete.get()));
  EXPECT_EQ(list, CommandList{add.get()});
  EXPECT_EQ(DecideCommandMerge(list, nearDelete.get()), COMMANDMERGE_CANCEL);
  // With the add gone the same delete finds the update again, and the verdict changes from
  // cancelling to folding.
  max.OnCommandRemoved(add.get());
  EXPECT_TRUE(max.FindMergeCandidates(list, nearDelete.get()));
  EXPECT_EQ(list, CommandList{u1.get()});
  EXPECT_EQ(DecideCommandMerge(list, nearDelete.get()), COMMANDMERGE_FOLD_INTO_DELETE);
  // Clearing empties the index but not the commands, which belong to the pointers above.
  max.ClearCandidates();
  EXPECT_EQ(max.IndexedCount(), 0u);

  // The scanning level compares the same way.
  ASSERT_TRUE(group.InnerAdd(u1.release()));
  CDbCommand* second = u2.get();
  ASSERT_TRUE(group.InnerAdd(u2.release()));
  // Unlike the indexed operators this one is told of no added commands: it looks through the
  // group's own list, which is why the updates had to be put there. Of the two matches it gives
  // the later one.
  CSimpleCompressOperator simple(&group);
  EXPECT_FALSE(simple.FindMergeCandidates(list, farUpdate.get()));
  auto third = FromRecord<CUpdateRecordCommand>(UpdateHead(1, 2, low, 0, 0, -1, 0));
  EXPECT_TRUE(simple.FindMergeCandidates(list, third.get()));
  EXPECT_EQ(list, CommandList{second});
}

TEST(CommandMergeKeys, ConfigurationItem11ChoosesTheOperator) {
  const struct {
    // Held in 64 bits so that a value with high bits set can be tested.
    uint64_t item;
    const std::type_info& type;
  } cases[] = {
      {0, typeid(CCommandCompressOperator)}, {1, typeid(CSimpleCompressOperator)},
      {2, typeid(CQuickCompressOperator)},   {3, typeid(CMaxCompressOperator)},
      {4, typeid(CSimpleCompressOperator)},  {(uint64_t{1} << 32) | 3, typeid(CSimpleCompressOperator)},
  };
  CCommandFactory factory;
  for (const auto& k : cases) {
    // The item has to be set before the group is constructed, since the constructor chooses the
    // operator. 4 is out of range and 2^32 + 3 would become 3 if cut to 32 bits; both must give
    // the simple operator.
    CScopedCfgValue item(CFG_CMDLOG_COMPRESS_LEVEL, k.item);
    CGroupCommandWithLimitedMemory group(&factory);
    ASSERT_NE(group.CurrentOperator(), nullptr);
    // Through a reference to a polymorphic class, typeid gives the type of the object itself, not
    // of the declared base.
    const CCommandCompressOperator& op = *group.CurrentOperator();
    EXPECT_EQ(typeid(op), k.type) << k.item;
  }
}

// Only the kinds of the commands and the length of the list decide, so a few empty commands serve
// for all rows. An update needs exactly one earlier update or add; a delete folds a list of
// updates, or cancels with an add.
TEST(CommandMergeKeys, TheVerdictTable) {
  auto update = FromRecord<CUpdateRecordCommand>(UpdateHead(0, 1, 1, 0, 0, -1, 0));
  auto other = FromRecord<CUpdateRecordCommand>(UpdateHead(0, 1, 1, 0, 0, -1, 0));
  auto add = FromRecord<CAddRecordCommand>(ImageHead(0, 0, 1, -1, 0));
  auto del = FromRecord<CDeleteRecordCommand>(ImageHead(0, 0, 1, -1, 0));
  const struct {
    CDbCommand* command;
    CommandList list;
    CommandMergeVerdict verdict;
  } cases[] = {
      {update.get(), {other.get()}, COMMANDMERGE_INTO_EARLIER},
      {update.get(), {add.get()}, COMMANDMERGE_INTO_EARLIER},
      {update.get(), {other.get(), other.get()}, COMMANDMERGE_NONE},
      {update.get(), {}, COMMANDMERGE_NONE},
      {update.get(), {del.get()}, COMMANDMERGE_NONE},
      {del.get(), {other.get(), update.get()}, COMMANDMERGE_FOLD_INTO_DELETE},
      {del.get(), {add.get()}, COMMANDMERGE_CANCEL},
      {del.get(), {}, COMMANDMERGE_NONE},
      {add.get(), {add.get()}, COMMANDMERGE_NONE},
  };
  // The row's index is printed on failure, as the rows have no names.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(DecideCommandMerge(cases[i].list, cases[i].command), cases[i].verdict) << i;
  }
}

TEST(CommandMergeKeys, ForeignKeyUpdatesAndOtherCommandsStayOutOfTheMaxIndex) {
  MergeDb m(3);
  m.Start();
  CGroupCommand group(m.db_->CommandFactory());
  CMaxCompressOperator max(&group);
  CQuickCompressOperator quick(&group);
  // This command needs a real database: whether its field is a foreign key can only be found out
  // through the table, which a command built on null does not have.
  CUpdateRecordCommand fk(m.db_.get());
  Bytes head = UpdateHead(m.link_->Index(), m.ref_, 1, 0, 0, -1, 0);
  ASSERT_TRUE(fk.ReadData(head.data(), 36));
  ASSERT_TRUE(fk.IsFKField());
  CDeleteRecordCommand del(nullptr);
  max.OnCommandAdded(&fk);
  max.OnCommandAdded(&del);
  // Neither command is indexed: the update because of its foreign key, the delete because nothing
  // is merged into it.
  EXPECT_EQ(max.IndexedCount(), 0u);
  quick.OnCommandAdded(&fk);
  quick.OnCommandAdded(&del);
  // The quick operator does take the foreign-key update, so the count of 1 comes from it and not
  // from the delete.
  EXPECT_EQ(quick.IndexedCount(), 1u);
  quick.OnCommandRemoved(&fk);
  EXPECT_EQ(quick.IndexedCount(), 0u);
  CCommandCompressOperator none(&group);
  // The list starts with an entry to show that the base operator, which never finds anything,
  // still empties what it is given.
  CommandList list{&del};
  EXPECT_FALSE(none.FindMergeCandidates(list, &fk));
  EXPECT_TRUE(list.empty());
}

// ---- record images -------------------------------------------------------------------------

// The image of fields 0..N-1 from the log forms of fields 1..N-1.
std::vector<char> BuildImage(const std::vector<std::string>& fields) {
  // One more than the strings, since field 0 has an offset entry but no data. For "AAAA",
  // "BBBBBBBB", "CCC" the table has four entries of four bytes: offsets 16, 16, 20 and 28, and an
  // image of 31 bytes. A field ends where the next one starts, the last at the end of the image.
  const int n = static_cast<int>(fields.size()) + 1;
  std::vector<char> image(static_cast<size_t>(4 * n));
  int32_t offset = 4 * n;
  std::memcpy(image.data(), &offset, 4);
  for (int i = 1; i < n; ++i) {
    std::memcpy(image.data() + 4 * i, &offset, 4);
    offset += static_cast<int32_t>(fields[static_cast<size_t>(i - 1)].size());
  }
  for (const std::string& f : fields) image.insert(image.end(), f.begin(), f.end());
  return image;
}

TEST(RecordImageReplacement, SameLongerShorterAndLastFieldMatchARebuiltImage) {
  const std::vector<std::string> fields{"AAAA", "BBBBBBBB", "CCC"};
  const struct {
    int field;
    std::string value;
  } cases[] = {
      {2, "bbbbbbbb"}, {1, "aaaaaa"}, {2, "bb"}, {3, ""}, {3, "cccccccc"}, {1, ""}, {2, "b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.field) + " " + k.value);
    const std::vector<char> start = BuildImage(fields);
    // From malloc because a longer value can come back in another block, which this test releases
    // with free.
    char* image = static_cast<char*>(std::malloc(start.size()));
    std::memcpy(image, start.data(), start.size());
    std::vector<std::string> expectedFields = fields;
    expectedFields[static_cast<size_t>(k.field - 1)] = k.value;
    // Built from scratch with the new value, so the offsets of later fields are checked too. With
    // "aaaaaa" in field 1 the image grows from 31 to 33 bytes and fields 2 and 3 start at 22 and
    // 30; with "bb" in field 2 it shrinks to 25 and field 3 starts at 22.
    const std::vector<char> expected = BuildImage(expectedFields);

    RecordImageReplacement r = ReplaceFieldInRecordImage(
        image, static_cast<int>(start.size()), reinterpret_cast<const signed char*>(k.value.data()),
        static_cast<int>(k.value.size()), 4, k.field);
    ASSERT_TRUE(r.replaced);
    EXPECT_EQ(r.oldLength, static_cast<int>(fields[static_cast<size_t>(k.field - 1)].size()));
    ASSERT_EQ(r.imageSize, static_cast<int>(expected.size()));
    EXPECT_EQ(std::vector<char>(r.image, r.image + r.imageSize), expected);
    // A value that is no longer than the old one is written in place; a longer one gives a new
    // block.
    EXPECT_EQ(r.image != image, k.value.size() > fields[static_cast<size_t>(k.field - 1)].size());
    // The replacement does not free the old block, so when there are two, both are released here.
    if (r.image != image) std::free(image);
    std::free(r.image);
  }
}

TEST(RecordImageReplacement, AFieldOutsideTheImageChangesNothing) {
  // Offsets 16, 16, 20 and 24, so field 1 covers bytes 16 to 20.
  const std::vector<char> good = BuildImage({"AAAA", "BBBB", "CC"});  // 16 + 10 bytes
  struct Case {
    const char* what;
    // Entry 1 is where field 1 starts and entry 2 is where it ends, so these two are enough to
    // give field 1 a bad range.
    int32_t entry1, entry2;  // replaces offset entries 1 and 2 when not 0
    int fieldCount, field, size;
  };
  // A start of 26 is already outside an image of 26 bytes. An end of 8 lies before the start at
  // 16. Eight fields would need a table of 32 bytes, and an image cut to 12 is shorter than its
  // 16-byte table.
  const Case cases[] = {
      {"start at the end", 26, 0, 4, 1, 26},
      {"start past the end", 400, 0, 4, 1, 26},
      {"negative start", -4, 0, 4, 1, 26},
      {"end before start", 0, 8, 4, 1, 26},
      {"end past the end", 0, 90, 4, 1, 26},
      {"field index past the table", 0, 0, 4, 4, 26},
      {"negative field index", 0, 0, 4, -1, 26},
      {"offset table longer than the image", 0, 0, 8, 1, 26},
      {"image shorter than its table", 0, 0, 4, 1, 12},
  };
  const signed char value[6] = {1, 2, 3, 4, 5, 6};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<char> image = good;
    if (k.entry1 != 0) std::memcpy(image.data() + 4, &k.entry1, 4);
    if (k.entry2 != 0) std::memcpy(image.data() + 8, &k.entry2, 4);
    const std::vector<char> copy = image;
    // The field is four bytes long, so these are values of equal, greater and smaller length. The
    // range has to be refused before any of the three ways of replacing begins.
    for (int size : {4, 6, 1}) {
      RecordImageReplacement r = ReplaceFieldInRecordImage(image.data(), k.size, value, size, k.fieldCount, k.field);
      EXPECT_FALSE(r.replaced);
      // The caller's own pointer must come back. The memory here belongs to a vector, so the
      // function may neither free it nor move it.
      EXPECT_EQ(r.image, image.data());
      EXPECT_EQ(r.imageSize, k.size);
      EXPECT_EQ(image, copy);
    }
  }
  std::vector<char> image = good;
  // Bad arguments are refused as well: no value, a negative length, no image, no table. The cast
  // in the last call picks the overload that takes a table instead of a field count.
  EXPECT_FALSE(ReplaceFieldInRecordImage(image.data(), 26, nullptr, 4, 4, 1).replaced);
  EXPECT_FALSE(ReplaceFieldInRecordImage(image.data(), 26, value, -1, 4, 1).replaced);
  EXPECT_FALSE(ReplaceFieldInRecordImage(nullptr, 26, value, 4, 4, 1).replaced);
  EXPECT_FALSE(ReplaceFieldInRecordImage(image.data(), 26, value, 4, static_cast<const CDBTable*>(nullptr), 1).replaced);
  EXPECT_EQ(image, good);
}

// The folds report a target that cannot take the value, and the merge step
// then leaves the new command to be added as it is.
TEST_F(MergeDbTest, FoldsIntoAnImageWithoutTheFieldReportNoEffect) {
  const FileAddress at = Added(base_, 5);
  RecordFreeGuard r(base_->CreateRecordMap(at));
  ASSERT_NE(r.get(), nullptr);
  CAddRecordCommand add(db_.get());
  add.AfterAddRecord(base_->Index(), r.get());
  const int size = add.GetCommandStruct().imageSize;
  // 40 bytes past the end, so field A lies clearly outside. The entry is checked again after the
  // failed merge to show that it was not adjusted.
  const int32_t past = size + 40;
  std::memcpy(add.MutableImage() + 4 * a_, &past, 4);
  CUpdateRecordCommand update(db_.get());
  CDBField* f = base_->GetField(a_);
  // The cell is not changed between the two calls, so old and new value are equal. That is enough,
  // as the image is refused whatever the value.
  update.BeforeUpdateRecord(0, a_, f, r.get());
  update.AfterUpdateRecord(f, r.get());
  EXPECT_EQ(MergeUpdateIntoAddCommand(&add, &update), FoldResult::kUnchanged);
  // The update must keep its new value, since after a refusal it is added to the group as a
  // command of its own.
  EXPECT_NE(update.NewValue(), nullptr);
  EXPECT_EQ(utilon::Load<int32_t>(add.Image() + 4 * a_), past);

  CDeleteRecordCommand del(db_.get());
  del.BeforeDeleteRecord(base_->Index(), r.get());
  std::memcpy(del.MutableImage() + 4 * a_, &past, 4);
  // Filled beforehand to show that a fold without effect clears the list. A caller that removed
  // the commands named there would otherwise lose this update.
  CommandList folded{&update};
  EXPECT_EQ(FoldUpdatesIntoDeleteCommand(CommandList{&update}, &del, &folded), FoldResult::kUnchanged);
  EXPECT_TRUE(folded.empty());

  // Saved, the add goes back to its assist data untouched.
  ASSERT_GT(add.SaveAssistData(), 0);
  const int64_t pos = add.m_assistPos;
  const int64_t end = db_->CommandLog()->GetCurAssistFilePos();
  // The image has to be read back before the missing field is noticed. The end of the file is
  // unchanged afterwards, so nothing was written again and the command still points to its old
  // data.
  EXPECT_EQ(MergeUpdateIntoAddCommand(&add, &update), FoldResult::kUnchanged);
  EXPECT_TRUE(add.m_saved);
  EXPECT_EQ(add.Image(), nullptr);
  EXPECT_EQ(add.m_assistPos, pos);
  EXPECT_EQ(db_->CommandLog()->GetCurAssistFilePos(), end);
}


// Two updates of one field folded into a delete: the image ends with the
// older one's old value. When the newer cannot be read, neither may go.
TEST_F(MergeDbTest, AFieldWrittenTwiceFoldsToItsOldestValue) {
  const FileAddress at = Added(base_, 5);
  const auto five = LogForm(base_, at, a_);
  RecordFreeGuard r(base_->CreateRecordMap(at));
  ASSERT_NE(r.get(), nullptr);
  CDBField* f = base_->GetField(a_);
  // Makes a command around one write of A without giving it to the log, so the folds can be called
  // on commands owned by this test.
  auto write = [&](CUpdateRecordCommand& c, int value) {
    c.BeforeUpdateRecord(0, a_, f, r.get());
    db_->BeginAtom();
    f->DirectSetInteger(r.get(), value);
    db_->EndAtom();
    c.AfterUpdateRecord(f, r.get());
  };
  CUpdateRecordCommand older(db_.get()), newer(db_.get());
  // The older update goes from 5 to 1, the newer from 1 to 2, and the delete's image is taken with
  // A at 2.
  write(older, 1);
  write(newer, 2);
  CDeleteRecordCommand del(db_.get());
  del.BeforeDeleteRecord(base_->Index(), r.get());
  CommandList folded;
  // Folding runs from the newest update back: the image's A goes from 2 to 1, then to 5. In the
  // other order it would end at 1, a value from the middle of the edit. The folded list shows this
  // order.
  EXPECT_EQ(FoldUpdatesIntoDeleteCommand(CommandList{&older, &newer}, &del, &folded), FoldResult::kDone);
  EXPECT_EQ(folded, (CommandList{&newer, &older}));
  const int32_t start = utilon::Load<int32_t>(del.Image() + 4 * a_);
  EXPECT_EQ(std::memcmp(del.Image() + start, five.data(), five.size()), 0);

  // The newer one's values lie past the end of the assist file.
  CUpdateRecordCommand unreadable(db_.get());
  // The head claims eight stored bytes 4096 past the current end, so reading them fails.
  Bytes head = UpdateHead(base_->Index(), a_, IdOf(base_, at), 4, 4,
                          db_->CommandLog()->GetCurAssistFilePos() + 4096, 8);
  ASSERT_TRUE(unreadable.ReadData(head.data(), 36));
  CDeleteRecordCommand again(db_.get());
  again.BeforeDeleteRecord(base_->Index(), r.get());
  // Folding just the older one would put 5 into the image while the newer update stays in the
  // group. Undo would restore the record with 5 and then write the newer one's old value over it.
  EXPECT_EQ(FoldUpdatesIntoDeleteCommand(CommandList{&older, &unreadable}, &again, &folded),
            FoldResult::kUnchanged);
  EXPECT_TRUE(folded.empty());
}

// A unique index's values passed round inside one edit, the way rows are
// exchanged: merging one record's writes, or folding them into its add or
// delete, would undo or redo onto a value another record still holds.
// Such writes stay apart at every level; undo gives the values before the
// edit, redo the values after it.
TEST(CommandMergeUnique, ValuesPassedRoundInOneEditUndoAndRedo) {
  struct Case {
    const char* name;
    // Runs inside the edit on records a (k 1) and b (k 2); k's of every
    // record of U by InnerID afterwards.
    std::function<void(CDBTable*, const FileAddress&, const FileAddress&)> edit;
    std::map<int64_t, int> after;
  };
  // Uses the typed setter, which records its own update command and keeps the unique index, unlike
  // the direct setters used above.
  auto set = [](CDBTable* t, const FileAddress& at, int value) {
    RecordFreeGuard r(t->CreateRecordMap(at));
    ASSERT_NE(r.get(), nullptr);
    EXPECT_TRUE(t->GetField(u"k")->SetInteger(r.get(), value));
  };
  // The value is set before AddRecord, so the record enters the table with its final key. The
  // inner braces release the mapped record before the add.
  auto added = [](CDBTable* t, int value) {
    const FileAddress at = t->NewRecord();
    {
      RecordFreeGuard r(t->CreateRecordMap(at));
      t->GetField(u"k")->SetInteger(r.get(), value);
    }
    EXPECT_TRUE(t->AddRecord(at, true));
    return at;
  };
  // In the first case a goes 1, 99, 2 and b goes 2, 1. With a's writes merged to 1 to 2 in the
  // first one's place, undo would first set b back to 2 while a still holds 2, which the unique
  // index forbids.
  const Case cases[] = {
      {"swap through a spare value",
       [&](CDBTable* t, const FileAddress& a, const FileAddress& b) {
         set(t, a, 99);
         set(t, b, 1);
         set(t, a, 2);
       },
       {{0, 2}, {1, 1}}},
      {"swap twice",
       [&](CDBTable* t, const FileAddress& a, const FileAddress& b) {
         // The second round undoes the first through the same spare value, so the rows end as they
         // began. The commands in between must still survive undo and redo without a clash.
         for (int round = 0; round < 2; ++round) {
           set(t, a, 99);
           set(t, b, round == 0 ? 1 : 2);
           set(t, a, round == 0 ? 2 : 1);
         }
       },
       {{0, 1}, {1, 2}}},
      {"a new record takes a value freed after its add",
       [&](CDBTable* t, const FileAddress&, const FileAddress& b) {
         // The new record gets InnerID 2. If its write of 2 were merged into the add, redo would
         // add it with 2 before b had moved on to 8.
         const FileAddress c = added(t, 7);
         set(t, b, 8);
         set(t, c, 2);
       },
       {{0, 1}, {1, 8}, {2, 2}}},
      {"a record gives its value away and is deleted",
       [&](CDBTable* t, const FileAddress& a, const FileAddress& b) {
         set(t, a, 9);
         set(t, b, 1);
         // With a's first value 1 folded into the delete, undo would bring a back with 1 while b
         // still holds it.
         EXPECT_TRUE(t->DeleteRecord(a));
       },
       {{1, 1}}},
  };
  for (const Case& c : cases) {
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(level));
      // Set ahead of the fixture, because the database's group reads the level when it is made.
      CScopedCfgValue compress(CFG_CMDLOG_COMPRESS_LEVEL, static_cast<uint64_t>(level));
      vorntest::DbFixture db;
      vorntest::SchemaBuilder(db).Table(u"U").Int(u"k", vorntest::Unique).Build();
      CDBTable* t = vorntest::Table(db, u"U");
      // Keyed by InnerID like the expected maps, so the order in which records are listed does not
      // matter.
      auto values = [&] {
        std::map<int64_t, int> out;
        CFileAddressList list;
        t->GetAllRecords(&list);
        for (int i = 0; i < list.GetCount(); ++i) {
          RecordFreeGuard r(t->CreateRecordMap(list[i]));
          out[t->GetField(0)->DirectGetInt64(r.get())] = t->GetField(u"k")->GetInteger(r.get());
        }
        return out;
      };
      const FileAddress a = added(t, 1);
      const FileAddress b = added(t, 2);
      const std::map<int64_t, int> before = values();
      // The expected maps count on the InnerIDs 0 and 1, so the run stops here if they differ.
      ASSERT_EQ(before, (std::map<int64_t, int>{{0, 1}, {1, 2}}));
      db->BeginEdit();
      c.edit(t, a, b);
      ASSERT_TRUE(db->EndEdit(u"撤销", u"重做"));
      EXPECT_EQ(values(), c.after);
      db->Undo();
      EXPECT_EQ(values(), before);
      db->Redo();
      EXPECT_EQ(values(), c.after);
      EXPECT_EQ(db.Log().Text().find("失败"), std::string::npos) << db.Log().Text();
    }
  }
}

}  // namespace
