// Operator nodes: arithmetic, comparisons, logic, bitwise operations, negation,
// string concatenation and the box intersection test.
//
// Operands are read through the typed getter of the node's own type, which
// converts between the numeric types, left operand first. Integer arithmetic
// wraps in two's complement. Integer division and remainder never trap:
// x / 0 and x % 0 give 0, MIN / -1 gives MIN and MIN % -1 gives 0; division of
// doubles follows IEEE 754 (infinities and NaN).
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/operand.h"
#include "platform/exevo/typednodes.h"

// Families the query optimizer looks for.
class CAddExeNode : public CTwoChildExeNode {
 protected:
  using CTwoChildExeNode::CTwoChildExeNode;
};
// The family constructors are protected, so only derived typed nodes can be created. A typed node
// has two bases, one for its value type and one for its family, which lets code ask for a
// subtraction without knowing whether it yields int, int64, double or a pointer.
class CSubExeNode : public CTwoChildExeNode {
 protected:
  using CTwoChildExeNode::CTwoChildExeNode;
};
class CMulExeNode : public CTwoChildExeNode {
 protected:
  using CTwoChildExeNode::CTwoChildExeNode;
};
class CDivExeNode : public CTwoChildExeNode {
 protected:
  using CTwoChildExeNode::CTwoChildExeNode;
};
// Remainder nodes exist for int and int64 only; there is none for double.
class CModExeNode : public CTwoChildExeNode {
 protected:
  using CTwoChildExeNode::CTwoChildExeNode;
};
// Covers arithmetic negation alone. The logical and integer "!" nodes derive straight from
// COneChildExeNode and are not found through this family.
class CNegExeNode : public COneChildExeNode {
 protected:
  using COneChildExeNode::COneChildExeNode;
};

// Kinds of comparison (CCmpExeNode::CmpType()).
enum ExeCmpType : int32_t {
  // Swapping the operands exchanges 2 with 4 and 3 with 5 and leaves 0 and 1 as they are.
  EXE_CMP_EQUAL = 0,
  EXE_CMP_NOT_EQUAL = 1,
  EXE_CMP_GREATER = 2,
  EXE_CMP_GREATER_EQUAL = 3,
  EXE_CMP_LESS = 4,
  EXE_CMP_LESS_EQUAL = 5,
};

// Common base of the comparisons over all operand types. The stored kind and the operator that
// CalcBool applies are separate macro arguments, so they agree only as long as each macro call
// passes a matching pair.
class CCmpExeNode : public CTwoChildExeNode {
 public:
  int32_t CmpType() const { return m_nCmpType; }
  // The mirrored comparison (greater <-> less, greater or equal <-> less or
  // equal; equal and not equal keep their kind) over the swapped operands.
  // The new node takes both children over; this node is left without children
  // and is the caller's to delete.
  virtual CExeNode* ReverseNode() = 0;

 protected:
  // Left becomes child 0 and right child 1, the order in which ReverseNode takes them out again.
  CCmpExeNode(CExeNode* left, CExeNode* right, int32_t type) : CTwoChildExeNode(left, right), m_nCmpType(type) {}
  int32_t m_nCmpType;
};

// Generates a typed binary node. m_bNull set means there is no stored value: Value then calls the
// Calc method, and otherwise it returns m_Value. Neither Value nor TryInline stores a computed
// result, so each read evaluates again. TryInline answers from m_Value or from two leaves; if only
// the left is a leaf it returns false, and Calc reads that leaf a second time. Expr must use the
// names a and b, since both TryInline and Calc declare them.
#define EXEVO_BINARY_NODE_TAGGED(Class, Family, Name, Fetch, Expr, Tag)              \
  class Class final : public CExeNode_##Name, public Family {                          \
   public:                                                                           \
    Class(CExeNode* left, CExeNode* right) : CExeNode_##Name(Tag), Family(left, right) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                 \
    CExeNode_##Name::ValueType Value(CExeNodeRuntimeInfo* info) {                    \
      return m_bNull ? Calc##Name(info) : m_Value;                                   \
    }                                                                                \
    /* The value without a call when both operands are leaves. */                   \
    [[gnu::always_inline]] bool TryInline(CExeNodeRuntimeInfo* info, CExeNode_##Name::ValueType& out) { \
      if (!m_bNull) {                                                                \
        out = m_Value;                                                               \
        return true;                                                                 \
      }                                                                              \
      CExeNode_##Name::ValueType a, b;                                               \
      if (!exevo::Leaf##Name(m_pLeft.get(), info, a) || !exevo::Leaf##Name(m_pRight.get(), info, b)) return false; \
      out = Expr;                                                                    \
      return true;                                                                   \
    }                                                                                \
                                                                                     \
   protected:                                                                        \
    CExeNode_##Name::ValueType Calc##Name(CExeNodeRuntimeInfo* info) override {      \
      const auto a = exevo::Fetch(m_pLeft.get(), info);                                    \
      const auto b = exevo::Fetch(m_pRight.get(), info);                                   \
      return Expr;                                                                   \
    }                                                                                \
  }
