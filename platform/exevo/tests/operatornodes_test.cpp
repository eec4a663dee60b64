// Operators over hand-built operands: conversions, every comparison kind,
// short-circuit logic, the division faults and folding without a frame.
#include "platform/exevo/operatornodes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <string>

#include "platform/exevo/tests/treebuild.h"

using namespace exevo_test;

namespace {

// Slots are used as globals of the area begun in SetUp. Offset 0 doubles as the evaluation
// counter, so tests that count store 0 there first.
class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override { info.BeginRun(64); }
  // A global int slot at offset 0 counts how often an operand was evaluated.
  CExeNode* CountingTrue() {
    // The postfix step yields the old count, which starts at 0 and so is not -1: the operand is
    // true and adds one to the slot each time it is evaluated.
    return new CNotEqualExeNode_Int(new CPostIncPointerValueExeNode_Int(Var(0, true), 1), Int(-1));
  }
  int32_t Counter() { return utilon::Load<int32_t>(info.GetData()); }

  CExeNodeRuntimeInfo info;
};

TEST_F(OperatorTest, ArithmeticConvertsOperandsToTheNodeType) {
  // The node's type decides how each operand is read.
  std::unique_ptr<CExeNode> a(new CAddExeNode_Int64(Int(2), Dbl(2.9)));  // 2.9 read as int64 is 2
  EXPECT_EQ(a->GetInt64(&info), 4);
  // The sum is formed in the node's type and converted afterwards, so asking for a double gives
  // 4.0 and not 4.9.
  EXPECT_DOUBLE_EQ(a->GetDouble(&info), 4.0);
  std::unique_ptr<CExeNode> b(new CAddExeNode_Double(Int(1), Bool(true)));
  EXPECT_DOUBLE_EQ(b->GetDouble(&info), 2.0);
  EXPECT_EQ(b->GetInt(&info), 2);
  std::unique_ptr<CExeNode> c(new CMulExeNode_Double(Int64(int64_t{1} << 40), Dbl(0.5)));
  EXPECT_DOUBLE_EQ(c->GetDouble(&info), 549755813888.0);
  std::unique_ptr<CExeNode> d(new CSubExeNode_Int(Int64(int64_t{1} << 32 | 7), Int(2)));  // low 32 bits: 7
  EXPECT_EQ(d->GetInt(&info), 5);
}

TEST_F(OperatorTest, DoubleToIntegerSaturatesAndNaNGivesZero) {
  // 3e9 fits into int64 but not into int, so the two getters differ: INT_MAX and 3000000000. -2.7
  // is cut towards zero to -2.
  struct Case {
    double in;
    int32_t asInt;
    int64_t asInt64;
  } cases[] = {
      {1e20, INT_MAX, LLONG_MAX}, {-1e20, INT_MIN, LLONG_MIN},
      {std::nan(""), 0, 0},       {-2.7, -2, -2},
      {3e9, INT_MAX, 3000000000},
  };
  for (const Case& c : cases) {
    // Adding 0 in a double node keeps the value and leaves the conversion to the node's own
    // getters.
    std::unique_ptr<CExeNode> n(new CAddExeNode_Double(Dbl(c.in), Int(0)));
    EXPECT_EQ(n->GetInt(&info), c.asInt) << c.in;
    EXPECT_EQ(n->GetInt64(&info), c.asInt64) << c.in;
  }
}

TEST_F(OperatorTest, IntegerArithmeticWraps) {
  std::unique_ptr<CExeNode> add(new CAddExeNode_Int(Int(INT_MAX), Int(1)));
  EXPECT_EQ(add->GetInt(&info), INT_MIN);
  std::unique_ptr<CExeNode> mul(new CMulExeNode_Int64(Int64(LLONG_MAX), Int64(2)));
  // LLONG_MAX * 2 is 2^64 - 2, which is -2 in 64 bits.
  EXPECT_EQ(mul->GetInt64(&info), -2);
  std::unique_ptr<CExeNode> neg(new CNegExeNode_Int(Int(INT_MIN)));
  EXPECT_EQ(neg->GetInt(&info), INT_MIN);
  std::unique_ptr<CExeNode> neg64(new CNegExeNode_Int64(Int64(LLONG_MIN)));
  EXPECT_EQ(neg64->GetInt64(&info), LLONG_MIN);
}

