// The run itself: the global area across runs, the return register after a
// run (as a macro call reads it), handles left in slots, scratch memory.
#include "platform/exevo/runtimeinfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

TEST(RuntimeInfoTest, EveryRunStartsWithAZeroedArea) {
  CExeNodeRuntimeInfo info;
  info.BeginRun(32);
  EXPECT_TRUE(info.IsRunning());
  EXPECT_EQ(info.GetDataSize(), 32);
  std::memset(info.GetData(), 0x5A, 32);
  info.EndRun();
  EXPECT_FALSE(info.IsRunning());
  info.BeginRun(24);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(info.GetData()[i], 0) << i;
  EXPECT_EQ(info.GetFrameData(), info.GetData());
  info.BeginRun(-5);  // ends the run going on; a negative size counts as 0
  EXPECT_EQ(info.GetDataSize(), 0);
}

TEST(RuntimeInfoTest, ReturnRegisterConvertsBetweenNumericKinds) {
  CExeNodeRuntimeInfo info;
  info.BeginRun(0);
  info.SetReturnDouble(-2.75);
  EXPECT_EQ(info.GetReturnInt(), -2);
  EXPECT_EQ(info.GetReturnInt64(), -2);
  EXPECT_TRUE(info.GetReturnBool());
  info.SetReturnInt64(int64_t{1} << 33 | 5);
  EXPECT_EQ(info.GetReturnInt(), 5);
  EXPECT_DOUBLE_EQ(info.GetReturnDouble(), 8589934597.0);
  info.SetReturnBool(true);
  EXPECT_EQ(info.GetReturnInt(), 1);
  const exevo::Vec3d v{1, 2, 3};
  info.SetReturnBytes(&v, sizeof v);
  exevo::Vec3d back;
  EXPECT_TRUE(info.GetReturnBytes(&back, sizeof back));
  EXPECT_DOUBLE_EQ(back.z, 3);
  exevo::Vec2d wrongSize;
  EXPECT_FALSE(info.GetReturnBytes(&wrongSize, sizeof wrongSize));
  EXPECT_TRUE(std::isnan(info.GetReturnDouble()));
  info.ClearReturn();
  EXPECT_EQ(info.GetReturnKind(), ExeValueKind::None);
  EXPECT_EQ(info.GetReturnInt(), 0);
}

// A program run as a macro call runs it: start list (handle slot set-up, the
// call of main, the slot's release), then the caller reads main's result from
// the run's return register before ending the run.
TEST(RuntimeInfoTest, ProgramResultStaysInTheRegisterUntilTheRunEnds) {
  exevo::ObjRef text = CountedObject::Make();
  auto* program = new CProgramExeNode(2, 0);
  auto* main = List(new CReturnExeNode(0, new CSetReturnExeNode_String(ReadString(8, true))));
  program->AddChild(List(new CInitVORNObjPtrExeNode(8, true),
                         new CSetPointerValueExeNode_String(Var(8, true), new CConstExeNode_String(text)),
                         new CDefaultFuncCallExeNode_String(main, nullptr), new CFreeVORNObjPtrExeNode(8, true)));
  program->AddChild(main);
  std::unique_ptr<CExeNode> owned(program);
  auto* obj = static_cast<CountedObject*>(text.Get());
  {
    CExeNodeRuntimeInfo callee;
    callee.BeginRun(16);
    program->Execute(&callee);
    exevo::ObjRef result = callee.GetReturnObject();
    EXPECT_EQ(result, text);
    EXPECT_EQ(obj->Refs(), 4);  // test, constant, register, result
    callee.EndRun();
    EXPECT_EQ(obj->Refs(), 3);
  }
  EXPECT_EQ(obj->Refs(), 2);
  // A run abandoned by an exception still releases its slots in EndRun.
  CExeNodeRuntimeInfo info;
  info.BeginRun(16);
  CSentencesExeNode* start = program->GetStartFunc();
  start->GetChild(0)->Execute(&info);
  start->GetChild(1)->Execute(&info);
  EXPECT_EQ(obj->Refs(), 3);
  info.EndRun();
  EXPECT_EQ(obj->Refs(), 2);
}

TEST(RuntimeInfoTest, ScratchAndFramesOutsideCalls) {
  CExeNodeRuntimeInfo info;
  info.BeginRun(8);
  char* a = info.AllocScratch(3);
  char* b = info.AllocScratch(8);
  EXPECT_EQ(b - a, 8);  // scratch is handed out in 8-byte steps
  // A frame push outside any function leaves the global area alone.
  utilon::Store<int32_t>(info.GetData(), 7);
  CStackPushExeNode push(8);
  push.Execute(&info);
  EXPECT_EQ(utilon::Load<int32_t>(info.GetData()), 7);
  EXPECT_THROW(info.EnsureStack(size_t{1} << 40), const char*);
}

}  // namespace
