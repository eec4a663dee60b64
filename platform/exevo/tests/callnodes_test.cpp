// Calls: recursion of script functions through frames, the frame layout of
// parameters and structure results, native calls through the argument block,
// and handle slots released on every way out of a call.
#include "platform/exevo/callnodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;
using exevo::IObject;
using exevo::ObjRef;

namespace {

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override { info.BeginRun(64); }
  void TearDown() override {
    info.EndRun();
    EXPECT_EQ(CountedObject::Alive(), 0);
  }
  // A body list owned by the test (in a program the root owns it).
  CSentencesExeNode* Body(CSentencesExeNode* list) {
    bodies.emplace_back(list);
    return list;
  }

  CExeNodeRuntimeInfo info;
  std::vector<std::unique_ptr<CSentencesExeNode>> bodies;
};

// int fib(int n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2); }
// n lies at -12: one int parameter below the 8 reserved bytes.
CSentencesExeNode* MakeFib() {
  auto* fib = new CSentencesExeNode(3);
  auto call = [fib](int32_t minus) {
    return new CDefaultFuncCallExeNode_Int(fib, new CIntParamExeNode(new CSubExeNode_Int(ReadInt(-12), Int(minus)), nullptr));
  };
  fib->AddChild(new CFalseJmpExeNode(1, new CLessThanExeNode_Int(ReadInt(-12), Int(2))));
  fib->AddChild(new CReturnExeNode(1, new CSetReturnExeNode_Int(ReadInt(-12))));
  fib->AddChild(new CReturnExeNode(0, new CSetReturnExeNode_Int(new CAddExeNode_Int(call(1), call(2)))));
  return fib;
}

TEST_F(CallTest, RecursionThroughScriptCalls) {
  CSentencesExeNode* fib = Body(MakeFib());
  const int expected[] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55};
  for (int n = 0; n <= 10; ++n) {
    std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int(fib, new CIntParamExeNode(Int(n), nullptr)));
    EXPECT_EQ(call->GetInt(&info), expected[n]);
  }
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int64(fib, new CIntParamExeNode(Int64(20), nullptr)));
  EXPECT_EQ(call->GetInt64(&info), 6765);
  EXPECT_EQ(info.GetCallDepth(), 0);
  // Without a frame a script call is not run.
  EXPECT_EQ(call->GetInt(nullptr), 0);
}

// double f(int a, double b, int64 c) { double t; t = a + b; return t * c; }
// parameters at -28, -24, -16 (4 + 8 + 8 bytes below -8); t at 0.
TEST_F(CallTest, ParametersLieBelowTheFrameInTextOrder) {
  CSentencesExeNode* f = Body(List(
      new CStackPushExeNode(8),
      new CSetPointerValueExeNode_Double(Var(0), new CAddExeNode_Double(ReadInt(-28), ReadDouble(-24))),
      new CReturnExeNode(0, new CSetReturnExeNode_Double(new CMulExeNode_Double(ReadDouble(0), ReadInt64(-16))))));
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Double(
      f, new CIntParamExeNode(Int(2), new CDoubleParamExeNode(Dbl(0.5), new CInt64ParamExeNode(Int(-4), nullptr)))));
  EXPECT_DOUBLE_EQ(call->GetDouble(&info), -10.0);
  // Arguments convert to the parameter's type; a bool takes 4 bytes.
  CSentencesExeNode* g = Body(List(new CReturnExeNode(
      0, new CSetReturnExeNode_Int(new CAddExeNode_Int(new CGetPointerValueExeNode_Bool(Var(-16)), ReadInt(-12))))));
  std::unique_ptr<CExeNode> call2(
      new CDefaultFuncCallExeNode_Int(g, new CBoolParamExeNode(Int(5), new CIntParamExeNode(Dbl(41.9), nullptr))));
  EXPECT_EQ(call2->GetInt(&info), 42);
}

// struct P { int x; double y; } (12 bytes).
// P make(int k) { P p; p.x = k; p.y = k * 0.5; return p; }: k at -20, the
// caller's result address at -16.
CSentencesExeNode* MakeStructMaker() {
  auto result = [](int32_t member) {
    return new CAddExeNode_Pointer(new CGetPointerValueExeNode_Pointer(Var(-16)), Int(member));
  };
  return List(new CStackPushExeNode(12), new CSetPointerValueExeNode_Int(new CAddExeNode_Pointer(Var(0), Int(0)), ReadInt(-20)),
              new CSetPointerValueExeNode_Double(new CAddExeNode_Pointer(Var(0), Int(4)),
                                                 new CMulExeNode_Double(ReadInt(-20), Dbl(0.5))),
              new CReturnExeNode(0, new CCopyMemoryExeNode(result(0), Var(0), Int(12))));
}

