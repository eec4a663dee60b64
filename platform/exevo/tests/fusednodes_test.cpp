// Fused nodes against the nodes they replace: every shape is built twice,
// once left as built and once fused, and both are run over the same slot
// values (overflow, division by zero and by -1, NaN, saturation included).
#include "platform/exevo/fusednodes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Slots of these tests: ints a at 0 and b at 4, int64s c at 8 and d at 16,
// doubles e at 24 and f at 32, results from 40 on. a, c and e are read as
// frame slots (the global area outside a function), the others as globals.
constexpr int32_t kA = 0, kB = 4, kC = 8, kD = 16, kE = 24, kF = 32, kR = 40, kR2 = 48, kR3 = 56;
// The last result slot starts at 56 and is 8 bytes wide, so 64 is the first byte past it. A
// further slot needs a larger area, because Load clears and Area compares just these bytes.
constexpr int32_t kArea = 64;

struct Row {
  int32_t a, b;
  int64_t c, d;
  double e, f;
};

// The zeros of the second row make each slot divisor 0. The third pairs INT_MIN and LLONG_MIN with
// -1, whose quotients do not fit. The fourth overflows on addition, as INT_MAX + 5 wraps to
// -2147483644. The fifth and sixth put NaN into e and f, and -1e20, 1e20 and 3e9 lie outside the
// int range.
const Row kRows[] = {
    {7, 3, 100, 7, 2.5, -0.5},
    {0, 0, 0, 0, 0.0, 0.0},
    {INT_MIN, -1, LLONG_MIN, -1, -1e20, 3.0},
    {INT_MAX, 1, LLONG_MAX, 2, 1e20, 0.0},
    {-3, 7, -9, int64_t{1} << 40, std::nan(""), 1.0},
    {5, -1, 1 << 30, -3, -2.7, std::nan("")},
    {-1, INT_MIN, 3, LLONG_MIN, 3e9, -1e-300},
};

CExeNode* A() { return ReadInt(kA); }
CExeNode* B() { return ReadInt(kB, true); }
CExeNode* C() { return ReadInt64(kC); }
CExeNode* D() { return ReadInt64(kD, true); }
CExeNode* E() { return ReadDouble(kE); }
CExeNode* F() { return ReadDouble(kF, true); }

using Builder = std::function<CExeNode*()>;

class FusedTest : public ::testing::Test {
 protected:
  // BeginRun has to come before the first GetData. Tests that read a slot they did not fill, such
  // as a in StoresYieldTheirAddressAndSkipWithoutFrame, count on the area starting as zeros.
  void SetUp() override { info.BeginRun(kArea); }
  void Load(const Row& r) {
    std::memset(info.GetData(), 0, kArea);
    utilon::Store(info.GetData() + kA, r.a);
    utilon::Store(info.GetData() + kB, r.b);
    utilon::Store(info.GetData() + kC, r.c);
    utilon::Store(info.GetData() + kD, r.d);
    utilon::Store(info.GetData() + kE, r.e);
    utilon::Store(info.GetData() + kF, r.f);
  }
  std::vector<char> Area() const { return {info.GetData(), info.GetData() + kArea}; }

  CExeNodeRuntimeInfo info;
};

