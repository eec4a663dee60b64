/*
 * Copies operator trees, mirrors comparisons, steps pointers, joins texts, tests boxes for
 * intersection and evaluates tagged operators. An arithmetic or comparison operand that is no leaf
 * arrives at one of the Eval functions, which picks the concrete class by its tag, tries the
 * inline path and otherwise runs the node's Calc method; that method reads its own operands the
 * same way, so evaluation recurses down the tree. Clone walks the same tree, builds the children
 * before their parent and hands the pair of original and copy to the shared clone info.
 * ReverseNode moves the children out, so the old node must not be evaluated afterwards.
 */
#include "platform/exevo/operatornodes.h"

#include <limits>
#include <type_traits>
#include <string>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/runtimeinfo.h"

using exevo::FetchInt64;
using exevo::ObjRef;


namespace exevo {

// Needs n, info and tag in the enclosing function. The static_cast holds only because the
// constructor of Class stores exactly this tag, so two classes must not share one. The result is
// computed in the class's own type and converted by Conv afterwards. Value runs when TryInline
// finds neither a stored value nor two leaf operands.
#define EXEVO_TRY_ARITH(Tag, Class, Conv)                                      \
  if (tag == ExeNodeClass::Tag) {                                              \
    auto* node = static_cast<Class*>(n);                                       \
    Class::ValueType v;                                                        \
    return Conv(node->TryInline(info, v) ? v : node->Value(info));             \
  }

// The commonest classes are tested first.
#define EXEVO_EVAL_ARITH(FnName, T, Conv)                                      \
  T FnName(CExeNode* n, CExeNodeRuntimeInfo* info) {                           \
    const ExeNodeClass tag = n->GetClassTag();                                 \
    EXEVO_TRY_ARITH(AddInt64, CAddExeNode_Int64, Conv)                         \
    EXEVO_TRY_ARITH(MulInt64, CMulExeNode_Int64, Conv)                         \
    EXEVO_TRY_ARITH(SubInt64, CSubExeNode_Int64, Conv)                         \
    EXEVO_TRY_ARITH(AddInt, CAddExeNode_Int, Conv)                             \
    EXEVO_TRY_ARITH(MulInt, CMulExeNode_Int, Conv)                             \
    EXEVO_TRY_ARITH(SubInt, CSubExeNode_Int, Conv)                             \
    EXEVO_TRY_ARITH(AddDouble, CAddExeNode_Double, Conv)                       \
    EXEVO_TRY_ARITH(MulDouble, CMulExeNode_Double, Conv)                       \
    EXEVO_TRY_ARITH(SubDouble, CSubExeNode_Double, Conv)                       \
    return T{};                                                                \
  }

// The node's type, not T, decides where a sum wraps: an AddInt over 2147483647 and 1 read through
// EvalArithAsInt64 wraps to -2147483648 in 32 bits and is widened after that. A tag missing from
// the list yields zero, so a new tagged arithmetic class needs its own line in EXEVO_EVAL_ARITH.
EXEVO_EVAL_ARITH(EvalArithAsInt, int32_t, AsInt)
EXEVO_EVAL_ARITH(EvalArithAsInt64, int64_t, AsInt64)
EXEVO_EVAL_ARITH(EvalArithAsDouble, double, AsDouble)

#define EXEVO_TRY_CMP(Tag, Class)                                              \
  if (tag == ExeNodeClass::Tag) {                                              \
    auto* node = static_cast<Class*>(n);                                       \
    bool v;                                                                    \
    return node->TryInline(info, v) ? v : node->Value(info);                   \
  }
#define EXEVO_TRY_CMP_TYPE(Type)                                               \
  EXEVO_TRY_CMP(Less##Type, CLessThanExeNode_##Type)                           \
  EXEVO_TRY_CMP(Equal##Type, CEqualExeNode_##Type)                             \
  EXEVO_TRY_CMP(NotEqual##Type, CNotEqualExeNode_##Type)                       \
  EXEVO_TRY_CMP(Greater##Type, CGreateThanExeNode_##Type)                      \
  EXEVO_TRY_CMP(GreaterEqual##Type, CGreateEqualExeNode_##Type)                \
  EXEVO_TRY_CMP(LessEqual##Type, CLessEqualExeNode_##Type)

bool EvalCompare(CExeNode* n, CExeNodeRuntimeInfo* info) {
  const ExeNodeClass tag = n->GetClassTag();
  // Six tests for each operand type, int first. A node that matches none of them still gets its
  // answer from GetBool, unlike the arithmetic evaluators, which end in zero.
  EXEVO_TRY_CMP_TYPE(Int)
  EXEVO_TRY_CMP_TYPE(Int64)
  EXEVO_TRY_CMP_TYPE(Double)
  return n->GetBool(info);
}

}  // namespace exevo

// The copy owns fresh copies of both subtrees and shares no child with the original. The two
// CloneExeNode calls are constructor arguments, so C++ leaves open which side is cloned first;
// nothing may depend on that order. The constructor receives only the children, hence the separate
// CopyCalcData call before the pair is registered.
#define EXEVO_CLONE_TWO(Class)                                                            \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                                 \
    auto* c = new Class(CloneExeNode(m_pLeft.get(), info), CloneExeNode(m_pRight.get(), info));       \
    c->CopyCalcData(*this);                                                               \
    info.Add(this, c);                                                                    \
    return c;                                                                             \
  }
// Same steps as EXEVO_CLONE_TWO for nodes that keep a single operand in m_pChild.
#define EXEVO_CLONE_ONE(Class)                                                            \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                                 \
    auto* c = new Class(CloneExeNode(m_pChild.get(), info));                                    \
    c->CopyCalcData(*this);                                                               \
    info.Add(this, c);                                                                    \
    return c;                                                                             \
  }

#define EXEVO_BINARY_IMPL(Class, Name, Fetch, Expr)                                       \
  EXEVO_CLONE_TWO(Class)                                                                  \
  CExeNode_##Name::ValueType Class::Calc##Name(CExeNodeRuntimeInfo* info) {               \
    const auto a = Fetch(m_pLeft.get(), info);                                                  \
    const auto b = Fetch(m_pRight.get(), info);                                                 \
    return Expr;                                                                          \
  }

// The header declares Clone in each of these classes but defines their evaluation inline, so only
// Clone is generated here. A class added there needs a line in this list, or its virtual Clone has
// no definition and linking fails.
EXEVO_CLONE_TWO(CAddExeNode_Int)
EXEVO_CLONE_TWO(CAddExeNode_Int64)
EXEVO_CLONE_TWO(CAddExeNode_Double)
EXEVO_CLONE_TWO(CSubExeNode_Int)
EXEVO_CLONE_TWO(CSubExeNode_Int64)
EXEVO_CLONE_TWO(CSubExeNode_Double)
EXEVO_CLONE_TWO(CMulExeNode_Int)
EXEVO_CLONE_TWO(CMulExeNode_Int64)
EXEVO_CLONE_TWO(CMulExeNode_Double)
EXEVO_CLONE_TWO(CDivExeNode_Int)
EXEVO_CLONE_TWO(CDivExeNode_Int64)
EXEVO_CLONE_TWO(CDivExeNode_Double)
EXEVO_CLONE_TWO(CModExeNode_Int)
EXEVO_CLONE_TWO(CModExeNode_Int64)
EXEVO_CLONE_TWO(CMathOrExeNode_Bool)
EXEVO_CLONE_TWO(CMathOrExeNode_Int)
EXEVO_CLONE_TWO(CMathOrExeNode_Int64)
EXEVO_CLONE_TWO(CMathXorExeNode_Bool)
EXEVO_CLONE_TWO(CMathXorExeNode_Int)
EXEVO_CLONE_TWO(CMathXorExeNode_Int64)
EXEVO_CLONE_TWO(CMathAndExeNode_Bool)
EXEVO_CLONE_TWO(CMathAndExeNode_Int)
EXEVO_CLONE_TWO(CMathAndExeNode_Int64)

EXEVO_CLONE_TWO(CAndExeNode_Bool)
EXEVO_CLONE_TWO(COrExeNode_Bool)

#define EXEVO_UNARY_IMPL(Class, Name, Fetch, Expr)                                        \
  EXEVO_CLONE_ONE(Class)                                                                  \
  CExeNode_##Name::ValueType Class::Calc##Name(CExeNodeRuntimeInfo* info) {               \
    const auto a = Fetch(m_pChild.get(), info);                                                 \
    return Expr;                                                                          \
  }

EXEVO_CLONE_ONE(CNegExeNode_Int)
EXEVO_CLONE_ONE(CNegExeNode_Int64)
EXEVO_CLONE_ONE(CNegExeNode_Double)
EXEVO_CLONE_ONE(CNotExeNode_Bool)
EXEVO_CLONE_ONE(CMathNotExeNode_Int)
EXEVO_CLONE_ONE(CMathNotExeNode_Int64)

namespace {
// Works on uintptr_t because unsigned sums wrap where signed or pointer arithmetic would be
// undefined. With 64-bit pointers, p = 0x1000 and delta = -8, the cast gives 2^64 - 8 and the sum
// wraps round to 0xFF8.
void* OffsetPointer(void* p, int64_t delta) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(delta));
}
}  // namespace