// Integer division and remainder never trap; the results are defined.
TEST_F(OperatorTest, DivisionFaultsGiveDefinedResults) {
  // Quotients are cut towards zero and the remainder takes the sign of the dividend: -7 = 2 * -3 +
  // -1. With a divisor of 0 both results are 0, so that sum does not hold for 5 and 0.
  struct Case {
    int64_t a, b, quotient, remainder;
  } cases[] = {
      {7, 2, 3, 1}, {-7, 2, -3, -1}, {7, -2, -3, 1}, {5, 0, 0, 0}, {0, 0, 0, 0}, {-5, 0, 0, 0}, {9, -1, -9, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CExeNode> d(new CDivExeNode_Int(Int(int32_t(c.a)), Int(int32_t(c.b))));
    std::unique_ptr<CExeNode> m(new CModExeNode_Int(Int(int32_t(c.a)), Int(int32_t(c.b))));
    std::unique_ptr<CExeNode> d64(new CDivExeNode_Int64(Int64(c.a), Int64(c.b)));
    std::unique_ptr<CExeNode> m64(new CModExeNode_Int64(Int64(c.a), Int64(c.b)));
    EXPECT_EQ(d->GetInt(&info), c.quotient) << c.a << "/" << c.b;
    EXPECT_EQ(m->GetInt(&info), c.remainder) << c.a << "%" << c.b;
    EXPECT_EQ(d64->GetInt64(&info), c.quotient);
    EXPECT_EQ(m64->GetInt64(&info), c.remainder);
  }
  // The true quotient 2147483648 is one more than INT_MAX and wraps to INT_MIN. The remainder is
  // 0, since the division leaves no rest.
  std::unique_ptr<CExeNode> minDiv(new CDivExeNode_Int(Int(INT_MIN), Int(-1)));
  EXPECT_EQ(minDiv->GetInt(&info), INT_MIN);
  std::unique_ptr<CExeNode> minMod(new CModExeNode_Int(Int(INT_MIN), Int(-1)));
  EXPECT_EQ(minMod->GetInt(&info), 0);
  std::unique_ptr<CExeNode> minDiv64(new CDivExeNode_Int64(Int64(LLONG_MIN), Int64(-1)));
  EXPECT_EQ(minDiv64->GetInt64(&info), LLONG_MIN);
  std::unique_ptr<CExeNode> minMod64(new CModExeNode_Int64(Int64(LLONG_MIN), Int64(-1)));
  EXPECT_EQ(minMod64->GetInt64(&info), 0);
  // A divisor read at run time from a slot holding 0.
  std::unique_ptr<CExeNode> byVar(new CDivExeNode_Int(Int(10), ReadInt(8, true)));
  EXPECT_EQ(byVar->GetInt(&info), 0);
  // Double division keeps its infinity; the rule of 0 for a zero divisor belongs to the integer
  // nodes.
  std::unique_ptr<CExeNode> dbl(new CDivExeNode_Double(Dbl(1), Int(0)));
  EXPECT_TRUE(std::isinf(dbl->GetDouble(&info)));
}

// Every comparison kind on every numeric family, its CmpType, and the mirrored
// node over swapped operands answering the same.
template <class Eq, class Ne, class Gt, class Ge, class Lt, class Le>
void CheckComparisons(CExeNode* (*make)(double), CExeNodeRuntimeInfo* info) {
  const double pairs[][2] = {{1, 2}, {2, 1}, {3, 3}, {-1, 0}};
  for (const auto& p : pairs) {
    const double a = p[0], b = p[1];
    // expected, nodes and mirrorKind share one index, the number CmpType gives: equal, not equal,
    // greater, greater or equal, less, less or equal. The template arguments have to come in this
    // order too.
    const bool expected[6] = {a == b, a != b, a > b, a >= b, a < b, a <= b};
    std::unique_ptr<CExeNode> nodes[6] = {
        std::unique_ptr<CExeNode>(new Eq(make(a), make(b))), std::unique_ptr<CExeNode>(new Ne(make(a), make(b))),
        std::unique_ptr<CExeNode>(new Gt(make(a), make(b))), std::unique_ptr<CExeNode>(new Ge(make(a), make(b))),
        std::unique_ptr<CExeNode>(new Lt(make(a), make(b))), std::unique_ptr<CExeNode>(new Le(make(a), make(b))),
    };
    for (int k = 0; k < 6; ++k) {
      auto* cmp = dynamic_cast<CCmpExeNode*>(nodes[k].get());
      ASSERT_NE(cmp, nullptr);
      EXPECT_EQ(cmp->CmpType(), k);
      EXPECT_EQ(nodes[k]->GetBool(info), expected[k]) << a << " kind " << k << " " << b;
      EXPECT_EQ(nodes[k]->GetInt(info), expected[k] ? 1 : 0);
      // ReverseNode moves the operands into the new node and leaves the old one empty, as the null
      // left child shows. The value checks on nodes[k] therefore have to come before.
      std::unique_ptr<CExeNode> mirrored(cmp->ReverseNode());
      EXPECT_EQ(cmp->GetLeft(), nullptr);
      EXPECT_EQ(mirrored->GetBool(info), expected[k]) << "mirrored kind " << k;
      // Swapping the operands turns less into greater: 1 < 2 becomes 2 > 1, so kinds 2 and 4
      // change places, as do 3 and 5, while 0 and 1 stay.
      const int mirrorKind[6] = {0, 1, 4, 5, 2, 3};
      EXPECT_EQ(dynamic_cast<CCmpExeNode*>(mirrored.get())->CmpType(), mirrorKind[k]);
    }
  }
}

TEST_F(OperatorTest, ComparisonsOfEveryKind) {
  CheckComparisons<CEqualExeNode_Int, CNotEqualExeNode_Int, CGreateThanExeNode_Int, CGreateEqualExeNode_Int,
                   CLessThanExeNode_Int, CLessEqualExeNode_Int>([](double v) { return Int(int32_t(v)); }, &info);
  // The factor moves the values beyond 32 bits. Cut to an int, 10^12 and 2 * 10^12 would be
  // -727379968 and -1454759936, so a comparison in the wrong width would get their order wrong.
  CheckComparisons<CEqualExeNode_Int64, CNotEqualExeNode_Int64, CGreateThanExeNode_Int64, CGreateEqualExeNode_Int64,
                   CLessThanExeNode_Int64, CLessEqualExeNode_Int64>([](double v) { return Int64(int64_t(v) * 1000000000000); },
                                                                   &info);
  // Quarters tell a double comparison from an integer one: 0.25 and 0.5 differ, but both would be
  // 0 as integers.
  CheckComparisons<CEqualExeNode_Double, CNotEqualExeNode_Double, CGreateThanExeNode_Double,
                   CGreateEqualExeNode_Double, CLessThanExeNode_Double, CLessEqualExeNode_Double>(
      [](double v) { return Dbl(v / 4); }, &info);
}

TEST_F(OperatorTest, MixedComparisonsReadThroughTheFamilyType) {
  // A bool compared with 1.5 is a double comparison; true < 1 an int one.
  std::unique_ptr<CExeNode> a(new CEqualExeNode_Double(Bool(true), Dbl(1.5)));
  // As ints both sides would be 1 and equal; as doubles 1.0 and 1.5 differ.
  EXPECT_FALSE(a->GetBool(&info));
  std::unique_ptr<CExeNode> b(new CLessThanExeNode_Int(Bool(true), Int64(1)));
  EXPECT_FALSE(b->GetBool(&info));
  std::unique_ptr<CExeNode> nan(new CEqualExeNode_Double(Dbl(std::nan("")), Dbl(std::nan(""))));
  EXPECT_FALSE(nan->GetBool(&info));
}

TEST_F(OperatorTest, HandlesAndPointersCompareByIdentity) {
  exevo::ObjRef s = CountedObject::Make();
  std::unique_ptr<CExeNode> same(new CEqualExeNode_String(new CConstExeNode_String(s), new CConstExeNode_String(s)));
  EXPECT_TRUE(same->GetBool(&info));
  std::unique_ptr<CExeNode> none(new CEqualExeNode_String(new CConstExeNode_String(s), new CConstExeNode_String()));
  EXPECT_FALSE(none->GetBool(&info));
  // Two empty handles count as equal, so not-equal is false.
  std::unique_ptr<CExeNode> noneNe(new CNotEqualExeNode_Body(new CConstExeNode_Body(), new CConstExeNode_Body()));
  EXPECT_FALSE(noneNe->GetBool(&info));
  std::unique_ptr<CExeNode> ptr(new CEqualExeNode_Pointer(Var(0, true), new CConstExeNode_Pointer(info.GetData())));
  EXPECT_TRUE(ptr->GetBool(&info));
  // The nodes hold references of their own to the object, so they have to go before the count of
  // living objects can reach 0.
  same.reset();
  none.reset();
  s.Reset();
  EXPECT_EQ(CountedObject::Alive(), 0);
}

TEST_F(OperatorTest, LogicShortCircuits) {
  struct Case {
    bool isAnd, left, result;
    int evaluatedRight;
  } cases[] = {{true, false, false, 0}, {true, true, true, 1}, {false, true, true, 0}, {false, false, true, 1}};
  for (const Case& c : cases) {
    utilon::Store<int32_t>(info.GetData(), 0);
    std::unique_ptr<CExeNode> n(c.isAnd ? static_cast<CExeNode*>(new CAndExeNode_Bool(Bool(c.left), CountingTrue()))
                                        : new COrExeNode_Bool(Bool(c.left), CountingTrue()));
    EXPECT_EQ(n->GetBool(&info), c.result);
    EXPECT_EQ(Counter(), c.evaluatedRight);
  }
  // The bitwise forms evaluate both sides.
  utilon::Store<int32_t>(info.GetData(), 0);
  std::unique_ptr<CExeNode> both(new CMathAndExeNode_Bool(Bool(false), CountingTrue()));
  EXPECT_FALSE(both->GetBool(&info));
  EXPECT_EQ(Counter(), 1);
}

TEST_F(OperatorTest, BitwiseNotAndNegation) {
  std::unique_ptr<CExeNode> o(new CMathOrExeNode_Int(Int(0x0F), Int(0x30)));
  EXPECT_EQ(o->GetInt(&info), 0x3F);
  std::unique_ptr<CExeNode> x(new CMathXorExeNode_Int64(Int64(0xFF00), Int64(0x0FF0)));
  EXPECT_EQ(x->GetInt64(&info), 0xF0F0);
  std::unique_ptr<CExeNode> a(new CMathAndExeNode_Int(Int(12), Int(10)));
  EXPECT_EQ(a->GetInt(&info), 8);
  std::unique_ptr<CExeNode> xb(new CMathXorExeNode_Bool(Bool(true), Bool(true)));
  EXPECT_FALSE(xb->GetBool(&info));
  std::unique_ptr<CExeNode> n0(new CMathNotExeNode_Int(Int(0)));
  std::unique_ptr<CExeNode> n5(new CMathNotExeNode_Int64(Int64(5)));
  // This is a logical not, unlike the bitwise nodes above: 0 gives 1 and 5 gives 0, where a
  // bitwise complement would give -1 and -6.
  EXPECT_EQ(n0->GetInt(&info), 1);
  EXPECT_EQ(n5->GetInt64(&info), 0);
  std::unique_ptr<CExeNode> nb(new CNotExeNode_Bool(Bool(false)));
  EXPECT_TRUE(nb->GetBool(&info));
  std::unique_ptr<CExeNode> nd(new CNegExeNode_Double(Dbl(0.0)));
  // Negating 0.0 must give -0.0; computing 0.0 - x would lose the sign.
  EXPECT_TRUE(std::signbit(nd->GetDouble(&info)));
}

TEST_F(OperatorTest, ConstantsFoldWithoutFrame) {
  std::unique_ptr<CExeNode> n(new CMulExeNode_Int(new CAddExeNode_Int(Int(2), Int(3)), new CNegExeNode_Int(Int(4))));
  // GetNull is true as long as no value is cached. SetCalcData works out (2 + 3) * -4 = -20 and
  // keeps it in the node, and SetNull drops it again.
  EXPECT_TRUE(n->GetNull());
  EXPECT_EQ(n->GetInt(nullptr), -20);
  n->SetCalcData(nullptr);
  EXPECT_FALSE(n->GetNull());
  EXPECT_EQ(n->GetInt64(nullptr), -20);
  EXPECT_EQ(n->CompareZero(nullptr), -1);
  n->SetNull();
  EXPECT_TRUE(n->GetNull());
  // A slot read has nothing to read without a frame and is not cached.
  std::unique_ptr<CExeNode> slot(ReadInt(0));
  EXPECT_EQ(slot->GetInt(nullptr), 0);
  slot->SetCalcData(nullptr);
  EXPECT_TRUE(slot->GetNull());
}

TEST_F(OperatorTest, PointerArithmeticAddsBytes) {
  char* base = info.GetData();
  std::unique_ptr<CExeNode> p(new CAddExeNode_Pointer(Var(4, true), Int(12)));
  // The offset counts bytes and is not scaled by an element size: 4 + 12 = 16.
  EXPECT_EQ(p->GetPointer(&info), base + 16);
  std::unique_ptr<CExeNode> q(new CSubExeNode_Pointer(Var(20, true), Int64(8)));
  EXPECT_EQ(q->GetPointer(&info), base + 12);
}

TEST_F(OperatorTest, MergeConcatenatesTexts) {
  auto text = [](const char16_t* s) { return new CConstExeNode_String(exevo::MakeText(s, std::char_traits<char16_t>::length(s))); };
  std::unique_ptr<CExeNode> m(new CMergeExeNode_String(text(u"长度"), text(u"=3")));
  // r has to stay alive while t is used, as the text belongs to the object it holds.
  exevo::ObjRef r = m->GetString(&info);
  ASSERT_TRUE(r);
  size_t n = 0;
  const char16_t* t = r.Get()->GetText(n);
  EXPECT_EQ(std::u16string(t, n), u"长度=3");
  // One text alone still gives a string; the result is an empty handle when both sides are empty.
  std::unique_ptr<CExeNode> half(new CMergeExeNode_String(new CConstExeNode_String(), text(u"x")));
  EXPECT_TRUE(half->GetString(&info));
  std::unique_ptr<CExeNode> none(new CMergeExeNode_String(new CConstExeNode_String(), new CConstExeNode_String()));
  EXPECT_FALSE(none->GetString(&info));
}

TEST_F(OperatorTest, BoxIntersectionWithToleranceAndProjection) {
  using exevo::Box3d;
  auto box = [](Box3d b) { return new CConstExeNode_Box(b); };
  const Box3d a{{0, 0, 0}, {1, 1, 1}};
  // The gap in x is 1.05 - 1 = 0.05: apart with tolerance 0, meeting with 0.1. In z the gap from 1
  // to 5 separates the boxes in 3D, while the projective type ignores z. The empty box does not
  // meet the unit box even with tolerance 10.
  struct Case {
    Box3d b;
    double tolerance;
    int32_t type;
    bool meets;
  } cases[] = {
      {{{0.5, 0.5, 0.5}, {2, 2, 2}}, 0, BOXINT_3D, true},
      {{{1.05, 0, 0}, {2, 1, 1}}, 0, BOXINT_3D, false},
      {{{1.05, 0, 0}, {2, 1, 1}}, 0.1, BOXINT_3D, true},
      {{{0, 0, 5}, {1, 1, 6}}, 0, BOXINT_3D, false},
      {{{0, 0, 5}, {1, 1, 6}}, 0, BOXINT_PROJECTIVE, true},
      {exevo::EmptyBox(), 10, BOXINT_3D, false},
  };
  for (const Case& c : cases) {
    // The parameters form a chain: first box, second box, tolerance, then null as the end.
    std::unique_ptr<CBoxIntExeNode_Bool> n(new CBoxIntExeNode_Bool(
        new CBoxParamExeNode(box(a), new CBoxParamExeNode(box(c.b), new CDoubleParamExeNode(Dbl(c.tolerance), nullptr))),
        c.type));
    EXPECT_EQ(n->GetBool(&info), c.meets);
    EXPECT_EQ(n->GetBoxIntType(), c.type);
  }
  // Points and objects enter with their own boxes.
  exevo::ObjRef body = CountedObject::Make({{0.9, 0.9, 0.9}, {3, 3, 3}});
  // The point is 0.4 away from the object's box on each axis, a straight distance of about 0.69,
  // so a tolerance of 0.5 suffices only because it applies per axis.
  std::unique_ptr<CExeNode> mixed(new CBoxIntExeNode_Bool(
      new CBoxParamExeNode(new CConstExeNode_Vector3d({0.5, 0.5, 0.5}),
                           new CBoxParamExeNode(new CConstExeNode_Body(body), new CDoubleParamExeNode(Dbl(0.5), nullptr))),
      BOXINT_3D));
  EXPECT_TRUE(mixed->GetBool(&info));
  // A 2D point has no height, so the z range 100 to 101 does not separate it from the box, even in
  // the 3D type.
  std::unique_ptr<CExeNode> flat(new CBoxIntExeNode_Bool(
      new CBoxParamExeNode(new CConstExeNode_Vector2d({0.5, 0.5}),
                           new CBoxParamExeNode(box({{0, 0, 100}, {1, 1, 101}}), new CDoubleParamExeNode(Dbl(0), nullptr))),
      BOXINT_3D));
  EXPECT_TRUE(flat->GetBool(&info));
}

}  // namespace