// For operators without a tag of their own. Fetch cannot send them to the tag-driven evaluators
// and reads them through their typed getter instead.
#define EXEVO_BINARY_NODE(Class, Family, Name, Fetch, Expr) \
  EXEVO_BINARY_NODE_TAGGED(Class, Family, Name, Fetch, Expr, ExeNodeClass::Other)

// The tag passed here must be the one that EXEVO_EVAL_ARITH pairs with this class, because the
// evaluator casts on the strength of it. 2147483647 + 1 gives -2147483648.
EXEVO_BINARY_NODE_TAGGED(CAddExeNode_Int, CAddExeNode, Int, FetchInt, exevo::Add32(a, b), ExeNodeClass::AddInt);
// Each int operand is widened before the addition, so 2147483647 + 1 gives 2147483648 here, where
// the int node wraps.
EXEVO_BINARY_NODE_TAGGED(CAddExeNode_Int64, CAddExeNode, Int64, FetchInt64, exevo::Add64(a, b), ExeNodeClass::AddInt64);
// Doubles don't wrap; a sum beyond the largest finite value becomes infinity.
EXEVO_BINARY_NODE_TAGGED(CAddExeNode_Double, CAddExeNode, Double, FetchDouble, a + b, ExeNodeClass::AddDouble);
// Operand order matters: a is always the left child. -2147483648 - 1 wraps to 2147483647.
EXEVO_BINARY_NODE_TAGGED(CSubExeNode_Int, CSubExeNode, Int, FetchInt, exevo::Sub32(a, b), ExeNodeClass::SubInt);
EXEVO_BINARY_NODE_TAGGED(CSubExeNode_Int64, CSubExeNode, Int64, FetchInt64, exevo::Sub64(a, b), ExeNodeClass::SubInt64);
EXEVO_BINARY_NODE_TAGGED(CSubExeNode_Double, CSubExeNode, Double, FetchDouble, a - b, ExeNodeClass::SubDouble);
// Only the low 32 bits of the product survive: 65536 * 65536 gives 0.
EXEVO_BINARY_NODE_TAGGED(CMulExeNode_Int, CMulExeNode, Int, FetchInt, exevo::Mul32(a, b), ExeNodeClass::MulInt);
// The same product, 65536 * 65536, fits here and gives 4294967296; wrapping starts beyond 64 bits.
EXEVO_BINARY_NODE_TAGGED(CMulExeNode_Int64, CMulExeNode, Int64, FetchInt64, exevo::Mul64(a, b), ExeNodeClass::MulInt64);
EXEVO_BINARY_NODE_TAGGED(CMulExeNode_Double, CMulExeNode, Double, FetchDouble, a * b, ExeNodeClass::MulDouble);
// A plain integer division by zero, or of the minimum by -1, is undefined in C++, so the quotient
// goes through SafeDiv: 7 / 0 gives 0.
EXEVO_BINARY_NODE(CDivExeNode_Int, CDivExeNode, Int, FetchInt, exevo::SafeDiv(a, b));
EXEVO_BINARY_NODE(CDivExeNode_Int64, CDivExeNode, Int64, FetchInt64, exevo::SafeDiv(a, b));
// No guard is needed for doubles: 1.0 / 0.0 gives infinity and 0.0 / 0.0 gives NaN.
EXEVO_BINARY_NODE(CDivExeNode_Double, CDivExeNode, Double, FetchDouble, a / b);
// Needs the same care as division, since MIN % -1 is undefined in C++ although its mathematical
// result is 0.
EXEVO_BINARY_NODE(CModExeNode_Int, CModExeNode, Int, FetchInt, exevo::SafeMod(a, b));
EXEVO_BINARY_NODE(CModExeNode_Int64, CModExeNode, Int64, FetchInt64, exevo::SafeMod(a, b));
// Logical operators evaluate the right operand only when the left one does
// not decide the result.
#define EXEVO_LOGIC_NODE(Class, Op)                                                  \
  class Class final : public CExeNode_Bool, public CTwoChildExeNode {                \
   public:                                                                           \
    Class(CExeNode* left, CExeNode* right) : CTwoChildExeNode(left, right) {}        \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    EXEVO_FAST_NUMERIC_GETTERS(Bool)                                                 \
                                                                                     \
   protected:                                                                        \
    bool CalcBool(CExeNodeRuntimeInfo* info) override {                              \
      return exevo::FetchBool(m_pLeft.get(), info) Op exevo::FetchBool(m_pRight.get(), info);    \
    }                                                                                \
  }