TEST_F(CallTest, StructureResultsGoToTheCallersDestination) {
  CSentencesExeNode* make = Body(MakeStructMaker());
  auto* call = new CDefaultFuncCallExeNode_Struct(make, new CIntParamExeNode(Int(7), nullptr), 12, false);
  call->SetDest(Var(16, true));
  std::unique_ptr<CExeNode> owned(call);
  EXPECT_EQ(owned->GetPointer(&info), info.GetData() + 16);
  EXPECT_EQ(utilon::Load<int32_t>(info.GetData() + 16), 7);
  EXPECT_DOUBLE_EQ(utilon::Load<double>(info.GetData() + 20), 3.5);

  // double sum(P p) { return p.x + p.y; } with p at -20, given make(9) straight
  // into its parameter area.
  CSentencesExeNode* sum = Body(
      List(new CReturnExeNode(0, new CSetReturnExeNode_Double(new CAddExeNode_Double(ReadInt(-20), ReadDouble(-16))))));
  auto* inner = new CDefaultFuncCallExeNode_Struct(make, new CIntParamExeNode(Int(9), nullptr), 12, false);
  inner->SetDest(new CConstExeNode_Pointer(nullptr));
  std::unique_ptr<CExeNode> outer(
      new CDefaultFuncCallExeNode_Double(sum, new CStructParamExeNode(inner, nullptr, 12, STRUCTPARAM_CALL)));
  EXPECT_DOUBLE_EQ(outer->GetDouble(&info), 13.5);
  // The same from a structure variable (the global at 16).
  std::unique_ptr<CExeNode> byVar(
      new CDefaultFuncCallExeNode_Double(sum, new CStructParamExeNode(Var(16, true), nullptr, 12, STRUCTPARAM_ADDRESS)));
  EXPECT_DOUBLE_EQ(byVar->GetDouble(&info), 10.5);
  // Without a destination the result is dropped.
  std::unique_ptr<CExeNode> dropped(new CDefaultFuncCallExeNode_Struct(make, new CIntParamExeNode(Int(1), nullptr), 12, false));
  EXPECT_EQ(dropped->GetPointer(&info), nullptr);
}

// --- Native calls ------------------------------------------------------------

struct NativeSeen {
  int32_t a = 0;
  double d = 0;
  int refs = 0;
  bool flag = false;
  exevo::Vec3d v;
  int64_t l = 0;
};
NativeSeen g_Seen;

int32_t NativeMix(void* block) {
  const char* b = static_cast<const char*>(block);
  g_Seen.a = utilon::Load<int32_t>(b);
  g_Seen.d = utilon::Load<double>(b + 4);
  auto* s = utilon::Load<IObject*>(b + 12);
  g_Seen.refs = s ? static_cast<CountedObject*>(s)->Refs() : -1;
  g_Seen.flag = utilon::Load<int32_t>(b + 20) != 0;
  g_Seen.v = *utilon::Load<const exevo::Vec3d*>(b + 24);
  g_Seen.l = utilon::Load<int64_t>(b + 32);
  return g_Seen.a * 2 + static_cast<int32_t>(g_Seen.d);
}

IObject* NativeMakeBody(void* block) {
  const double size = utilon::Load<double>(block);
  return CountedObject::Make({{0, 0, 0}, {size, size, size}}).Detach();
}

int32_t NativeThrows(void*) { throw 42; }

int32_t NativeAddTwo(void* block) {
  const char* b = static_cast<const char*>(block);
  return utilon::Load<int32_t>(b) + static_cast<int32_t>(utilon::Load<double>(b + 4));
}