EXEVO_CLONE_TWO(CAddExeNode_Pointer)
void* CAddExeNode_Pointer::CalcPointer(CExeNodeRuntimeInfo* info) {
  void* p = exevo::AddressOf(m_pLeft.get(), info);
  // The offset is read before the null test, so the right operand is evaluated even when the
  // pointer is null.
  const int64_t d = FetchInt64(m_pRight.get(), info);
  // A null base stays null whatever the offset; otherwise null plus 16 would become the non-null
  // address 16.
  if (!p) return nullptr;
  void* r = OffsetPointer(p, d);
  // info may be null, and then the step goes unreported. CheckStep sees both the old and the new
  // address.
  if (info) info->CheckStep(p, r);
  return r;
}
EXEVO_CLONE_TWO(CSubExeNode_Pointer)
void* CSubExeNode_Pointer::CalcPointer(CExeNodeRuntimeInfo* info) {
  void* p = exevo::AddressOf(m_pLeft.get(), info);
  const int64_t d = FetchInt64(m_pRight.get(), info);
  if (!p) return nullptr;
  // Negating through Sub64 wraps, so the smallest int64 maps to itself instead of overflowing. An
  // offset of 16 becomes -16 and moves 0x1000 to 0xFF0.
  void* r = OffsetPointer(p, exevo::Sub64(0, d));
  if (info) info->CheckStep(p, r);
  return r;
}

