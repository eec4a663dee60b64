/*
 * Drives a command group through its list, undo, rollback and record operations, with toy commands
 * that write to an in-memory model. Making a command through the fixture changes the model at
 * once, so a later undo has a real value to restore. Two shared observers show what the group did:
 * model_.replayed gives the order of undo and redo calls, and Counted::live, compared with base_,
 * shows which commands have been freed. The record tests write a group to bytes, then read them
 * back whole, damaged or nested too deeply.
 */
#include "platform/undora/groupcommand.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/undora/cmdrecord.h"
#include "platform/undora/tests/toycommands.h"
#include "platform/utilon/bytes.h"

namespace {

using toy::Counted;
using toy::SetCommand;

// The fixture outlives the test body, so the factory and model pointers that groups and commands
// hold stay valid while a test's local groups are destroyed.
class GroupCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static and shared by all tests in the process, so it is zeroed before the
    // prototype is made; zeroing it afterwards would leave the prototype uncounted and base_
    // wrong.
    Counted::live = 0;
    factory_.Register(new SetCommand(&model_));
    base_ = Counted::live;  // the prototype
  }
  void TearDown() override {}

  // Set saves the model's current value as the old one before it writes, so the order of MakeSet
  // calls decides what each undo restores. The caller owns the result until a group accepts it.
  SetCommand* MakeSet(int key, int64_t value) {
    auto* c = static_cast<SetCommand*>(factory_.CreateCommand(toy::kSetType));
    c->Set(key, value);
    return c;
  }
  // The cast is unchecked, so call this only while every child is a SetCommand and no nested group
  // is in the list.
  std::vector<int> Keys(const CGroupCommand& g) {
    std::vector<int> keys;
    for (CDbCommand* c = g.GetFirstCommand(); c; c = c->m_next)
      keys.push_back(static_cast<SetCommand*>(c)->key);
    return keys;
  }

  toy::Model model_;
  CCommandFactory factory_;
  int base_ = 0;
};