bool SameDouble(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

// Every getter of the fused node gives what the original gives.
void ExpectSameValues(CExeNode* plain, CExeNode* fused, CExeNodeRuntimeInfo* info, const char* what) {
  // The shapes passed in only read slots, so evaluating both nodes once per getter leaves the area
  // as it was. A shape with an increment would give the second node a different start value.
  EXPECT_EQ(plain->GetBool(info), fused->GetBool(info)) << what;
  EXPECT_EQ(plain->GetInt(info), fused->GetInt(info)) << what;
  EXPECT_EQ(plain->GetInt64(info), fused->GetInt64(info)) << what;
  EXPECT_TRUE(SameDouble(plain->GetDouble(info), fused->GetDouble(info))) << what;
}

struct ValueShape {
  const char* name;
  Builder build;
};

// The suffix of the outer class decides the type of the calculation, whatever the slots hold: the
// third shape reads the int64 c as int, so the first row gives 100 * 3 = 300. An entry has to be a
// shape FuseNode can fuse, because ValuesMatchTheOriginalNodes asserts the FusedValue tag.
const ValueShape kValueShapes[] = {
    {"int slot + const", [] { return new CAddExeNode_Int(A(), Int(5)); }},
    {"int slot - slot", [] { return new CSubExeNode_Int(A(), B()); }},
    {"int: int64 slot * const", [] { return new CMulExeNode_Int(C(), Int(3)); }},
    {"int slot / slot", [] { return new CDivExeNode_Int(A(), B()); }},
    {"int slot % slot", [] { return new CModExeNode_Int(A(), B()); }},
    {"int const / slot", [] { return new CDivExeNode_Int(Int(INT_MIN), B()); }},
    {"int: double slot + int64 const", [] { return new CAddExeNode_Int(E(), Int64(1)); }},
    {"int64 slot + (int slot * 2)", [] { return new CAddExeNode_Int64(C(), new CMulExeNode_Int64(A(), Int64(2))); }},
    {"int64 slot / slot", [] { return new CDivExeNode_Int64(C(), D()); }},
    {"int64 slot % int slot", [] { return new CModExeNode_Int64(C(), B()); }},
    {"int64 const - double slot", [] { return new CSubExeNode_Int64(Int64(5), E()); }},
    {"int64 slot * slot", [] { return new CMulExeNode_Int64(C(), D()); }},
    {"int64 int slot - int slot", [] { return new CSubExeNode_Int64(A(), B()); }},
    {"double slot + int slot", [] { return new CAddExeNode_Double(E(), A()); }},
    {"double slot / slot", [] { return new CDivExeNode_Double(E(), F()); }},
    {"double (int a + b) * 0.5", [] { return new CMulExeNode_Double(new CAddExeNode_Int(A(), B()), Dbl(0.5)); }},
    {"double int64 slot - const", [] { return new CSubExeNode_Double(C(), Dbl(0.25)); }},
    {"int 1 - (int64 c + d)", [] { return new CSubExeNode_Int(Int(1), new CAddExeNode_Int64(C(), D())); }},
    {"loop body (c + a * 2) + 1",
     [] {
       return new CAddExeNode_Int64(new CAddExeNode_Int64(C(), new CMulExeNode_Int64(A(), Int64(2))), Int64(1));
     }},
    {"nested double ((e - f) * (a / b)) / c",
     [] {
       // The inner division is an int node under double ones, so it has to truncate before its
       // value is widened: the first row gives (2.5 - -0.5) * (7 / 3) / 100 = 3 * 2 / 100 = 0.06.
       return new CDivExeNode_Double(
           new CMulExeNode_Double(new CSubExeNode_Double(E(), F()), new CDivExeNode_Int(A(), B())), C());
     }},
};

TEST_F(FusedTest, ValuesMatchTheOriginalNodes) {
  for (const ValueShape& shape : kValueShapes) {
    std::unique_ptr<CExeNode> plain(shape.build());
    std::unique_ptr<CExeNode> fused(exevo::FuseNode(shape.build()));
    // FuseNode hands back its argument when it cannot fuse it, and such a tree would match the
    // plain one without testing anything. Asserting the tag first rules that out.
    ASSERT_EQ(fused->GetClassTag(), ExeNodeClass::FusedValue) << shape.name;
    CExeNodeCloneInfo cloneInfo;
    std::unique_ptr<CExeNode> copy(fused->Clone(cloneInfo));
    ASSERT_EQ(copy->GetClassTag(), ExeNodeClass::FusedValue) << shape.name;
    for (const Row& row : kRows) {
      Load(row);
      ExpectSameValues(plain.get(), fused.get(), &info, shape.name);
      ExpectSameValues(plain.get(), copy.get(), &info, shape.name);
      EXPECT_EQ(plain->CompareZero(&info), fused->CompareZero(&info)) << shape.name;
    }
  }
}

TEST_F(FusedTest, WithoutAFrameSlotsReadAsZero) {
  for (const ValueShape& shape : kValueShapes) {
    std::unique_ptr<CExeNode> plain(shape.build());
    std::unique_ptr<CExeNode> fused(exevo::FuseNode(shape.build()));
    ExpectSameValues(plain.get(), fused.get(), nullptr, shape.name);
  }
}

struct CmpShape {
  const char* name;
  // Builds the comparison of the given kind (EXE_CMP_*).
  std::function<CExeNode*(int32_t kind)> build;
};

// Builds the comparison class of the kind over two operands.
#define CMP_OF(Type, kind, l, r)                                                           \
  [&]() -> CExeNode* {                                                                     \
    switch (kind) {                                                                        \
      case EXE_CMP_EQUAL: return new CEqualExeNode_##Type(l, r);                           \
      case EXE_CMP_NOT_EQUAL: return new CNotEqualExeNode_##Type(l, r);                    \
      case EXE_CMP_GREATER: return new CGreateThanExeNode_##Type(l, r);                    \
      case EXE_CMP_GREATER_EQUAL: return new CGreateEqualExeNode_##Type(l, r);             \
      case EXE_CMP_LESS: return new CLessThanExeNode_##Type(l, r);                         \
      default: return new CLessEqualExeNode_##Type(l, r);                                  \
    }                                                                                      \
  }()

// The operands are macro arguments and appear in each case of the switch, but only the chosen case
// evaluates them, so one call creates one pair of operand trees.
const CmpShape kCmpShapes[] = {
    {"int slot ? slot", [](int32_t k) { return CMP_OF(Int, k, A(), B()); }},
    {"int slot ? const", [](int32_t k) { return CMP_OF(Int, k, A(), Int(3)); }},
    {"int (a - b) ? 0", [](int32_t k) { return CMP_OF(Int, k, new CSubExeNode_Int(A(), B()), Int(0)); }},
    {"int64: int slot ? int64 const", [](int32_t k) { return CMP_OF(Int64, k, A(), Int64(7)); }},
    {"int64 slot ? slot", [](int32_t k) { return CMP_OF(Int64, k, C(), D()); }},
    {"int64 const ? int slot", [](int32_t k) { return CMP_OF(Int64, k, Int64(-3), B()); }},
    {"double slot ? slot (NaN)", [](int32_t k) { return CMP_OF(Double, k, E(), F()); }},
    {"double slot ? int slot", [](int32_t k) { return CMP_OF(Double, k, E(), A()); }},
    {"double int64 slot ? const", [](int32_t k) { return CMP_OF(Double, k, C(), Dbl(100.0)); }},
};

TEST_F(FusedTest, ConditionalJumpsMatchTheirComparison) {
  for (const CmpShape& shape : kCmpShapes) {
    for (int32_t kind = EXE_CMP_EQUAL; kind <= EXE_CMP_LESS_EQUAL; ++kind) {
      // Both senses are needed because of NaN. With e NaN and f 1.0, e < f and e >= f are both
      // false, so a false jump on e < f jumps while a true jump on e >= f does not. Turning one
      // into the other by reversing the comparison would be wrong.
      for (const bool whenTrue : {false, true}) {
        auto build = [&]() -> CExeNode* {
          if (whenTrue) return new CTrueJmpExeNode(4, shape.build(kind));
          return new CFalseJmpExeNode(4, shape.build(kind));
        };
        std::unique_ptr<CExeNode> plain(build());
        std::unique_ptr<CExeNode> fused(exevo::FuseNode(build()));
        ASSERT_EQ(fused->GetClassTag(), ExeNodeClass::FusedJmp) << shape.name;
        EXPECT_EQ(static_cast<CFusedJmpExeNode*>(fused.get())->GetOffset(), 4);
        for (const Row& row : kRows) {
          Load(row);
          plain->Execute(&info);
          const bool plainJumps = info.HasJump();
          // The jump stays pending in info until it is taken, so it is taken here before the fused
          // node runs; otherwise a fused node that does not jump would seem to.
          const int32_t plainOffset = plainJumps ? info.TakeJump() : 0;
          fused->Execute(&info);
          const bool fusedJumps = info.HasJump();
          const int32_t fusedOffset = fusedJumps ? info.TakeJump() : 0;
          EXPECT_EQ(plainJumps, fusedJumps) << shape.name << " kind " << kind << " whenTrue " << whenTrue;
          EXPECT_EQ(plainOffset, fusedOffset);
        }
      }
    }
  }
}

// A statement list with every fused statement kind, run plain and fused: the
// whole memory must end up the same.
CSentencesExeNode* Program() {
  // r = 0; r2 = 0; r3 = 1.5
  // while (r2 < 40) { r = r + a * b - 1; r2++; if (r2 % 3 == 0) r3 = r3 * e + c; a += 2; ++b; d = d / b; c--; }
  auto* list = new CSentencesExeNode(16);
  // A jump counts from the place after itself: place 3 with offset 10 lands on 3 + 1 + 10 = 14,
  // the end of the list, and place 13 with -11 lands on 3. Adding or removing a statement between
  // a jump and its target therefore means changing the offset.
  list->AddChild(new CSetPointerValueExeNode_Int64(Var(kR), Int64(0)));                 // 0
  list->AddChild(new CSetPointerValueExeNode_Int(Var(kR2, true), Int64(0)));            // 1
  list->AddChild(new CSetPointerValueExeNode_Double(Var(kR3), Dbl(1.5)));               // 2
  list->AddChild(new CFalseJmpExeNode(10, new CLessThanExeNode_Int(ReadInt(kR2, true), Int(40))));  // 3 -> 14
  list->AddChild(new CSetPointerValueExeNode_Int64(
      Var(kR), new CSubExeNode_Int64(new CAddExeNode_Int64(ReadInt64(kR), new CMulExeNode_Int64(A(), B())),
                                     Int64(1))));                                      // 4
  // Stepping r2 before the test below makes the remainder see 1 to 40, so the guarded statement
  // runs for 3, 6 and so on up to 39, 13 times.
  list->AddChild(new CPostIncPointerValueExeNode_Int(Var(kR2, true), 1));               // 5
  list->AddChild(new CFalseJmpExeNode(
      1, new CEqualExeNode_Int(new CModExeNode_Int(ReadInt(kR2, true), Int(3)), Int(0))));  // 6 -> 8
  list->AddChild(new CSetPointerValueExeNode_Double(
      Var(kR3), new CAddExeNode_Double(new CMulExeNode_Double(ReadDouble(kR3), E()), C())));  // 7
  list->AddChild(new CSetPointerValueExeNode_Int(Var(kA), new CAddExeNode_Int(A(), Int(2))));  // 8
  // b has to step before it is used as divisor. With b starting at -1 it becomes 0, and the
  // division below must store 0 in both runs.
  list->AddChild(new CPreIncPointerValueExeNode_Int(Var(kB, true), 1));                 // 9
  list->AddChild(new CSetPointerValueExeNode_Int64(Var(kD, true), new CDivExeNode_Int64(D(), B())));  // 10
  list->AddChild(new CPostIncPointerValueExeNode_Int64(Var(kC), -1));                   // 11
  list->AddChild(new CSetPointerValueExeNode_Double(Var(kF, true), A()));               // 12
  list->AddChild(new CJmpExeNode(-11));                                                 // 13 -> 3
  return list;
}

TEST_F(FusedTest, StatementListsRunAlike) {
  std::unique_ptr<CSentencesExeNode> plain(Program());
  std::unique_ptr<CSentencesExeNode> fused(Program());
  EXPECT_EQ(exevo::FuseTree(fused.get()), 14);  // every place, the loop's back jump too
  EXPECT_EQ(exevo::FuseTree(fused.get()), 0);   // fused places are left alone
  CExeNodeCloneInfo cloneInfo;
  std::unique_ptr<CExeNode> copy(fused->Clone(cloneInfo));
  for (const Row& row : kRows) {
    Load(row);
    plain->Execute(&info);
    const std::vector<char> expected = Area();
    Load(row);
    fused->Execute(&info);
    // Comparing bytes is stricter than SameDouble: the sign of a zero and the bits of a NaN have
    // to match as well.
    EXPECT_EQ(Area(), expected) << "a " << row.a;
    Load(row);
    copy->Execute(&info);
    EXPECT_EQ(Area(), expected) << "clone, a " << row.a;
  }
}

TEST_F(FusedTest, StepsWrapAndYieldTheirValue) {
  // The first case yields INT_MAX and leaves INT_MIN, the second yields and leaves INT_MAX, the
  // third yields and leaves 3 + 5 = 8. Postfix gives the old value, prefix the new one.
  struct Case {
    CExeNode* (*build)();
    int32_t start;
  } cases[] = {
      {[]() -> CExeNode* { return new CPostIncPointerValueExeNode_Int(Var(kA), 1); }, INT_MAX},
      {[]() -> CExeNode* { return new CPreIncPointerValueExeNode_Int(Var(kA), -1); }, INT_MIN},
      {[]() -> CExeNode* { return new CPreIncPointerValueExeNode_Int(Var(kA), 5); }, 3},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CExeNode> plain(c.build());
    std::unique_ptr<CExeNode> fused(exevo::FuseNode(c.build()));
    ASSERT_EQ(fused->GetClassTag(), ExeNodeClass::FusedStatement);
    utilon::Store(info.GetData() + kA, c.start);
    // One getter call each, because reading the value also performs the step. The slot is put back
    // to its start before the fused node has its turn.
    const int64_t expected = plain->GetInt64(&info);
    const int32_t after = utilon::Load<int32_t>(info.GetData() + kA);
    utilon::Store(info.GetData() + kA, c.start);
    EXPECT_EQ(fused->GetInt64(&info), expected);
    EXPECT_EQ(utilon::Load<int32_t>(info.GetData() + kA), after);
  }
  std::unique_ptr<CExeNode> big(exevo::FuseNode(new CPostIncPointerValueExeNode_Int64(Var(kC), 1)));
  utilon::Store(info.GetData() + kC, LLONG_MAX);
  EXPECT_EQ(big->GetInt64(&info), LLONG_MAX);
  EXPECT_EQ(utilon::Load<int64_t>(info.GetData() + kC), LLONG_MIN);
}

TEST_F(FusedTest, StoresYieldTheirAddressAndSkipWithoutFrame) {
  std::unique_ptr<CExeNode> fused(
      exevo::FuseNode(new CSetPointerValueExeNode_Int(Var(kR), new CPostIncPointerValueExeNode_Int(Var(kA), 1))));
  ASSERT_EQ(fused->GetClassTag(), ExeNodeClass::FusedStatement);
  // Asking for the pointer performs the store, once: the postfix operand yields 0 and leaves a at
  // 1, whereas a second evaluation would leave a at 2.
  EXPECT_EQ(fused->GetPointer(&info), info.GetData() + kR);
  EXPECT_EQ(utilon::Load<int32_t>(info.GetData() + kR), 0);
  EXPECT_EQ(utilon::Load<int32_t>(info.GetData() + kA), 1);
  EXPECT_EQ(fused->GetPointer(nullptr), nullptr);
}

TEST_F(FusedTest, ConstantsSetAfterFusingAreSeen) {
  auto* k = new CConstExeNode_Int64(2);
  std::unique_ptr<CExeNode> fused(exevo::FuseNode(new CAddExeNode_Int64(C(), k)));
  utilon::Store(info.GetData() + kC, int64_t{40});
  EXPECT_EQ(fused->GetInt64(&info), 42);
  k->SetInt64(-40);  // the source stays alive under the fused node
  // 40 + -40 = 0 shows that the changed constant is used; a value copied while fusing would still
  // give 42.
  EXPECT_EQ(fused->GetInt64(&info), 0);
}

TEST_F(FusedTest, CachedAndUnknownShapesStayAsBuilt) {
  CExeNode* cached = new CAddExeNode_Int(Int(1), Int(2));
  cached->SetCalcData(nullptr);
  std::unique_ptr<CExeNode> a(exevo::FuseNode(cached));
  EXPECT_EQ(a.get(), cached);
  CExeNode* other = new CMathOrExeNode_Int(A(), B());
  std::unique_ptr<CExeNode> b(exevo::FuseNode(other));
  EXPECT_EQ(b.get(), other);
  CExeNode* computedAddress =
      new CSetPointerValueExeNode_Int(new CVarOffsetExeNode(new CAddExeNode_Int(Int(0), Int(4)), true), Int(1));
  std::unique_ptr<CExeNode> c(exevo::FuseNode(computedAddress));
  EXPECT_EQ(c.get(), computedAddress);
  // A cached operand is not read as a slot: the fused node keeps it as a node.
  CExeNode* slot = A();
  utilon::Store(info.GetData() + kA, 9);
  // Caches 9 in the operand. The later 100 in the slot must not show: the sum is 9 + 1 = 10, not
  // 101.
  slot->SetCalcData(&info);
  std::unique_ptr<CExeNode> d(exevo::FuseNode(new CAddExeNode_Int(slot, Int(1))));
  utilon::Store(info.GetData() + kA, 100);
  EXPECT_EQ(d->GetInt(&info), 10);
}

TEST_F(FusedTest, SourcesAreKeptAndCloned) {
  auto* add = new CAddExeNode_Int(A(), Int(1));
  std::unique_ptr<CExeNode> fused(exevo::FuseNode(add));
  EXPECT_EQ(exevo::FusedSource(fused.get()), add);
  auto* jump = new CFalseJmpExeNode(2, new CLessThanExeNode_Int(A(), Int(1)));
  std::unique_ptr<CExeNode> fusedJump(exevo::FuseNode(jump));
  EXPECT_EQ(exevo::FusedSource(fusedJump.get()), jump);
  CExeNodeCloneInfo cloneInfo;
  std::unique_ptr<CExeNode> copy(fusedJump->Clone(cloneInfo));
  EXPECT_EQ(copy->GetClassTag(), ExeNodeClass::FusedJmp);
  // The copy needs a source of its own, or both fused nodes would own and delete the same tree.
  EXPECT_NE(exevo::FusedSource(copy.get()), jump);
  EXPECT_EQ(exevo::FusedSource(add), add);
}

// The benchmark's function, called as a script function with frame slots.
CSentencesExeNode* LoopBody(int64_t n) {
  auto* body = new CSentencesExeNode(8);
  // Reserves the 12 bytes the slots below use, the int64 sum at 0 and the int counter at 8, and so
  // has to come first.
  body->AddChild(new CStackPushExeNode(12));
  body->AddChild(new CSetPointerValueExeNode_Int64(Var(0), Int64(0)));
  body->AddChild(new CSetPointerValueExeNode_Int(Var(8), Int64(0)));
  body->AddChild(new CFalseJmpExeNode(3, new CLessThanExeNode_Int64(ReadInt(8), Int64(n))));
  // Adds twice the counter plus 1, the next odd number, so after n passes the sum is n * n; for n
  // = 3 it is 1 + 3 + 5 = 9.
  body->AddChild(new CSetPointerValueExeNode_Int64(
      Var(0), new CAddExeNode_Int64(new CAddExeNode_Int64(ReadInt64(0), new CMulExeNode_Int64(ReadInt(8), Int64(2))),
                                    Int64(1))));
  body->AddChild(new CPostIncPointerValueExeNode_Int(Var(8), 1));
  body->AddChild(new CJmpExeNode(-4));
  body->AddChild(new CReturnExeNode(0, new CSetReturnExeNode_Int64(ReadInt64(0))));
  return body;
}

TEST_F(FusedTest, FusedFunctionBodyGivesTheSameSum) {
  std::unique_ptr<CSentencesExeNode> body(LoopBody(1000));
  EXPECT_EQ(exevo::FuseTree(body.get()), 6);  // the back jump tests the loop's condition itself
  // The call only points to the body, which has to outlive it; body is declared first and so
  // destroyed last.
  std::unique_ptr<CExeNode> call(new CDefaultFuncCallExeNode_Int64(body.get(), nullptr));
  EXPECT_EQ(call->GetInt64(&info), 1000 * 1000);
  // A copy keeps the back jump to the loop's head, and runs alike.
  CExeNodeCloneInfo cloneInfo;
  std::unique_ptr<CExeNode> copy(body->Clone(cloneInfo));
  // Place 6 is the back jump. The cast checks that it can still be used as a CJmpExeNode after
  // fusing and cloning, which gives access to its offset.
  auto* back = dynamic_cast<CJmpExeNode*>(static_cast<CSentencesExeNode*>(copy.get())->GetChild(6));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetOffset(), -4);
  std::unique_ptr<CExeNode> call3(new CDefaultFuncCallExeNode_Int64(copy.get(), nullptr));
  EXPECT_EQ(call3->GetInt64(&info), 1000 * 1000);
  auto* program = new CProgramExeNode(2, 0);
  program->AddChild(LoopBody(77));
  std::unique_ptr<CExeNode> owner(program);
  // FuseTree goes down into the functions of a program: the 6 places are those of the one body
  // added above.
  EXPECT_EQ(exevo::FuseTree(program), 6);
  std::unique_ptr<CExeNode> call2(new CDefaultFuncCallExeNode_Int64(program->GetStartFunc(), nullptr));
  EXPECT_EQ(call2->GetInt64(&info), 77 * 77);
}

}  // namespace