EXEVO_CLONE_TWO(CMergeExeNode_String)
ObjRef CMergeExeNode_String::CalcString(CExeNodeRuntimeInfo* info) {
  // The references stay in a and b until the function returns, which keeps both text objects held
  // while their character pointers are in use. A null child is treated like a missing text.
  const ObjRef a = m_pLeft ? m_pLeft->GetString(info) : ObjRef();
  const ObjRef b = m_pRight ? m_pRight->GetString(info) : ObjRef();
  // Only two missing objects give no text; two texts that exist but are empty go on and reach
  // MakeText with length 0.
  if (!a && !b) return {};
  size_t na = 0, nb = 0;
  // GetText fills in the length through its reference argument. For a missing operand the length
  // keeps its initial 0, so the reserve below still adds up.
  const char16_t* ta = a ? a.Get()->GetText(na) : nullptr;
  const char16_t* tb = b ? b.Get()->GetText(nb) : nullptr;
  std::u16string text;
  text.reserve(na + nb);
  // Appending by length rather than up to a terminator keeps zero characters inside a text.
  if (ta) text.append(ta, na);
  if (tb) text.append(tb, nb);
  return exevo::MakeText(text.data(), text.size());
}

// Comparisons: each kind with its mirror and its test.
#define EXEVO_CMP_IMPL(Class, Mirror, Kind, Read, Op)                                     \
  EXEVO_CLONE_TWO(Class)                                                                  \
  CExeNode* Class::ReverseNode() {                                                        \
    CExeNode* l = TakeChild(0);                                                           \
    CExeNode* r = TakeChild(1);                                                           \
    return new Mirror(r, l);                                                              \
  }

