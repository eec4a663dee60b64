// Clones: a cloned program keeps working after its original is deleted, its
// calls target the cloned bodies, and the node hash answers once per node.
#include "platform/exevo/cloneinfo.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Program: [start list: g0 = fib(15) via a call; g4 = "text" object], [fib body].
CProgramExeNode* MakeProgram(exevo::ObjRef text) {
  // The list exists before its children because the calls inside it take its address as their
  // target. They do not own it; the program does, as its child 1.
  auto* fib = new CSentencesExeNode(3);
  auto call = [fib](CExeNode* arg) { return new CDefaultFuncCallExeNode_Int(fib, new CIntParamExeNode(arg, nullptr)); };
  // Offsets count from the next node: for n of 2 or more this skips one node and lands on the
  // recursive return.
  fib->AddChild(new CFalseJmpExeNode(1, new CLessThanExeNode_Int(ReadInt(-12), Int(2))));
  fib->AddChild(new CReturnExeNode(1, new CSetReturnExeNode_Int(ReadInt(-12))));
  fib->AddChild(new CReturnExeNode(
      0, new CSetReturnExeNode_Int(new CAddExeNode_Int(call(new CSubExeNode_Int(ReadInt(-12), Int(1))),
                                                       call(new CSubExeNode_Int(ReadInt(-12), Int(2)))))));
  auto* program = new CProgramExeNode(4, 0);
  // The int result lies at 0 and the handle slot at 8. No node here frees the slot, so it keeps
  // its reference until EndRun.
  program->AddChild(List(new CInitVORNObjPtrExeNode(8, true),
                         new CSetPointerValueExeNode_Int(Var(0, true), call(Int(15))),
                         new CSetPointerValueExeNode_String(Var(8, true), new CConstExeNode_String(text))));
  program->AddChild(fib);
  program->Pack();
  return program;
}

TEST(CloneTest, CloneOutlivesItsOriginal) {
  exevo::ObjRef text = CountedObject::Make();
  std::unique_ptr<CProgramExeNode> original(MakeProgram(text));
  CExeNodeCloneInfo cloneInfo;
  std::unique_ptr<CExeNode> copy(original->Clone(cloneInfo));
  auto* program = dynamic_cast<CProgramExeNode*>(copy.get());
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(cloneInfo.Find(original.get()), copy.get());

  // Every call in the copy targets the copied body.
  CExeNode* copiedFib = program->GetChild(1);
  auto* start = program->GetStartFunc();
  ASSERT_NE(start, nullptr);
  // Place 1 is the int store built in MakeProgram, with the call as its right child, so reordering
  // that list breaks these casts.
  auto* store = dynamic_cast<CTwoChildExeNode*>(start->GetChild(1));
  auto* call = dynamic_cast<CDefaultFuncCallExeNode*>(store->GetRight());
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetTarget(), copiedFib);
  EXPECT_NE(call->GetTarget(), original->GetChild(1));
  // The clone info maps original nodes to their copies, so it is emptied before the originals are
  // deleted.
  cloneInfo.Clear();

  original.reset();
  CExeNodeRuntimeInfo info;
  info.BeginRun(16);
  program->Execute(&info);
  EXPECT_EQ(utilon::Load<int32_t>(info.GetData()), 610);
  EXPECT_EQ(static_cast<CountedObject*>(text.Get())->Refs(), 3);  // test, constant copy, slot
  info.EndRun();
  // EndRun has released the slot's reference and this drops the copied constant's, which brings 3
  // down to the test's own 1.
  copy.reset();
  EXPECT_EQ(static_cast<CountedObject*>(text.Get())->Refs(), 1);
}

TEST(CloneTest, CloneCopiesValuesAndState) {
  std::unique_ptr<CExeNode> constant(new CConstExeNode_Int64(41));
  constant->SetConstType(2);
  // One clone info serves all the clones below: each original is a separate node that lives to the
  // end of the test, so no address comes up twice.
  CExeNodeCloneInfo cloneInfo;
  std::unique_ptr<CExeNode> copy(constant->Clone(cloneInfo));
  constant->SetInt64(1);
  EXPECT_EQ(copy->GetInt64(nullptr), 41);
  EXPECT_EQ(copy->GetConstType(), 2);
  EXPECT_FALSE(copy->GetNull());

  // A computed value cached by SetCalcData is copied with the node.
  std::unique_ptr<CExeNode> sum(new CAddExeNode_Double(Dbl(1), Dbl(2)));
  // Evaluates 1 + 2 without a run and keeps the result in the node; GetNull turning false shows
  // that a value is cached.
  sum->SetCalcData(nullptr);
  std::unique_ptr<CExeNode> sumCopy(sum->Clone(cloneInfo));
  EXPECT_FALSE(sumCopy->GetNull());
  EXPECT_DOUBLE_EQ(sumCopy->GetDouble(nullptr), 3.0);

  // Jumps keep their offsets, increments their steps.
  std::unique_ptr<CExeNode> jump(new CFalseJmpExeNode(5, Bool(true)));
  std::unique_ptr<CExeNode> jumpCopy(jump->Clone(cloneInfo));
  EXPECT_EQ(dynamic_cast<CBaseJmpExeNode*>(jumpCopy.get())->GetOffset(), 5);
  std::unique_ptr<CExeNode> inc(new CPreIncPointerValueExeNode_Int(Var(0), -3));
  std::unique_ptr<CExeNode> incCopy(inc->Clone(cloneInfo));
  EXPECT_EQ(dynamic_cast<CIncPointerValueExeNode*>(incCopy.get())->GetStep(), -3);
}

TEST(CloneTest, CallOutsideTheClonedTreeKeepsItsTarget) {
  std::unique_ptr<CSentencesExeNode> body(List(new CReturnExeNode(0, new CSetReturnExeNode_Int(Int(5)))));
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int(body.get(), nullptr));
  CExeNodeCloneInfo cloneInfo;
  // The body was not cloned, so the copied call keeps pointing at it. The body has to outlive the
  // copy, which its earlier declaration ensures.
  std::unique_ptr<CExeNode> copy(call->Clone(cloneInfo));
  EXPECT_EQ(dynamic_cast<CDefaultFuncCallExeNode*>(copy.get())->GetTarget(), body.get());
  cloneInfo.Clear();
  call.reset();
  CExeNodeRuntimeInfo info;
  info.BeginRun(0);
  EXPECT_EQ(copy->GetInt(&info), 5);
}

TEST(CloneTest, HashGivesOneEntryPerNode) {
  std::unique_ptr<CExeNode> a(Int(1)), b(Int(2));
  CExeNodeHash hash;
  ExeNodeHashItem& first = hash.FindAdd(a.get());
  EXPECT_EQ(first.node, a.get());
  EXPECT_EQ(first.value, nullptr);
  // The returned reference is the stored entry itself, so the next FindAdd of the same node sees
  // this value. Node b is only a value here, so looking it up as a key gives null.
  first.value = b.get();
  EXPECT_EQ(hash.FindAdd(a.get()).value, b.get());
  EXPECT_EQ(hash.Find(b.get()), nullptr);
  EXPECT_EQ(hash.Count(), 1u);
  hash.Clear();
  EXPECT_EQ(hash.Count(), 0u);
}

}  // namespace