TEST_F(CallTest, NativeCallsReceiveOneArgumentBlock) {
  ObjRef text = CountedObject::Make();
  auto* params = new CIntParamExeNode(
      Int(20), new CDoubleParamExeNode(Int(3), new CStringParamExeNode(new CConstExeNode_String(text),
                                                                       new CBoolParamExeNode(Bool(true),
                                                                                             new CVector3dParamExeNode(
                                                                                                 new CConstExeNode_Vector3d({1, 2, 3}),
                                                                                                 new CInt64ParamExeNode(Int64(-5), nullptr))))));
  std::unique_ptr<CExeNode> call(new CRegFuncCallExeNode_Int(reinterpret_cast<void*>(&NativeMix), params, false));
  EXPECT_EQ(call->GetInt(&info), 43);
  EXPECT_EQ(g_Seen.a, 20);
  EXPECT_DOUBLE_EQ(g_Seen.d, 3.0);
  EXPECT_EQ(g_Seen.refs, 3);  // the test, the constant and the block
  EXPECT_TRUE(g_Seen.flag);
  EXPECT_DOUBLE_EQ(g_Seen.v.z, 3.0);
  EXPECT_EQ(g_Seen.l, -5);
  EXPECT_EQ(static_cast<CountedObject*>(text.Get())->Refs(), 2);  // FreeData dropped the block's
  EXPECT_EQ(info.GetCallDepth(), 0);
}

TEST_F(CallTest, NativeResultsAndFoldingWithoutFrame) {
  std::unique_ptr<CExeNode> make(new CRegFuncCallExeNode_Body(reinterpret_cast<void*>(&NativeMakeBody),
                                                              new CDoubleParamExeNode(Dbl(2), nullptr), true));
  {
    ObjRef body = make->GetBody(&info);
    ASSERT_TRUE(body);
    EXPECT_EQ(static_cast<CountedObject*>(body.Get())->Refs(), 1);
    EXPECT_EQ(CountedObject::Alive(), 1);
  }
  EXPECT_EQ(CountedObject::Alive(), 0);
  // A dynamic native is never cached; a plain one folds with a run of its own.
  make->SetCalcData(nullptr);
  EXPECT_TRUE(make->GetNull());
  std::unique_ptr<CExeNode> add(new CRegFuncCallExeNode_Int(
      reinterpret_cast<void*>(&NativeAddTwo), new CIntParamExeNode(Int(1), new CDoubleParamExeNode(Dbl(2), nullptr)), false));
  add->SetCalcData(nullptr);
  EXPECT_FALSE(add->GetNull());
  EXPECT_EQ(add->GetInt(nullptr), 3);
}

TEST_F(CallTest, NativeThrowStillFreesTheBlock) {
  ObjRef text = CountedObject::Make();
  std::unique_ptr<CExeNode> call(new CRegFuncCallExeNode_Int(
      reinterpret_cast<void*>(&NativeThrows), new CStringParamExeNode(new CConstExeNode_String(text), nullptr), false));
  EXPECT_THROW(call->GetInt(&info), int);
  EXPECT_EQ(static_cast<CountedObject*>(text.Get())->Refs(), 2);
  EXPECT_EQ(info.GetCallDepth(), 0);
}

// --- Handle slots on every way out --------------------------------------------

// int use(string p): p at -16, a local string at 0. The global int at 0
// selects the way out: 1 an early return that skips the free nodes, 2 a
// native that throws, 3 endless recursion, else the normal end.
CSentencesExeNode* MakeHandleUser() {
  auto* body = new CSentencesExeNode(12);
  auto mode = [](int32_t m) { return new CEqualExeNode_Int(ReadInt(0, true), Int(m)); };
  body->AddChild(new CStackPushExeNode(8));                                                     // 0
  body->AddChild(new CInitVORNObjPtrExeNode(0));                                                // 1
  body->AddChild(new CSetPointerValueExeNode_String(Var(0), ReadString(-16)));                  // 2
  body->AddChild(new CFalseJmpExeNode(1, mode(1)));                                             // 3
  body->AddChild(new CReturnExeNode(7, new CSetReturnExeNode_Int(Int(1))));                     // 4 -> 12
  body->AddChild(new CFalseJmpExeNode(1, mode(2)));                                             // 5
  body->AddChild(new CRegFuncCallExeNode_Int(reinterpret_cast<void*>(&NativeThrows), nullptr, false));  // 6
  body->AddChild(new CFalseJmpExeNode(1, mode(3)));                                             // 7
  body->AddChild(new CDefaultFuncCallExeNode_Int(body, new CStringParamExeNode(ReadString(0), nullptr)));  // 8
  body->AddChild(new CSetReturnExeNode_Int(Int(3)));                                            // 9
  body->AddChild(new CFreeVORNObjPtrExeNode(0));                                                // 10
  body->AddChild(new CFreeVORNObjPtrExeNode(-16));                                              // 11
  return body;
}