// Both link directions are walked, because a broken m_prev chain would not show in a forward walk.
TEST_F(GroupCommandTest, ChildrenKeepOrderAndLinks) {
  CGroupCommand g(&factory_);
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(g.InnerAdd(MakeSet(k, k * 10)));
  EXPECT_EQ(g.GetCommandCount(), 4);
  EXPECT_EQ(Keys(g), (std::vector<int>{1, 2, 3, 4}));
  // Walking back gives the reverse order.
  std::vector<int> back;
  for (CDbCommand* c = g.GetLastCommand(); c; c = c->m_prev)
    back.push_back(static_cast<SetCommand*>(c)->key);
  EXPECT_EQ(back, (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(g.GetCommandFactory(), &factory_);
  EXPECT_FALSE(g.InnerAdd(nullptr));
}

TEST_F(GroupCommandTest, CommandBelongsToOneGroupOnly) {
  CGroupCommand a(&factory_), b(&factory_);
  SetCommand* c = MakeSet(1, 1);
  ASSERT_TRUE(a.InnerAdd(c));
  // Ownership stays with a alone; if b took the command too, both destructors would free it.
  EXPECT_FALSE(b.InnerAdd(c));
  EXPECT_FALSE(b.Remove(c, true));  // not b's: left alone, not freed
  EXPECT_EQ(a.GetCommandCount(), 1);
  EXPECT_EQ(b.GetCommandCount(), 0);
  EXPECT_EQ(Counted::live, base_ + 1);
}

TEST_F(GroupCommandTest, RemoveFreesOrGivesBack) {
  CGroupCommand g(&factory_);
  SetCommand* first = MakeSet(1, 1);
  SetCommand* middle = MakeSet(2, 2);
  SetCommand* last = MakeSet(3, 3);
  g.InnerAdd(first);
  g.InnerAdd(middle);
  g.InnerAdd(last);

  // With false the caller owns the command again and must add it somewhere or free it. Here it
  // rejoins at the tail, which gives 1, 3, 2.
  ASSERT_TRUE(g.Remove(middle, false));
  EXPECT_EQ(Keys(g), (std::vector<int>{1, 3}));
  EXPECT_FALSE(middle->IsInGroup());
  EXPECT_EQ(middle->m_next, nullptr);
  EXPECT_EQ(middle->m_prev, nullptr);
  EXPECT_EQ(Counted::live, base_ + 3);  // given back, still alive
  ASSERT_TRUE(g.InnerAdd(middle));  // and may join again
  EXPECT_EQ(Keys(g), (std::vector<int>{1, 3, 2}));

  // These two removals take the head and then the tail, so the remaining command must become both
  // ends of the list.
  ASSERT_TRUE(g.Remove(first, true));
  ASSERT_TRUE(g.Remove(middle, true));
  EXPECT_EQ(Counted::live, base_ + 1);
  EXPECT_EQ(g.GetFirstCommand(), last);
  EXPECT_EQ(g.GetLastCommand(), last);
  EXPECT_FALSE(g.Remove(nullptr, true));
}

TEST_F(GroupCommandTest, DestroyingAChildTakesItOutOfTheGroup) {
  CGroupCommand g(&factory_);
  SetCommand* a = MakeSet(1, 1);
  SetCommand* b = MakeSet(2, 2);
  g.InnerAdd(a);
  g.InnerAdd(b);
  EXPECT_EQ(g.SetRollbackFlag(), 2);
  g.InnerAdd(MakeSet(3, 3));
  // The child is freed without a call to the group. The rollback point was 2, with a and b before
  // it, so losing a must bring it down to 1.
  factory_.FreeCommand(a);
  EXPECT_EQ(g.GetCommandCount(), 2);
  EXPECT_EQ(g.GetFirstCommand(), b);
  EXPECT_EQ(b->m_prev, nullptr);
  EXPECT_EQ(g.RollbackIndex(), 1);
  // A nested group destroyed on its own leaves its parent too.
  auto* inner = new CGroupCommand(&factory_);
  inner->InnerAdd(MakeSet(4, 4));
  g.InnerAdd(inner);
  delete inner;
  EXPECT_EQ(g.GetCommandCount(), 2);
  EXPECT_EQ(Keys(g), (std::vector<int>{2, 3}));
}

TEST_F(GroupCommandTest, ClearAndDestructionFreeEveryChild) {
  {
    CGroupCommand g(&factory_);
    for (int k = 0; k < 50; ++k) g.InnerAdd(MakeSet(k, k));
    g.SetRollbackFlag();
    g.Clear();
    EXPECT_EQ(g.GetCommandCount(), 0);
    EXPECT_EQ(g.RollbackIndex(), 0);
    EXPECT_EQ(g.GetFirstCommand(), nullptr);
    EXPECT_EQ(Counted::live, base_);
    // These five are left in the group on purpose: the count after the scope closes tests the
    // destructor, not Clear.
    for (int k = 0; k < 5; ++k) g.InnerAdd(MakeSet(k, k));
  }
  EXPECT_EQ(Counted::live, base_);
}

TEST_F(GroupCommandTest, UndoNewestFirstRedoOldestFirst) {
  CGroupCommand g(&factory_);
  g.InnerAdd(MakeSet(7, 1));
  g.InnerAdd(MakeSet(7, 2));
  g.InnerAdd(MakeSet(8, 3));
  // The two commands on key 7 hold old values 0 and 1. Newest first sets 1 and then 0; the other
  // order would end at 1.
  g.Undo();
  EXPECT_EQ(model_.values[7], 0);
  EXPECT_EQ(model_.values[8], 0);
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u8", "u7", "u7"}));
  model_.replayed.clear();
  g.Redo();
  EXPECT_EQ(model_.values[7], 2);
  EXPECT_EQ(model_.values[8], 3);
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"r7", "r7", "r8"}));
}

TEST_F(GroupCommandTest, RollbackToUndoesAndFreesAfterThePointNewestFirst) {
  CGroupCommand g(&factory_);
  g.InnerAdd(MakeSet(1, 10));
  g.InnerAdd(MakeSet(2, 20));
  int point = g.SetRollbackFlag();
  EXPECT_EQ(point, 2);
  EXPECT_EQ(g.RollbackIndex(), 2);
  g.InnerAdd(MakeSet(3, 30));
  g.InnerAdd(MakeSet(1, 11));
  int later = g.SetRollbackFlag();
  EXPECT_EQ(later, 4);
  g.InnerAdd(MakeSet(2, 21));

  // The last three commands go: key 2 returns from 21 to 20, key 1 from 11 to 10, key 3 from 30 to
  // 0. The later point, 4, now lies past the end, so the rollback index must drop to 2.
  g.RollbackTo(point);
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u2", "u1", "u3"}));
  EXPECT_EQ(model_.values[1], 10);
  EXPECT_EQ(model_.values[2], 20);
  EXPECT_EQ(model_.values[3], 0);
  EXPECT_EQ(Keys(g), (std::vector<int>{1, 2}));
  EXPECT_EQ(g.RollbackIndex(), 2);
  EXPECT_EQ(Counted::live, base_ + 2);

  // Outside 0..count nothing happens.
  model_.replayed.clear();
  // Two commands remain, so 3 is just past the valid range and -1 just before it.
  g.RollbackTo(3);
  g.RollbackTo(-1);
  EXPECT_TRUE(model_.replayed.empty());
  EXPECT_EQ(g.GetCommandCount(), 2);

  g.RollbackTo(0);
  EXPECT_EQ(g.GetCommandCount(), 0);
  EXPECT_EQ(model_.values[1], 0);
  EXPECT_EQ(Counted::live, base_);
}