// A false left operand ends the evaluation, so the right side may rely on the left having been
// true, as in a null test followed by a use of the pointer.
EXEVO_LOGIC_NODE(CAndExeNode_Bool, &&);
// The mirror case: a true left operand leaves the right one unread.
EXEVO_LOGIC_NODE(COrExeNode_Bool, ||);
// Unlike COrExeNode_Bool, this node evaluates both operands when it computes: a and b are fetched
// before || sees them, so nothing is skipped. Replacing one node with the other changes which side
// effects happen.
EXEVO_BINARY_NODE(CMathOrExeNode_Bool, CTwoChildExeNode, Bool, FetchBool, a || b);
// Works bit by bit: 6 | 3 gives 7.
EXEVO_BINARY_NODE(CMathOrExeNode_Int, CTwoChildExeNode, Int, FetchInt, a | b);
EXEVO_BINARY_NODE(CMathOrExeNode_Int64, CTwoChildExeNode, Int64, FetchInt64, a | b);
// For two bools, being unequal is the same as exclusive or.
EXEVO_BINARY_NODE(CMathXorExeNode_Bool, CTwoChildExeNode, Bool, FetchBool, a != b);
// Bits set in just one operand remain: 6 ^ 3 gives 5.
EXEVO_BINARY_NODE(CMathXorExeNode_Int, CTwoChildExeNode, Int, FetchInt, a ^ b);
EXEVO_BINARY_NODE(CMathXorExeNode_Int64, CTwoChildExeNode, Int64, FetchInt64, a ^ b);
// Reads both operands when it computes, even if the first is false; CAndExeNode_Bool is the one
// that stops early.
EXEVO_BINARY_NODE(CMathAndExeNode_Bool, CTwoChildExeNode, Bool, FetchBool, a && b);
// Keeps the bits common to both: 6 & 3 gives 2. As a bool and, the same operands would give true.
EXEVO_BINARY_NODE(CMathAndExeNode_Int, CTwoChildExeNode, Int, FetchInt, a & b);
EXEVO_BINARY_NODE(CMathAndExeNode_Int64, CTwoChildExeNode, Int64, FetchInt64, a & b);

// Generates a typed node over one child. It has neither a tag nor TryInline, so a parent reads it
// through its typed getter. Expr sees the fetched operand as a.
#define EXEVO_UNARY_NODE(Class, Family, Name, Fetch, Expr)                            \
  class Class final : public CExeNode_##Name, public Family {                          \
   public:                                                                           \
    explicit Class(CExeNode* child) : Family(child) {}                               \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                 \
                                                                                     \
   protected:                                                                        \
    CExeNode_##Name::ValueType Calc##Name(CExeNodeRuntimeInfo* info) override {      \
      const auto a = exevo::Fetch(m_pChild.get(), info);                                   \
      return Expr;                                                                   \
    }                                                                                \
  }