// The mirror must keep the result when the operands swap, so >= pairs with <= and not with <: 5 >=
// 5 is true, and so is 5 <= 5, while 5 < 5 is not.
#define EXEVO_CMP_IMPL_FAMILY(Type, Read)                                                                    \
  EXEVO_CMP_IMPL(CEqualExeNode_##Type, CEqualExeNode_##Type, EXE_CMP_EQUAL, Read, ==)                       \
  EXEVO_CMP_IMPL(CNotEqualExeNode_##Type, CNotEqualExeNode_##Type, EXE_CMP_NOT_EQUAL, Read, !=)             \
  EXEVO_CMP_IMPL(CGreateThanExeNode_##Type, CLessThanExeNode_##Type, EXE_CMP_GREATER, Read, >)              \
  EXEVO_CMP_IMPL(CGreateEqualExeNode_##Type, CLessEqualExeNode_##Type, EXE_CMP_GREATER_EQUAL, Read, >=)     \
  EXEVO_CMP_IMPL(CLessThanExeNode_##Type, CGreateThanExeNode_##Type, EXE_CMP_LESS, Read, <)                 \
  EXEVO_CMP_IMPL(CLessEqualExeNode_##Type, CGreateEqualExeNode_##Type, EXE_CMP_LESS_EQUAL, Read, <=)

EXEVO_CMP_IMPL_FAMILY(Int, 0)
EXEVO_CMP_IMPL_FAMILY(Int64, 0)
EXEVO_CMP_IMPL_FAMILY(Double, 0)

#define EXEVO_EQ_IMPL_FAMILY(Type, Read)                                                              \
  EXEVO_CMP_IMPL(CEqualExeNode_##Type, CEqualExeNode_##Type, EXE_CMP_EQUAL, Read, ==)                \
  EXEVO_CMP_IMPL(CNotEqualExeNode_##Type, CNotEqualExeNode_##Type, EXE_CMP_NOT_EQUAL, Read, !=)

EXEVO_EQ_IMPL_FAMILY(Pointer, 0)
EXEVO_EQ_IMPL_FAMILY(Curve2d, 0)
EXEVO_EQ_IMPL_FAMILY(Curve3d, 0)
EXEVO_EQ_IMPL_FAMILY(Surface, 0)
EXEVO_EQ_IMPL_FAMILY(Polygon, 0)
EXEVO_EQ_IMPL_FAMILY(Body, 0)
EXEVO_EQ_IMPL_FAMILY(Stream, 0)
EXEVO_EQ_IMPL_FAMILY(String, 0)

CExeNode* CBoxIntExeNode_Bool::Clone(CExeNodeCloneInfo& info) const {
  // Written out because the constructor also needs m_nType, which EXEVO_CLONE_ONE does not pass.
  auto* c = new CBoxIntExeNode_Bool(CloneExeNode(m_pChild.get(), info), m_nType);
  c->CopyCalcData(*this);
  info.Add(this, c);
  return c;
}

namespace {
constexpr double kEmptyBoxTolerance = 1e-4;
// One inverted axis is enough. A minimum of 1.0 over a maximum of 0.99995 still counts as a flat
// box, while 1.0 over 0.5 is empty.
bool IsEmptyBox(const exevo::Box3d& b) {
  return b.minPt.x > b.maxPt.x + kEmptyBoxTolerance || b.minPt.y > b.maxPt.y + kEmptyBoxTolerance ||
         b.minPt.z > b.maxPt.z + kEmptyBoxTolerance;
}
// Both ends are inclusive, so touching intervals meet at tolerance 0. For [0, 1] and [1.5, 2] a
// tolerance of 0.5 gives 1.5 <= 1.5 and true, 0.4 gives 1.5 <= 1.4 and false. A NaN bound makes a
// comparison fail and thus the overlap too.
bool Overlap(double aMin, double aMax, double bMin, double bMax, double tolerance) {
  return aMin <= bMax + tolerance && bMin <= aMax + tolerance;
}
CExeNode* ParamValue(CParamExeNode* p) { return p ? p->GetValue() : nullptr; }
}  // namespace

bool CBoxIntExeNode_Bool::CalcBool(CExeNodeRuntimeInfo* info) {
  // The chain may end early: each step checks the one before, so a missing parameter turns into a
  // null value node below.
  CParamExeNode* first = CParamExeNode::AsParam(m_pChild.get());
  CParamExeNode* second = first ? first->GetNext() : nullptr;
  CParamExeNode* third = second ? second->GetNext() : nullptr;
  CExeNode* va = ParamValue(first);
  CExeNode* vb = ParamValue(second);
  CExeNode* vt = ParamValue(third);
  // Both boxes are required; only the tolerance is optional and defaults to 0.
  if (!va || !vb) return false;
  const exevo::Box3d a = va->GetBox(info);
  const exevo::Box3d b = vb->GetBox(info);
  const double tolerance = vt ? vt->GetDouble(info) : 0.0;
  // Overlap alone would accept some inverted boxes: x from 5 to -5 against -10 to 10 passes both
  // of its comparisons. All three axes are checked here, so a box inverted in z meets nothing in
  // the projective test either.
  if (IsEmptyBox(a) || IsEmptyBox(b)) return false;
  if (!Overlap(a.minPt.x, a.maxPt.x, b.minPt.x, b.maxPt.x, tolerance)) return false;
  if (!Overlap(a.minPt.y, a.maxPt.y, b.minPt.y, b.maxPt.y, tolerance)) return false;
  // Any type other than BOXINT_PROJECTIVE goes on to the z axis.
  if (m_nType == BOXINT_PROJECTIVE) return true;
  return Overlap(a.minPt.z, a.maxPt.z, b.minPt.z, b.maxPt.z, tolerance);
}