TEST_F(GroupCommandTest, RemovingBeforeTheRollbackPointMovesIt) {
  CGroupCommand g(&factory_);
  SetCommand* early = MakeSet(1, 1);
  g.InnerAdd(early);
  g.InnerAdd(MakeSet(2, 2));
  EXPECT_EQ(g.SetRollbackFlag(), 2);
  SetCommand* late = MakeSet(3, 3);
  g.InnerAdd(late);
  // This command sits at index 2, not before the point, so the point stays at 2. Removing the one
  // at index 0 below shifts it to 1.
  g.Remove(late, true);
  EXPECT_EQ(g.RollbackIndex(), 2);
  g.Remove(early, true);
  EXPECT_EQ(g.RollbackIndex(), 1);
  g.InnerAdd(MakeSet(4, 4));
  model_.replayed.clear();
  // With the point at 1, only the command on key 4 lies after it. A point still at 2 would equal
  // the count and undo nothing.
  g.RollbackTo(g.RollbackIndex());
  EXPECT_EQ(model_.replayed, (std::vector<std::string>{"u4"}));
  EXPECT_EQ(Keys(g), (std::vector<int>{2}));
}

TEST_F(GroupCommandTest, CompressLevelAcceptsTheFourLevels) {
  CGroupCommand g(&factory_);
  EXPECT_EQ(g.GetCompressLevel(), CMDLOG_COMPRESS_SIMPLE);
  for (int level = 0; level <= 3; ++level) {
    EXPECT_TRUE(g.SetCompressLevel(static_cast<CCmdLogCompressLevel>(level)));
    EXPECT_EQ(g.GetCompressLevel(), level);
  }
  // The loop left the highest level set, so the last check also shows that a refused value does
  // not change it.
  EXPECT_FALSE(g.SetCompressLevel(static_cast<CCmdLogCompressLevel>(4)));
  EXPECT_FALSE(g.SetCompressLevel(static_cast<CCmdLogCompressLevel>(-1)));
  EXPECT_EQ(g.GetCompressLevel(), CMDLOG_COMPRESS_MAX);
}

TEST_F(GroupCommandTest, RecordRoundTripRebuildsChildrenAndNestedGroups) {
  CGroupCommand g(&factory_);
  g.InnerAdd(MakeSet(1, 100));
  auto* inner = new CGroupCommand(&factory_);
  inner->InnerAdd(MakeSet(2, 200));
  inner->InnerAdd(MakeSet(3, -300));
  g.InnerAdd(inner);
  // This value needs more than 32 bits and the -300 above needs its sign, so a narrowed field
  // would show up in the copy.
  g.InnerAdd(MakeSet(4, 1LL << 40));

  int size = g.DataSize();
  // Each entry has an 8-byte head. Three top-level heads take 24 bytes, two set records 40, and
  // the nested group's two entries 56, so 120 in all.
  EXPECT_EQ(size, 3 * 8 + 2 * 20 + 2 * (8 + 20));
  std::vector<unsigned char> record(static_cast<size_t>(size));
  g.WriteData(record.data());

  CGroupCommand copy(&factory_);
  ASSERT_TRUE(copy.ReadData(record.data(), size));
  ASSERT_EQ(copy.GetCommandCount(), 3);
  auto* c1 = static_cast<SetCommand*>(copy.GetFirstCommand());
  EXPECT_EQ(c1->key, 1);
  EXPECT_EQ(c1->newValue, 100);
  auto* nested = dynamic_cast<CGroupCommand*>(c1->m_next);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->GetCommandCount(), 2);
  EXPECT_EQ(static_cast<SetCommand*>(nested->GetLastCommand())->newValue, -300);
  EXPECT_EQ(static_cast<SetCommand*>(copy.GetLastCommand())->newValue, 1LL << 40);

  // The same record read into a group that holds children replaces them.
  std::vector<unsigned char> again(static_cast<size_t>(size));
  // Equal bytes also cover what is not compared one by one above, such as the old values and key
  // 4.
  copy.WriteData(again.data());
  EXPECT_EQ(again, record);
  // Both groups hold four set commands each at this point. The second read must free the copy's
  // four as it makes four new ones, so the count stays level.
  int before = Counted::live;
  ASSERT_TRUE(copy.ReadData(record.data(), size));
  EXPECT_EQ(Counted::live, before);
}