// Subtracting from zero with wrapping keeps the minimum defined: -(-2147483648) stays -2147483648,
// while 5 gives -5.
EXEVO_UNARY_NODE(CNegExeNode_Int, CNegExeNode, Int, FetchInt, exevo::Sub32(0, a));
EXEVO_UNARY_NODE(CNegExeNode_Int64, CNegExeNode, Int64, FetchInt64, exevo::Sub64(0, a));
// Uses the sign operator rather than 0 - a, because negating 0.0 must give -0.0 and the
// subtraction would give +0.0.
EXEVO_UNARY_NODE(CNegExeNode_Double, CNegExeNode, Double, FetchDouble, -a);
EXEVO_UNARY_NODE(CNotExeNode_Bool, COneChildExeNode, Bool, FetchBool, !a);
// "!" on integers: 1 for 0, else 0.
EXEVO_UNARY_NODE(CMathNotExeNode_Int, COneChildExeNode, Int, FetchInt, a == 0 ? 1 : 0);
// The test covers all 64 bits. 4294967296 has only zeros in its low half, yet it is not zero and
// gives 0; cut down to int first, it would give 1.
EXEVO_UNARY_NODE(CMathNotExeNode_Int64, COneChildExeNode, Int64, FetchInt64, a == 0 ? 1 : 0);

// Pointer plus or minus a byte offset (the right operand, read as int64).
class CAddExeNode_Pointer final : public CExeNode_Pointer, public CAddExeNode {
 public:
  // The operands aren't interchangeable: the left is read as an address, the right as a count of
  // bytes with no scaling by an element size.
  CAddExeNode_Pointer(CExeNode* left, CExeNode* right) : CAddExeNode(left, right) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 protected:
  // Passes a null left operand on as null and reports other steps to the runtime info if there is
  // one.
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};
// Takes an offset away from a pointer and yields a pointer; it does not compute the distance
// between two pointers.
class CSubExeNode_Pointer final : public CExeNode_Pointer, public CSubExeNode {
 public:
  CSubExeNode_Pointer(CExeNode* left, CExeNode* right) : CSubExeNode(left, right) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;
};

// Concatenation of two texts; a missing text counts as empty, and two missing
// texts give none.
class CMergeExeNode_String final : public CExeNode_String, public CTwoChildExeNode {
 public:
  // Either child may be null, which counts as a missing text.
  CMergeExeNode_String(CExeNode* left, CExeNode* right) : CTwoChildExeNode(left, right) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;

 protected:
  // Builds its result through MakeText even when just one side has text, instead of handing that
  // operand's object on.
  exevo::ObjRef CalcString(CExeNodeRuntimeInfo* info) override;
};

// Generates the untagged comparisons. Without a tag or TryInline they never enter EvalCompare, and
// FetchBool falls through to their GetBool. CalcBool reads both sides before comparing, left
// first.
#define EXEVO_CMP_NODE(Class, Kind, Fetch, Op)                                       \
  class Class final : public CExeNode_Bool, public CCmpExeNode {                      \
   public:                                                                           \
    Class(CExeNode* left, CExeNode* right) : CCmpExeNode(left, right, Kind) {}       \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    CExeNode* ReverseNode() override;                                                \
    EXEVO_FAST_NUMERIC_GETTERS(Bool)                                                 \
                                                                                     \
   protected:                                                                        \
    bool CalcBool(CExeNodeRuntimeInfo* info) override {                              \
      const auto a = exevo::Fetch(m_pLeft.get(), info);                                    \
      const auto b = exevo::Fetch(m_pRight.get(), info);                                   \
      return a Op b;                                                                 \
    }                                                                                \
  }