TEST_F(CallTest, HandleSlotsAreReleasedOnEveryWayOut) {
  CSentencesExeNode* use = Body(MakeHandleUser());
  ObjRef text = CountedObject::Make();
  auto* obj = static_cast<CountedObject*>(text.Get());
  std::unique_ptr<CExeNode> call(
      new CDefaultFuncCallExeNode_Int(use, new CStringParamExeNode(new CConstExeNode_String(text), nullptr)));
  const int baseline = obj->Refs();
  struct Case {
    int32_t mode;
    int result;
    bool throwsInt, throwsDepth;
  } cases[] = {{0, 3, false, false}, {1, 1, false, false}, {2, 0, true, false}, {3, 0, false, true}};
  for (const Case& c : cases) {
    utilon::Store<int32_t>(info.GetData(), c.mode);
    for (int round = 0; round < 3; ++round) {
      if (c.throwsInt) {
        EXPECT_THROW(call->GetInt(&info), int);
      } else if (c.throwsDepth) {
        try {
          call->GetInt(&info);
          ADD_FAILURE() << "no depth error";
        } catch (const char* text) {
          EXPECT_STREQ(text, kExeCallDepthError);
        }
      } else {
        EXPECT_EQ(call->GetInt(&info), c.result);
      }
      EXPECT_EQ(obj->Refs(), baseline) << "mode " << c.mode;
      EXPECT_EQ(info.GetCallDepth(), 0);
      EXPECT_EQ(info.ObjSlotCount(), 0u);
    }
  }
}

// int sum(int n) { big local array; t = n; if (n == 0) return 0; return sum(n - 1) + t; }
// Frames larger than a stack chunk keep their contents across calls.
TEST_F(CallTest, LargeFramesSpreadOverStackChunks) {
  constexpr int32_t kBig = 40000;
  auto* sum = Body(new CSentencesExeNode(5));
  sum->AddChild(new CStackPushExeNode(kBig));
  sum->AddChild(new CSetPointerValueExeNode_Int(Var(kBig - 4), ReadInt(-12)));
  sum->AddChild(new CFalseJmpExeNode(1, new CEqualExeNode_Int(ReadInt(-12), Int(0))));
  sum->AddChild(new CReturnExeNode(1, new CSetReturnExeNode_Int(Int(0))));
  sum->AddChild(new CReturnExeNode(
      0, new CSetReturnExeNode_Int(new CAddExeNode_Int(
             new CDefaultFuncCallExeNode_Int(sum, new CIntParamExeNode(new CSubExeNode_Int(ReadInt(-12), Int(1)), nullptr)),
             ReadInt(kBig - 4)))));
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int(sum, new CIntParamExeNode(Int(30), nullptr)));
  EXPECT_EQ(call->GetInt(&info), 465);
  EXPECT_EQ(call->GetInt(&info), 465);
}

TEST_F(CallTest, ReturnRegisterConvertsNumericKinds) {
  // A body returning int read by a double call, and a double read by an int call.
  CSentencesExeNode* seven = Body(List(new CReturnExeNode(0, new CSetReturnExeNode_Int(Dbl(7.8)))));
  std::unique_ptr<CExeNode> asDouble(new CDefaultFuncCallExeNode_Double(seven, nullptr));
  EXPECT_DOUBLE_EQ(asDouble->GetDouble(&info), 7.0);
  CSentencesExeNode* half = Body(List(new CSetReturnExeNode_Double(Dbl(2.5))));
  std::unique_ptr<CExeNode> asInt(new CDefaultFuncCallExeNode_Int(half, nullptr));
  EXPECT_EQ(asInt->GetInt(&info), 2);
  // A body that returns nothing yields the empty value, not a stale one.
  CSentencesExeNode* nothing = Body(List());
  std::unique_ptr<CExeNode> empty(new CDefaultFuncCallExeNode_Int(nothing, nullptr));
  EXPECT_EQ(empty->GetInt(&info), 0);
  // A call whose target is not a body list (a pending call) yields the empty value.
  std::unique_ptr<CExeNode> pending(new CDefaultFuncCallExeNode_Int(empty.get(), nullptr));
  EXPECT_EQ(pending->GetInt(&info), 0);
}

}  // namespace