TEST_F(GroupCommandTest, MalformedRecordsAreRefusedWithNothingKept) {
  CGroupCommand g(&factory_);
  g.InnerAdd(MakeSet(1, 1));
  g.InnerAdd(MakeSet(2, 2));
  int size = g.DataSize();
  std::vector<unsigned char> good(static_cast<size_t>(size));
  g.WriteData(good.data());
  // Counts the prototype and g's two children. Each case must return to this number, so the
  // target's earlier child and any entry built before the failure must be gone.
  int liveBefore = Counted::live;

  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut inside an entry", {good.begin(), good.end() - 3}});
  // The first entry fills 28 bytes, so this keeps it whole and leaves 5 of the 8 head bytes of the
  // second.
  cases.push_back({"cut inside an entry head", {good.begin(), good.begin() + 28 + 5}});
  {
    auto b = good;
    utilon::Store<uint32_t>(b.data() + 4, 0xFFFFFFF0u);  // negative size
    cases.push_back({"negative size", b});
  }
  {
    auto b = good;
    utilon::Store<uint32_t>(b.data() + 4, 10000);  // past the end
    cases.push_back({"size past the end", b});
  }
  {
    auto b = good;
    // Offset 28 is the type field of the second entry, so the first has already been readable when
    // the failure comes.
    utilon::Store<uint32_t>(b.data() + 28, 99);  // no prototype
    cases.push_back({"unknown type", b});
  }
  {
    auto b = good;
    utilon::Store<uint32_t>(b.data() + 4, 19);  // child refuses 19 bytes
    // The buffer ends exactly where the 19-byte record does, so the size fits and the refusal has
    // to come from SetCommand, which takes only 20 bytes.
    std::vector<unsigned char> cut(b.begin(), b.begin() + 8 + 19);
    cases.push_back({"child refuses its record", cut});
  }
  for (Case& c : cases) {
    CGroupCommand target(&factory_);
    target.InnerAdd(MakeSet(9, 9));
    EXPECT_FALSE(target.ReadData(c.bytes.data(), static_cast<int>(c.bytes.size()))) << c.what;
    EXPECT_EQ(target.GetCommandCount(), 0) << c.what;
    target.Clear();
    EXPECT_EQ(Counted::live, liveBefore) << c.what;
  }
  CGroupCommand target(&factory_);
  EXPECT_FALSE(target.ReadData(nullptr, 8));
  EXPECT_FALSE(target.ReadData(good.data(), -1));
  // A null pointer is accepted only with size 0, which is the record of an empty group.
  EXPECT_TRUE(target.ReadData(nullptr, 0));
}

TEST_F(GroupCommandTest, DeeplyNestedRecordIsRefused) {
  // 1000 group heads, each holding the rest: nesting a damaged record could
  // produce.
  const int depth = 1000;
  std::vector<unsigned char> record(static_cast<size_t>(depth) * 8);
  for (int i = 0; i < depth; ++i) {
    utilon::Store<uint32_t>(record.data() + i * 8, DBCOMMAND_TYPE_GROUP);
    // The size covers all the heads that follow: 7992 for the first, 0 for the last. Every head is
    // thus well formed, and depth is the only reason to refuse.
    utilon::Store<uint32_t>(record.data() + i * 8 + 4, static_cast<uint32_t>((depth - 1 - i) * 8));
  }
  CGroupCommand g(&factory_);
  EXPECT_FALSE(g.ReadData(record.data(), static_cast<int>(record.size())));
  EXPECT_EQ(g.GetCommandCount(), 0);
  // A modest nesting reads.
  std::vector<unsigned char> shallow(record.end() - 8 * 5, record.end());
  // The last five heads carry sizes 32, 24, 16, 8 and 0, so the tail is a complete record by
  // itself.
  EXPECT_TRUE(g.ReadData(shallow.data(), static_cast<int>(shallow.size())));
}

TEST_F(GroupCommandTest, NewCommandIsAnEmptyGroupOnTheSameFactory) {
  CGroupCommand g(&factory_);
  g.InnerAdd(MakeSet(1, 1));
  CDbCommand* fresh = g.NewCommand();
  ASSERT_EQ(fresh->Type(), DBCOMMAND_TYPE_GROUP);
  auto* fg = static_cast<CGroupCommand*>(fresh);
  EXPECT_EQ(fg->GetCommandCount(), 0);
  EXPECT_EQ(fg->GetCommandFactory(), &factory_);
  // The new group was never added to g, so the test has to free it.
  delete fresh;
}

}  // namespace