// Numeric comparisons carry a class tag and answer inline over leaves.
#define EXEVO_NUM_CMP_NODE(Class, Kind, Type, Op, Tag)                               \
  class Class final : public CExeNode_Bool, public CCmpExeNode {                      \
   public:                                                                           \
    Class(CExeNode* left, CExeNode* right) : CExeNode_Bool(Tag), CCmpExeNode(left, right, Kind) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                         \
    CExeNode* ReverseNode() override;                                                \
    EXEVO_FAST_NUMERIC_GETTERS(Bool)                                                 \
    bool Value(CExeNodeRuntimeInfo* info) { return m_bNull ? CalcBool(info) : m_Value; } \
    [[gnu::always_inline]] bool TryInline(CExeNodeRuntimeInfo* info, bool& out) {   \
      if (!m_bNull) {                                                                \
        out = m_Value;                                                               \
        return true;                                                                 \
      }                                                                              \
      CExeNode_##Type::ValueType a, b;                                               \
      if (!exevo::Leaf##Type(m_pLeft.get(), info, a) || !exevo::Leaf##Type(m_pRight.get(), info, b)) return false; \
      out = a Op b;                                                                  \
      return true;                                                                   \
    }                                                                                \
                                                                                     \
   protected:                                                                        \
    bool CalcBool(CExeNodeRuntimeInfo* info) override {                              \
      const auto a = exevo::Fetch##Type(m_pLeft.get(), info);                              \
      const auto b = exevo::Fetch##Type(m_pRight.get(), info);                             \
      return a Op b;                                                                 \
    }                                                                                \
  }

// Type selects the operand reads and the tag; the result is a bool throughout. Each tag must also
// appear with the same class in EXEVO_TRY_CMP_TYPE to get the short path.
#define EXEVO_CMP_FAMILY(Type)                                                                    \
  EXEVO_NUM_CMP_NODE(CEqualExeNode_##Type, EXE_CMP_EQUAL, Type, ==, ExeNodeClass::Equal##Type);   \
  EXEVO_NUM_CMP_NODE(CNotEqualExeNode_##Type, EXE_CMP_NOT_EQUAL, Type, !=, ExeNodeClass::NotEqual##Type); \
  EXEVO_NUM_CMP_NODE(CGreateThanExeNode_##Type, EXE_CMP_GREATER, Type, >, ExeNodeClass::Greater##Type); \
  EXEVO_NUM_CMP_NODE(CGreateEqualExeNode_##Type, EXE_CMP_GREATER_EQUAL, Type, >=,               \
                     ExeNodeClass::GreaterEqual##Type);                                           \
  EXEVO_NUM_CMP_NODE(CLessThanExeNode_##Type, EXE_CMP_LESS, Type, <, ExeNodeClass::Less##Type);   \
  EXEVO_NUM_CMP_NODE(CLessEqualExeNode_##Type, EXE_CMP_LESS_EQUAL, Type, <=, ExeNodeClass::LessEqual##Type)

EXEVO_CMP_FAMILY(Int);
// An int operand is widened without loss, so this family suits a mix of int and int64.
EXEVO_CMP_FAMILY(Int64);
// With a NaN operand only != is true. Mirroring survives that, since a < b and b > a are then both
// false, but negating does not: !(a < b) is true while a >= b is false. Large int64 operands lose
// precision when read as double: 9007199254740993 becomes 9007199254740992.
EXEVO_CMP_FAMILY(Double);

// Pointers and counted objects compare by identity.
#define EXEVO_EQ_FAMILY(Type)                                                  \
  EXEVO_CMP_NODE(CEqualExeNode_##Type, EXE_CMP_EQUAL, Fetch##Type, ==);        \
  EXEVO_CMP_NODE(CNotEqualExeNode_##Type, EXE_CMP_NOT_EQUAL, Fetch##Type, !=)

// These types have equality and inequality but no order, so mirroring gives a node of the same
// class with its operands swapped.
EXEVO_EQ_FAMILY(Pointer);
EXEVO_EQ_FAMILY(Curve2d);
EXEVO_EQ_FAMILY(Curve3d);
EXEVO_EQ_FAMILY(Surface);
EXEVO_EQ_FAMILY(Polygon);
EXEVO_EQ_FAMILY(Body);
EXEVO_EQ_FAMILY(Stream);
EXEVO_EQ_FAMILY(String);

// Kinds of box intersection test (CBoxIntExeNode_Bool::GetBoxIntType()).
enum BoxIntType : int32_t {
  BOXINT_3D = 0,          // BoxInt: all three axes
  BOXINT_PROJECTIVE = 1,  // ProjectiveBoxInt: x and y only
};

// Whether the boxes of two values meet within a tolerance. The child is the
// parameter chain (box A, box B, tolerance) built of parameter nodes; each
// value is read through its own node (GetBox, GetDouble). A box with a
// minimum above its maximum by more than 1e-4 on an axis meets nothing.
class CBoxIntExeNode_Bool final : public CExeNode_Bool, public COneChildExeNode {
 public:
  // params is the head of the chain and becomes the single child. The type is kept as given,
  // without a range check.
  CBoxIntExeNode_Bool(CExeNode* params, int32_t type) : COneChildExeNode(params), m_nType(type) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  int32_t GetBoxIntType() const { return m_nType; }
  EXEVO_FAST_NUMERIC_GETTERS(Bool)

 protected:
  // Gives false when either box is missing from the chain, and takes a missing tolerance as 0.
  bool CalcBool(CExeNodeRuntimeInfo* info) override;

 private:
  // Fixed by the constructor, so Clone has to pass it on there.
  int32_t m_nType;
};

// --- Operand reads ------------------------------------------------------------

namespace exevo {

// The common operators read with one direct call (defined with the operators).
[[gnu::noinline]] int32_t EvalArithAsInt(CExeNode* node, CExeNodeRuntimeInfo* info);
// Call these only with a tag from the arithmetic range, as the Fetch functions do; for other nodes
// they return zero rather than ask the node. Staying out of line also breaks the cycle of the
// always-inline Fetch functions, which reach themselves again through Calc.
[[gnu::noinline]] int64_t EvalArithAsInt64(CExeNode* node, CExeNodeRuntimeInfo* info);
[[gnu::noinline]] double EvalArithAsDouble(CExeNode* node, CExeNodeRuntimeInfo* info);
// Has a GetBool fallback, so an unlisted node is still evaluated.
[[gnu::noinline]] bool EvalCompare(CExeNode* node, CExeNodeRuntimeInfo* info);

// Tries the cheapest route first: a leaf read in place, then one direct call for tagged
// arithmetic, then the node's own getter. out has a value only once Leaf has returned true. TagIn
// receives the first and last arithmetic tags, so the enumerators must stay contiguous: a foreign
// tag placed between them would read as zero. n must be a real node whenever the leaf read fails.
#define EXEVO_DEFINE_FETCH(FnName, T, Leaf, Getter, Eval)                      \
  [[gnu::always_inline]] inline T FnName(CExeNode* n, CExeNodeRuntimeInfo* info) { \
    T out;                                                                     \
    if (Leaf(n, info, out)) return out;                                        \
    if (TagIn(n->GetClassTag(), ExeNodeClass::AddInt, ExeNodeClass::MulDouble)) return Eval(n, info); \
    return n->Getter(info);                                                    \
  }

// Take (x + y) * z over int leaves 1, 2 and 3. The product's TryInline fails because its left
// operand is no leaf, so CalcInt calls FetchInt on the sum; that goes to EvalArithAsInt, whose
// TryInline gives 3. The leaf z gives 3 as well, and Mul32 returns 9.
EXEVO_DEFINE_FETCH(FetchInt, int32_t, LeafInt, GetInt, EvalArithAsInt)
EXEVO_DEFINE_FETCH(FetchInt64, int64_t, LeafInt64, GetInt64, EvalArithAsInt64)
EXEVO_DEFINE_FETCH(FetchDouble, double, LeafDouble, GetDouble, EvalArithAsDouble)
#undef EXEVO_DEFINE_FETCH

[[gnu::always_inline]] inline bool FetchBool(CExeNode* n, CExeNodeRuntimeInfo* info) {
  bool out;
  if (LeafBool(n, info, out)) return out;
  // Comparison tags need to lie together between these two bounds. One left outside would still
  // work, only through the getter below.
  if (TagIn(n->GetClassTag(), ExeNodeClass::EqualInt, ExeNodeClass::LessEqualDouble)) return EvalCompare(n, info);
  // Takes the remaining nodes, among them the logical operators, the untagged comparisons and the
  // box test, as well as arithmetic nodes used as conditions.
  return n->GetBool(info);
}

}  // namespace exevo
