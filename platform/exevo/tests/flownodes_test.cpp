// Statement lists and jumps: loops built from jumps with break and continue,
// if/else shapes, do-while, jump targets outside the list.
#include "platform/exevo/flownodes.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Globals of these tests: i at 0, s at 4, t at 8 (all int).
constexpr int32_t kI = 0, kS = 4, kT = 8;

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override { info.BeginRun(16); }
  int32_t Get(int32_t offset) { return utilon::Load<int32_t>(info.GetData() + offset); }
  void Set(int32_t offset, int32_t v) { utilon::Store(info.GetData() + offset, v); }
  static CExeNode* Store(int32_t offset, CExeNode* value) {
    return new CSetPointerValueExeNode_Int(Var(offset, true), value);
  }
  static CExeNode* Inc(int32_t offset) { return new CPostIncPointerValueExeNode_Int(Var(offset, true), 1); }
  static CExeNode* G(int32_t offset) { return ReadInt(offset, true); }
  void Run(CExeNode* tree) {
    std::unique_ptr<CExeNode> owned(tree);
    owned->Execute(&info);
  }

  CExeNodeRuntimeInfo info;
};

// while (i < 10) { if (i == 5) { i++; continue; } if (i == 8) break; s = s + i; i++; }
// flattened as the compiler does, with the offsets its patching gives.
TEST_F(FlowTest, WhileLoopWithBreakAndContinue) {
  Run(List(new CFalseJmpExeNode(8, new CLessThanExeNode_Int(G(kI), Int(10))),  // 0: leave at 9
           new CFalseJmpExeNode(2, new CEqualExeNode_Int(G(kI), Int(5))),      // 1
           Inc(kI),                                                             // 2
           new CContinueExeNode(-4),                                            // 3: back to 0
           new CFalseJmpExeNode(1, new CEqualExeNode_Int(G(kI), Int(8))),      // 4
           new CBreakExeNode(3),                                                // 5: to 9
           Store(kS, new CAddExeNode_Int(G(kS), G(kI))),                        // 6
           Inc(kI),                                                             // 7
           new CJmpExeNode(-9)));                                               // 8: back to 0
  EXPECT_EQ(Get(kS), 0 + 1 + 2 + 3 + 4 + 6 + 7);
  EXPECT_EQ(Get(kI), 8);
}

TEST_F(FlowTest, NestedLoopsKeepTheirOwnJumps) {
  // while (i < 4) { t = 0; while (true) { if (t == i) break; s = s + 1; t++; } i++; }
  Run(List(new CFalseJmpExeNode(9, new CLessThanExeNode_Int(G(kI), Int(4))),  // 0 -> 10
           Store(kT, Int(0)),                                                  // 1
           new CFalseJmpExeNode(5, Bool(true)),                                // 2 inner loop head -> 8
           new CFalseJmpExeNode(1, new CEqualExeNode_Int(G(kT), G(kI))),       // 3
           new CBreakExeNode(3),                                               // 4 -> 8
           Store(kS, new CAddExeNode_Int(G(kS), Int(1))),                      // 5
           Inc(kT),                                                            // 6
           new CJmpExeNode(-6),                                                // 7 -> 2
           Inc(kI),                                                            // 8
           new CJmpExeNode(-10)));                                             // 9 -> 0
  EXPECT_EQ(Get(kS), 0 + 1 + 2 + 3);
}

TEST_F(FlowTest, DoWhileRunsTheBodyFirst) {
  // do { s = s + i; i++; if (i == 2) continue; } while (i < 0): one round.
  Run(List(Store(kS, new CAddExeNode_Int(G(kS), Int(7))), Inc(kI),
           new CTrueJmpExeNode(-3, new CLessThanExeNode_Int(G(kI), Int(0)))));
  EXPECT_EQ(Get(kS), 7);
  EXPECT_EQ(Get(kI), 1);
  // do { i++; if (i < 5) continue; break; } while (true): continue goes to the test.
  Set(kI, 0);
  Run(List(Inc(kI), new CFalseJmpExeNode(1, new CLessThanExeNode_Int(G(kI), Int(5))), new CContinueExeNode(1),
           new CBreakExeNode(1), new CTrueJmpExeNode(-5, Bool(true))));
  EXPECT_EQ(Get(kI), 5);
}

TEST_F(FlowTest, IfElseShapes) {
  // [false jump 2, a, jump 1, b]
  for (bool condition : {true, false}) {
    Set(kS, 0);
    Run(List(new CFalseJmpExeNode(2, Bool(condition)), Store(kS, Int(1)), new CJmpExeNode(1), Store(kS, Int(2))));
    EXPECT_EQ(Get(kS), condition ? 1 : 2);
  }
  // Empty then-branch: [false jump 1, jump 1, b]
  Set(kS, 0);
  Run(List(new CFalseJmpExeNode(1, Bool(false)), new CJmpExeNode(1), Store(kS, Int(3))));
  EXPECT_EQ(Get(kS), 3);
}

TEST_F(FlowTest, JumpsOutsideTheListEndIt) {
  for (int32_t offset : {kExeUnpatchedOffset, 100, -5}) {
    Set(kS, 0);
    Run(List(new CJmpExeNode(offset), Store(kS, Int(1))));
    EXPECT_EQ(Get(kS), 0) << offset;
  }
  // A jump to exactly the end is allowed; empty places are skipped.
  Set(kS, 0);
  CSentencesExeNode* list = List(Store(kS, Int(4)), new CJmpExeNode(1), Store(kS, Int(5)));
  list->InsertChilds(0, 2);
  Run(list);
  EXPECT_EQ(Get(kS), 4);
}

TEST_F(FlowTest, JumpsExecutedByTheirOwnListOnly) {
  // A jump node executed on its own asks the list that runs it; the program
  // root clears what nobody took.
  CProgramExeNode program(4, 0);
  program.AddChild(List(Store(kS, Int(9)), new CBreakExeNode(kExeUnpatchedOffset), Store(kS, Int(10))));
  program.Execute(&info);
  EXPECT_EQ(Get(kS), 9);
  EXPECT_FALSE(info.HasJump());
  EXPECT_EQ(program.GetStartFunc(), program.GetChild(0));
  program.SetStartIndex(kExeUnpatchedOffset);
  EXPECT_EQ(program.GetStartFunc(), nullptr);
  program.Execute(&info);
}

TEST_F(FlowTest, InitAndFreeHandleSlots) {
  exevo::ObjRef obj = CountedObject::Make();
  // slot at 8 (global): init, store, free.
  Run(List(new CInitVORNObjPtrExeNode(8, true),
           new CSetPointerValueExeNode_String(Var(8, true), new CConstExeNode_String(obj))));
  EXPECT_EQ(static_cast<CountedObject*>(obj.Get())->Refs(), 2);
  Run(List(new CFreeVORNObjPtrExeNode(8, true)));
  EXPECT_EQ(static_cast<CountedObject*>(obj.Get())->Refs(), 1);
  EXPECT_EQ(utilon::Load<void*>(info.GetData() + 8), nullptr);
  // A slot never freed is released by EndRun.
  Run(List(new CInitVORNObjPtrExeNode(8, true),
           new CSetPointerValueExeNode_String(Var(8, true), new CConstExeNode_String(obj))));
  info.EndRun();
  EXPECT_EQ(static_cast<CountedObject*>(obj.Get())->Refs(), 1);
  obj.Reset();
  EXPECT_EQ(CountedObject::Alive(), 0);
}

}  // namespace
