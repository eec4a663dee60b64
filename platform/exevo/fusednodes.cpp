/*
 * Turns nodes of a finished execution tree into single nodes that do the work of several, and
 * implements those nodes. FuseTree walks the statement lists, FuseStatement picks a builder by
 * class tag, and Classify sorts each operand into an OperandSpec, whose kind then selects a
 * template instance. The new node holds the old one as its source, and its operands can point at
 * constants and nodes inside that source, so the source has to stay alive with it. Loop back jumps
 * come last in each list, since recognising them needs an already fused head.
 */
#include "platform/exevo/fusednodes.h"

#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"


// Takes ownership of source, which must not be null because its const type is read at once. The
// offset is passed in rather than read from source, as a loop's back jump is given a different
// one.
CFusedJmpExeNode::CFusedJmpExeNode(int32_t offset, CExeNode* source)
    : CExeNode(ExeNodeClass::FusedJmp), CBaseJmpExeNode(offset), m_pSource(source) {
  SetConstType(source->GetConstType());
}

CFusedJmpExeNode::~CFusedJmpExeNode() = default;

void CFusedJmpExeNode::Execute(CExeNodeRuntimeInfo* info) {
  // Taken is called before info is checked, so the operands are evaluated even without a frame;
  // slot operands then read as zero and no jump is requested.
  if (Taken(info) && info) info->RequestJump(m_nOffset);
}

namespace {

template <class T>
using EvalFn = T (*)(CExeNode*, CExeNodeRuntimeInfo*);

// Uses the exevo conversions that the leaf reads in operand.h also use, so a slot gives the same
// value on both paths.
template <class T, class U>
[[gnu::always_inline]] inline T Convert(U v) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return exevo::AsInt(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return exevo::AsInt64(v);
  } else {
    return exevo::AsDouble(v);
  }
}

// A node's value through its own virtual getter.
template <class T>
T VirtualGet(CExeNode* n, CExeNodeRuntimeInfo* info) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return n->GetInt(info);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return n->GetInt64(info);
  } else {
    return n->GetDouble(info);
  }
}

// The source of a fused node; owned by the node at a statement place, left to
// the enclosing source when the fused node is an operand inside it.
class CFusedSourceHolder {
 public:
  // With owns false the holder only observes, since the enclosing source already deletes that node
  // and a second owner would delete it twice.
  CFusedSourceHolder(CExeNode* source, bool owns) : m_pOwned(owns ? source : nullptr), m_pSource(source) {}
  virtual ~CFusedSourceHolder() = default;
  CFusedSourceHolder(const CFusedSourceHolder&) = delete;
  CFusedSourceHolder& operator=(const CFusedSourceHolder&) = delete;
  CExeNode* Source() const { return m_pSource; }

 private:
  // m_pSource observes the source; m_pOwned holds it too when it is ours.
  std::unique_ptr<CExeNode> m_pOwned;
  CExeNode* m_pSource;
};

// --- Operands -----------------------------------------------------------------

enum class Kind { SlotSame, SlotInt, Const, Node };

// How one operand of a fused node is read, found while fusing.
template <class T>
struct OperandSpec {
  Kind kind = Kind::Node;
  int32_t offset = 0;
  bool global = false;
  // Points into the constant's node instead of holding a copy, so it is valid only while that node
  // lives.
  const T* constant = nullptr;
  // Either the original operand inside the source or, once that has been fused, the node held in
  // owned.
  CExeNode* node = nullptr;
  EvalFn<T> eval = &VirtualGet<T>;
  std::unique_ptr<CExeNode> owned;  // a fused operand node
};

// A slot of type U read as T.
template <class T, class U>
struct SlotOperand {
  explicit SlotOperand(OperandSpec<T>& s) : offset(s.offset), global(s.global) {}
  [[gnu::always_inline]] T Read(CExeNodeRuntimeInfo* info) const {
    // Without a frame there is no slot to address, so the read gives zero, as a missing node does
    // in operand.h.
    if (!info) [[unlikely]]
      return T{};
    // The load uses the slot's own type U and converts afterwards; loading a four byte int slot as
    // an eight byte double would take in its neighbour.
    return Convert<T>(utilon::Load<U>(info->SlotAddress(offset, global)));
  }
  int32_t offset;
  bool global;
};

template <class T>
struct ConstOperand {
  // Needs s.constant to be set, which Classify does for Kind::Const alone; Read dereferences it
  // without a test.
  explicit ConstOperand(OperandSpec<T>& s) : value(s.constant) {}
  [[gnu::always_inline]] T Read(CExeNodeRuntimeInfo*) const { return *value; }
  const T* value;
};

template <class T>
struct NodeOperand {
  // Moves the fused operand out of the spec, so a spec can build one operand and is spent
  // afterwards. The raw node pointer stays valid, as moving a unique_ptr leaves the object where
  // it is.
  explicit NodeOperand(OperandSpec<T>& s) : node(s.node), eval(s.eval), owned(std::move(s.owned)) {}
  [[gnu::always_inline]] T Read(CExeNodeRuntimeInfo* info) const { return eval(node, info); }
  CExeNode* node;
  EvalFn<T> eval;
  std::unique_ptr<CExeNode> owned;
};

// Calls f with the operand class of the given kind (a type_identity).
template <class T, class F>
CExeNode* WithOperand(Kind kind, F&& f) {
  // Turns the kind found at run time into a type the compiler knows, so a pairing of operand forms
  // gets a class with its reads inlined. For T int32_t the first two cases name the same class.
  switch (kind) {
    case Kind::SlotSame: return f(std::type_identity<SlotOperand<T, T>>{});
    case Kind::SlotInt: return f(std::type_identity<SlotOperand<T, int32_t>>{});
    case Kind::Const: return f(std::type_identity<ConstOperand<T>>{});
    case Kind::Node: break;
  }
  return f(std::type_identity<NodeOperand<T>>{});
}

// --- Operators ------------------------------------------------------------------

struct AddOp {
  // The integer forms wrap instead of overflowing: 2147483647 + 1 gives -2147483648. The argument
  // type picks the overload, so one Op serves all three value types.
  static int32_t Apply(int32_t a, int32_t b) { return exevo::Add32(a, b); }
  static int64_t Apply(int64_t a, int64_t b) { return exevo::Add64(a, b); }
  static double Apply(double a, double b) { return a + b; }
};
struct SubOp {
  static int32_t Apply(int32_t a, int32_t b) { return exevo::Sub32(a, b); }
  static int64_t Apply(int64_t a, int64_t b) { return exevo::Sub64(a, b); }
  static double Apply(double a, double b) { return a - b; }
};
struct MulOp {
  static int32_t Apply(int32_t a, int32_t b) { return exevo::Mul32(a, b); }
  static int64_t Apply(int64_t a, int64_t b) { return exevo::Mul64(a, b); }
  static double Apply(double a, double b) { return a * b; }
};
struct DivOp {
  // Integer division by zero gives 0, while the double form below follows floating point rules, so
  // 1.0 / 0.0 gives infinity.
  static int32_t Apply(int32_t a, int32_t b) { return exevo::SafeDiv(a, b); }
  static int64_t Apply(int64_t a, int64_t b) { return exevo::SafeDiv(a, b); }
  static double Apply(double a, double b) { return a / b; }
};
struct ModOp {
  // There is no double overload, and a call with doubles would be ambiguous between these two, so
  // the operator must not be instantiated for double.
  static int32_t Apply(int32_t a, int32_t b) { return exevo::SafeMod(a, b); }
  static int64_t Apply(int64_t a, int64_t b) { return exevo::SafeMod(a, b); }
};

// --- Fused values -----------------------------------------------------------------

template <class T>
struct NumBase;
template <>
struct NumBase<int32_t> {
  using type = CExeNode_Int;
};
template <>
struct NumBase<int64_t> {
  using type = CExeNode_Int64;
};
template <>
struct NumBase<double> {
  using type = CExeNode_Double;
};

// The function a parent calls to read a fused value of type T.
template <class T>
struct CFusedEval {
  // A base of its own, so that Classify can ask by dynamic_cast whether a fused operand yields
  // exactly T.
  EvalFn<T> eval;
};

// Typed base: answers the getters through the derived class's Compute with
// direct calls, and gives parents a plain function that reads it.
template <class T, class D>
class CFusedValue;

// A macro because the getter names, such as CalcInt and SetInt64, are pasted together from Name.
// m_bNull marks a node without a cached value: Eval then runs Compute and does not keep the
// result, otherwise it returns m_Value. D has to be the class that derives from this one, as the
// static_casts to it are not tested.
#define EXEVO_FUSED_VALUE(Name, T)                                                             \
  template <class D>                                                                           \
  class CFusedValue<T, D> : public CExeNode_##Name, public CFusedSourceHolder, public CFusedEval<T> { \
   public:                                                                                     \
    EXEVO_FAST_NUMERIC_GETTERS(Name)                                                           \
    static T Eval(CExeNode* n, CExeNodeRuntimeInfo* info) {                                    \
      auto* self = static_cast<D*>(n);                                                         \
      return self->m_bNull ? self->Compute(info) : self->m_Value;                              \
    }                                                                                          \
                                                                                               \
   protected:                                                                                  \
    CFusedValue(ExeNodeClass tag, CExeNode* source, bool owns)                                 \
        : CExeNode_##Name(tag), CFusedSourceHolder(source, owns), CFusedEval<T>{&Eval} {       \
      SetConstType(source->GetConstType());                                                    \
    }                                                                                          \
    T Calc##Name(CExeNodeRuntimeInfo* info) final { return static_cast<D*>(this)->Compute(info); } \
    void CopyCacheTo(CExeNode* copy) const {                                                   \
      if (!m_bNull) copy->Set##Name(m_Value);                                                  \
    }                                                                                          \
  };

EXEVO_FUSED_VALUE(Int, int32_t)
EXEVO_FUSED_VALUE(Int64, int64_t)
EXEVO_FUSED_VALUE(Double, double)
#undef EXEVO_FUSED_VALUE

// Clone of a fused node: the source is copied and the copy fused again.
template <class Node>
CExeNode* CloneFusedSource(const Node& self, CExeNode* source, CExeNodeCloneInfo& info) {
  // The copied source is matched afresh, so the new node points into its own source and not into
  // this node's. If nothing matches, the plain copy comes back, so callers must not assume a fused
  // class.
  CExeNode* copy = exevo::FuseNode(CloneExeNode(source, info));
  info.Add(&self, copy);
  return copy;
}

// Supplies the Compute that the getters and Eval call directly. The operand members are destroyed
// before the base that may own the source, so a fused operand goes before the nodes it points at.
template <class T, class Op, class L, class R>
class CFusedArithExeNode final : public CFusedValue<T, CFusedArithExeNode<T, Op, L, R>> {
  using Base = CFusedValue<T, CFusedArithExeNode<T, Op, L, R>>;

 public:
  CFusedArithExeNode(CExeNode* source, bool owns, OperandSpec<T>& l, OperandSpec<T>& r)
      : Base(ExeNodeClass::FusedValue, source, owns), m_L(l), m_R(r) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override {
    CExeNode* copy = CloneFusedSource(*this, this->Source(), info);
    // A value cached on the fused node is not known to its source, so cloning the source alone
    // would lose it.
    this->CopyCacheTo(copy);
    return copy;
  }
  [[gnu::always_inline]] T Compute(CExeNodeRuntimeInfo* info) {
    // Two separate statements fix left before right. As arguments of Apply their order would be
    // unspecified, which matters when an operand has a side effect.
    const T a = m_L.Read(info);
    const T b = m_R.Read(info);
    return Op::Apply(a, b);
  }

 private:
  L m_L;
  R m_R;
};

// "++" or "--" on a slot; as a value it yields the new (prefix) or old value.
template <class T, bool Prefix>
class CFusedStepExeNode final : public CFusedValue<T, CFusedStepExeNode<T, Prefix>> {
  using Base = CFusedValue<T, CFusedStepExeNode<T, Prefix>>;

 public:
  CFusedStepExeNode(CExeNode* source, int32_t offset, bool global, int32_t step)
      : Base(ExeNodeClass::FusedStatement, source, true), m_nOffset(offset), m_bGlobal(global), m_nStep(step) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override { return CloneFusedSource(*this, this->Source(), info); }
  // Does nothing, so a call neither performs the step nor stores a result; a stored result would
  // make Eval skip the step.
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  [[gnu::always_inline]] T Compute(CExeNodeRuntimeInfo* info) {
    if (!info) [[unlikely]]
      return 0;
    char* p = info->SlotAddress(m_nOffset, m_bGlobal);
    using U = std::make_unsigned_t<T>;
    // Works in the unsigned type, so that passing the limit wraps and is not undefined: an int
    // slot holding 2147483647 with step 1 ends at -2147483648. A step of -1 becomes all ones, so 5
    // turns into 4.
    const U old = utilon::Load<U>(p);
    const U now = old + static_cast<U>(static_cast<T>(m_nStep));
    utilon::Store(p, now);
    // With 5 in the slot and step 1, prefix gives 6 and postfix gives 5; the slot holds 6 in both
    // cases.
    return static_cast<T>(Prefix ? now : old);
  }

 private:
  int32_t m_nOffset;
  bool m_bGlobal;
  int32_t m_nStep;
};

// --- Fused statements -----------------------------------------------------------

// slot = value: the address first, then the value, as the store node does.
template <class T, class R>
class CFusedStoreExeNode final : public CExeNode_Pointer, public CFusedSourceHolder {
 public:
  CFusedStoreExeNode(CExeNode* source, int32_t offset, bool global, OperandSpec<T>& value)
      : CExeNode_Pointer(ExeNodeClass::FusedStatement),
        CFusedSourceHolder(source, true),
        m_nOffset(offset),
        m_bGlobal(global),
        m_R(value) {
    SetConstType(source->GetConstType());
  }
  CExeNode* Clone(CExeNodeCloneInfo& info) const override { return CloneFusedSource(*this, Source(), info); }
  void Execute(CExeNodeRuntimeInfo* info) override { (void)Store(info); }
  EXEVO_NEVER_FOLD

 protected:
  // Used as an expression, the node still performs the store and yields the slot's address, or
  // null without a frame.
  void* CalcPointer(CExeNodeRuntimeInfo* info) override { return Store(info); }

 private:
  [[gnu::always_inline]] char* Store(CExeNodeRuntimeInfo* info) {
    // Without a frame only the write is skipped; the value is still read below, so its side
    // effects happen.
    char* p = info ? info->SlotAddress(m_nOffset, m_bGlobal) : nullptr;
    const T v = m_R.Read(info);
    if (p) [[likely]]
      utilon::Store(p, v);
    return p;
  }

  int32_t m_nOffset;
  bool m_bGlobal;
  R m_R;
};

// slot = l op r in one node: the address, then l, then r.
template <class T, class Op, class L, class R>
class CFusedStoreArithExeNode final : public CExeNode_Pointer, public CFusedSourceHolder {
 public:
  // The operands come from the value node under the store. That node is part of source, so owning
  // source keeps them alive.
  CFusedStoreArithExeNode(CExeNode* source, int32_t offset, bool global, OperandSpec<T>& l, OperandSpec<T>& r)
      : CExeNode_Pointer(ExeNodeClass::FusedStatement),
        CFusedSourceHolder(source, true),
        m_nOffset(offset),
        m_bGlobal(global),
        m_L(l),
        m_R(r) {
    SetConstType(source->GetConstType());
  }
  CExeNode* Clone(CExeNodeCloneInfo& info) const override { return CloneFusedSource(*this, Source(), info); }
  void Execute(CExeNodeRuntimeInfo* info) override { (void)Store(info); }
  EXEVO_NEVER_FOLD

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override { return Store(info); }

 private:
  [[gnu::always_inline]] char* Store(CExeNodeRuntimeInfo* info) {
    char* p = info ? info->SlotAddress(m_nOffset, m_bGlobal) : nullptr;
    const T a = m_L.Read(info);
    const T b = m_R.Read(info);
    const T v = Op::Apply(a, b);
    // The write comes after both reads because the slot may itself be an operand: x = x * 3 with 4
    // in x reads 4 and then stores 12.
    if (p) [[likely]]
      utilon::Store(p, v);
    return p;
  }

  int32_t m_nOffset;
  bool m_bGlobal;
  L m_L;
  R m_R;
};

// Outcome of a comparison as a bit index: 0 less, 1 equal, 2 greater,
// 3 unordered (a NaN operand).
template <class T>
[[gnu::always_inline]] inline unsigned Outcome(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // A NaN makes both tests below false and would come out as 0, less, so it has to be caught
    // first.
    if (std::isunordered(a, b)) [[unlikely]]
      return 3;
  }
  // The two tests never hold together, so the sum stays below 3: 2 and 5 give 0, equal values give
  // 1, 5 and 2 give 2.
  return static_cast<unsigned>(a == b) + 2u * static_cast<unsigned>(a > b);
}

// Each flag is 1 shifted left by its Outcome number, so the two numberings have to change
// together.
constexpr unsigned kLess = 1, kEqual = 2, kGreater = 4, kUnordered = 8;

// The outcomes for which a comparison of the kind is true.
unsigned CmpMask(int32_t kind) {
  // Unordered appears under not equal alone, the one comparison here that is true with a NaN. An
  // unknown kind gives 0, true for no outcome.
  switch (kind) {
    case EXE_CMP_EQUAL: return kEqual;
    case EXE_CMP_NOT_EQUAL: return kLess | kGreater | kUnordered;
    case EXE_CMP_GREATER: return kGreater;
    case EXE_CMP_GREATER_EQUAL: return kGreater | kEqual;
    case EXE_CMP_LESS: return kLess;
    case EXE_CMP_LESS_EQUAL: return kLess | kEqual;
    default: return 0;
  }
}

// Jumps when the comparison's outcome is in the mask.
template <class T, class L, class R>
class CFusedCmpJmpExeNode final : public CFusedJmpExeNode {
 public:
  // loopBack: the source is a loop's back jump, whose own offset (to the
  // loop's head) differs from this node's (past the head).
  CFusedCmpJmpExeNode(int32_t offset, CExeNode* source, unsigned mask, OperandSpec<T>& l, OperandSpec<T>& r,
                      bool loopBack)
      : CFusedJmpExeNode(offset, source), m_nMask(mask), m_L(l), m_R(r), m_bLoopBack(loopBack) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override {
    CExeNode* copy = CloneFusedSource(*this, GetSource(), info);
    // The copied source is the plain back jump, which FuseNode leaves as it is. Its own offset
    // leads to the head, whereas this node's offset would carry it past the loop's test.
    if (m_bLoopBack) return copy;
    // An offset set on this node after fusing is not known to the source, so it is handed to the
    // copy here.
    if (auto* j = dynamic_cast<CBaseJmpExeNode*>(copy)) j->SetOffset(m_nOffset);
    return copy;
  }
  bool Taken(CExeNodeRuntimeInfo* info) override {
    const T a = m_L.Read(info);
    const T b = m_R.Read(info);
    // The outcome picks one bit of the mask. For a jump on false over a < b the mask is 14: 3 and
    // 5 give outcome 0, bit 0 is clear, and the jump is not taken.
    return ((m_nMask >> Outcome(a, b)) & 1u) != 0;
  }

 private:
  unsigned m_nMask;
  L m_L;
  R m_R;
  bool m_bLoopBack;
};

// --- Matching ---------------------------------------------------------------------

template <class T>
constexpr ExeNodeClass kSlotReadTag = std::is_same_v<T, int32_t>   ? ExeNodeClass::GetPointerValueInt
                                      : std::is_same_v<T, int64_t> ? ExeNodeClass::GetPointerValueInt64
                                                                   : ExeNodeClass::GetPointerValueDouble;
template <class T>
constexpr ExeNodeClass kConstTag = std::is_same_v<T, int32_t>   ? ExeNodeClass::ConstInt
                                   : std::is_same_v<T, int64_t> ? ExeNodeClass::ConstInt64
                                                                : ExeNodeClass::ConstDouble;
template <class T>
using ConstClass = std::conditional_t<std::is_same_v<T, int32_t>, CConstExeNode_Int,
                                      std::conditional_t<std::is_same_v<T, int64_t>, CConstExeNode_Int64,
                                                         CConstExeNode_Double>>;

// A frame or global slot at a fixed offset: a CVarOffsetExeNode over a
// CConstExeNode_Int.
bool FixedSlot(CExeNode* address, int32_t& offset, bool& global) {
  // Accepts only an uncached address with a constant offset, and writes offset and global on
  // success alone. The offset is copied out, so a later change to that constant does not reach the
  // fused node.
  if (!address || address->GetClassTag() != ExeNodeClass::VarOffset) return false;
  auto* slot = static_cast<CVarOffsetExeNode*>(address);
  CExeNode* o = slot->GetChild();
  if (!slot->GetNull() || !o || o->GetClassTag() != ExeNodeClass::ConstInt) return false;
  offset = static_cast<CConstExeNode_Int*>(o)->Value();
  global = slot->IsGlobal();
  return true;
}

// An uncached read of a fixed slot, of the class with the given tag.
bool SlotRead(CExeNode* n, ExeNodeClass tag, int32_t& offset, bool& global) {
  // A cached read has to give its stored value, which the slot may no longer hold, so it is
  // refused here and left to its own getter.
  if (n->GetClassTag() != tag || !n->GetNull()) return false;
  return FixedSlot(dynamic_cast<COneChildExeNode*>(n)->GetChild(), offset, global);
}

// Declared ahead because the two functions recurse: Classify fuses an operator operand through
// FuseValue, which classifies that operator's operands in turn.
CExeNode* FuseValue(CExeNode* n, bool owns);

template <class T>
constexpr char kTypeChar = std::is_same_v<T, int32_t> ? 'i' : std::is_same_v<T, int64_t> ? 'l' : 'd';

// Tries the direct forms first and falls back to the node itself. n must not be null, since its
// tag is read without a test; the callers check their operands beforehand.
template <class T>
OperandSpec<T> Classify(CExeNode* n) {
  OperandSpec<T> s;
  s.node = n;
  if (SlotRead(n, kSlotReadTag<T>, s.offset, s.global)) {
    s.kind = Kind::SlotSame;
    return s;
  }
  // An int slot inside an int64 or double operation is converted as it is read. For int32_t the
  // test above has already caught it.
  if (SlotRead(n, ExeNodeClass::GetPointerValueInt, s.offset, s.global)) {
    s.kind = Kind::SlotInt;
    return s;
  }
  // Only a constant of type T qualifies, because it is read through a T pointer. An int constant
  // in a double expression goes through its getter.
  if (n->GetClassTag() == kConstTag<T>) {
    s.kind = Kind::Const;
    s.constant = static_cast<ConstClass<T>*>(n)->ValueAddress();
    return s;
  }
  // owns is false because n still belongs to the node being fused.
  if (CExeNode* f = FuseValue(n, false)) {
    s.owned.reset(f);
    // If f yields another type, the cast below fails and eval stays the virtual getter. An int sum
    // inside a double expression is therefore wrapped as int first and converted afterwards.
    s.node = f;
    // A fused operand of the wanted type is read by its own function.
    if (auto* e = dynamic_cast<CFusedEval<T>*>(f)) s.eval = e->eval;
  }
  return s;
}

enum class OpId { None, Add, Sub, Mul, Div, Mod };

// The operator and type ('i' int, 'l' int64, 'd' double) of an uncached
// +, -, *, / or % node with both operands; None for anything else.
OpId ArithOf(CExeNode* n, char& type) {
  // A cached operator has to give its stored value, and one that lacks an operand has nothing to
  // read, so both are refused.
  if (!n || !n->GetNull()) return OpId::None;
  auto* two = dynamic_cast<CTwoChildExeNode*>(n);
  if (!two || !two->GetLeft() || !two->GetRight()) return OpId::None;
  switch (n->GetClassTag()) {
    case ExeNodeClass::AddInt: type = 'i'; return OpId::Add;
    case ExeNodeClass::SubInt: type = 'i'; return OpId::Sub;
    case ExeNodeClass::MulInt: type = 'i'; return OpId::Mul;
    case ExeNodeClass::AddInt64: type = 'l'; return OpId::Add;
    case ExeNodeClass::SubInt64: type = 'l'; return OpId::Sub;
    case ExeNodeClass::MulInt64: type = 'l'; return OpId::Mul;
    case ExeNodeClass::AddDouble: type = 'd'; return OpId::Add;
    case ExeNodeClass::SubDouble: type = 'd'; return OpId::Sub;
    case ExeNodeClass::MulDouble: type = 'd'; return OpId::Mul;
    default: break;
  }
  // Division and remainder are told by class and not by tag. Only division has a double form; when
  // no class fits, type becomes 0 and the node is refused.
  type = dynamic_cast<CDivExeNode_Int*>(n) || dynamic_cast<CModExeNode_Int*>(n)       ? 'i'
         : dynamic_cast<CDivExeNode_Int64*>(n) || dynamic_cast<CModExeNode_Int64*>(n) ? 'l'
         : dynamic_cast<CDivExeNode_Double*>(n)                                        ? 'd'
                                                                                       : 0;
  if (!type) return OpId::None;
  return dynamic_cast<CDivExeNode*>(n) ? OpId::Div : OpId::Mod;
}

// Calls f with the operator class (a type_identity); Mod exists for integers only.
template <class T, class F>
CExeNode* WithOp(OpId op, F&& f) {
  switch (op) {
    case OpId::Add: return f(std::type_identity<AddOp>{});
    case OpId::Sub: return f(std::type_identity<SubOp>{});
    case OpId::Mul: return f(std::type_identity<MulOp>{});
    case OpId::Div: return f(std::type_identity<DivOp>{});
    case OpId::Mod:
      // For double this branch is compiled out, and Mod would end in the null result, which means
      // not fused.
      if constexpr (!std::is_floating_point_v<T>) return f(std::type_identity<ModOp>{});
      break;
    case OpId::None: break;
  }
  return nullptr;
}

// Called only after ArithOf has accepted source, which is why the cast and both children are used
// without a test.
template <class T>
CExeNode* MakeArith(CExeNode* source, bool owns, OpId op) {
  auto* two = dynamic_cast<CTwoChildExeNode*>(source);
  OperandSpec<T> l = Classify<T>(two->GetLeft());
  OperandSpec<T> r = Classify<T>(two->GetRight());
  // The nested calls settle the operator, the left form and the right form in turn, and the
  // innermost one names a concrete class. The specs are captured by reference because the node's
  // constructor moves out of them.
  return WithOp<T>(op, [&](auto opt) {
    return WithOperand<T>(l.kind, [&](auto lt) {
      return WithOperand<T>(r.kind, [&](auto rt) -> CExeNode* {
        using Op = typename decltype(opt)::type;
        using L = typename decltype(lt)::type;
        using R = typename decltype(rt)::type;
        return new CFusedArithExeNode<T, Op, L, R>(source, owns, l, r);
      });
    });
  });
}

// The fused form of an uncached +, -, *, / or % node; null for anything else.
CExeNode* FuseValue(CExeNode* n, bool owns) {
  char type = 0;
  const OpId op = ArithOf(n, type);
  if (op == OpId::None) return nullptr;
  if (type == 'i') return MakeArith<int32_t>(n, owns, op);
  if (type == 'l') return MakeArith<int64_t>(n, owns, op);
  return MakeArith<double>(n, owns, op);
}

template <class T>
CExeNode* MakeStore(CExeNode* store) {
  auto* s = dynamic_cast<CSetPointerValueExeNode*>(store);
  int32_t offset = 0;
  bool global = false;
  if (!s || !s->GetRight() || !FixedSlot(s->GetLeft(), offset, global)) return nullptr;
  CExeNode* value = s->GetRight();
  char type = 0;
  const OpId op = ArithOf(value, type);
  // The types have to agree, since the operator works in its own type. An int 2147483647 + 1
  // stored into an int64 slot must give -2147483648, so that sum becomes a separate operand below
  // and is converted after it has wrapped.
  if (op != OpId::None && type == kTypeChar<T>) {
    // A value computed by an operator of the slot's type is stored by the same node.
    auto* two = dynamic_cast<CTwoChildExeNode*>(value);
    OperandSpec<T> l = Classify<T>(two->GetLeft());
    OperandSpec<T> r = Classify<T>(two->GetRight());
    return WithOp<T>(op, [&](auto opt) {
      return WithOperand<T>(l.kind, [&](auto lt) {
        return WithOperand<T>(r.kind, [&](auto rt) -> CExeNode* {
          using Op = typename decltype(opt)::type;
          using L = typename decltype(lt)::type;
          using R = typename decltype(rt)::type;
          return new CFusedStoreArithExeNode<T, Op, L, R>(store, offset, global, l, r);
        });
      });
    });
  }
  OperandSpec<T> v = Classify<T>(value);
  return WithOperand<T>(v.kind, [&](auto vt) -> CExeNode* {
    using R = typename decltype(vt)::type;
    return new CFusedStoreExeNode<T, R>(store, offset, global, v);
  });
}

template <class T, bool Prefix>
CExeNode* MakeStep(CExeNode* step) {
  auto* s = dynamic_cast<CIncPointerValueExeNode*>(step);
  int32_t offset = 0;
  bool global = false;
  if (!s || !FixedSlot(s->GetChild(), offset, global)) return nullptr;
  return new CFusedStepExeNode<T, Prefix>(step, offset, global, s->GetStep());
}

template <class T>
CExeNode* MakeCmpJmp(CExeNode* jump, int32_t offset, bool jumpWhenTrue, CCmpExeNode* cmp, bool loopBack = false) {
  if (!cmp->GetLeft() || !cmp->GetRight()) return nullptr;
  const unsigned whenTrue = CmpMask(cmp->CmpType());
  // For a jump on false the mask is inverted within the four outcome bits. For a < b that turns 1
  // into 14, which includes unordered; using the mask of >= instead, 6, would miss the jump on a
  // NaN.
  const unsigned mask = jumpWhenTrue ? whenTrue : (~whenTrue & 15u);
  OperandSpec<T> l = Classify<T>(cmp->GetLeft());
  OperandSpec<T> r = Classify<T>(cmp->GetRight());
  return WithOperand<T>(l.kind, [&](auto lt) {
    return WithOperand<T>(r.kind, [&](auto rt) -> CExeNode* {
      using L = typename decltype(lt)::type;
      using R = typename decltype(rt)::type;
      // With loopBack the operands belong to the loop head's source and not to jump, so the head
      // has to outlive this node.
      return new CFusedCmpJmpExeNode<T, L, R>(offset, jump, mask, l, r, loopBack);
    });
  });
}

// The fused jump over the comparison that jump tests; with loopBack the
// node stands for the back jump `back` instead, jumping by offset.
CExeNode* FuseCondJump(CExeNode* jump, bool jumpWhenTrue, CExeNode* back = nullptr, int32_t offset = 0) {
  auto* j = dynamic_cast<CBaseJmpExeNode*>(jump);
  auto* holder = dynamic_cast<COneChildExeNode*>(jump);
  CExeNode* c = holder ? holder->GetChild() : nullptr;
  if (!j || !c || !c->GetNull()) return nullptr;
  const auto tag = static_cast<unsigned>(c->GetClassTag());
  const auto first = static_cast<unsigned>(ExeNodeClass::EqualInt);
  if (tag < first || tag > static_cast<unsigned>(ExeNodeClass::LessEqualDouble)) return nullptr;
  auto* cmp = dynamic_cast<CCmpExeNode*>(c);
  if (!cmp) return nullptr;
  CExeNode* source = back ? back : jump;
  const int32_t d = back ? offset : j->GetOffset();
  // This relies on the comparison tags standing in blocks of six per operand type, in the order
  // int, int64, double. A tag 7 places after EqualInt gives 7 / 6 = 1, so int64. A tag added
  // inside the range would break the choice.
  switch ((tag - first) / 6) {
    case 0: return MakeCmpJmp<int32_t>(source, d, jumpWhenTrue, cmp, back != nullptr);
    case 1: return MakeCmpJmp<int64_t>(source, d, jumpWhenTrue, cmp, back != nullptr);
    default: return MakeCmpJmp<double>(source, d, jumpWhenTrue, cmp, back != nullptr);
  }
}

// A loop's back jump at i to its head j, a fused jump out of the loop to
// i + 1 when its comparison fails, becomes the comparison itself: when it
// holds, the loop goes on past the head (j + 1), else it ends. The head
// still runs once on entry and for continue; the comparison is evaluated
// once per round as before.
void FuseLoopBacks(CMultiChildExeNode* list, int32_t& fused) {
  const int32_t n = list->GetChildCount();
  for (int32_t i = 0; i < n; ++i) {
    CExeNode* back = list->GetChild(i);
    if (!back || back->GetClassTag() != ExeNodeClass::Jmp) continue;
    // An offset counts from the statement after the jump: with i = 10 and offset -6, j is 5.
    const int32_t j = i + 1 + static_cast<CJmpExeNode*>(back)->GetOffset();
    if (j < 0 || j >= i) continue;
    CExeNode* head = list->GetChild(j);
    if (!head || head->GetClassTag() != ExeNodeClass::FusedJmp) continue;
    auto* fusedHead = static_cast<CFusedJmpExeNode*>(head);
    CExeNode* test = fusedHead->GetSource();
    // The head must be a jump on false that leaves to the statement right after the back jump;
    // with j = 5 and i = 10 its offset has to be 5. Otherwise falling through here would leave the
    // loop at a different place than the head does.
    if (!test || test->GetClassTag() != ExeNodeClass::FalseJmp || j + 1 + fusedHead->GetOffset() != i + 1) continue;
    // The sense turns round: the head leaves on false, this node goes back on true. In the same
    // example the offset is -5, and 11 - 5 = 6 is the first statement after the head.
    CExeNode* f = FuseCondJump(test, true, back, j - i);
    if (!f) continue;
    // f already owns the old jump as its source, so the list has to give it up before the place is
    // refilled.
    list->TakeChild(i);
    list->SetChild(i, f);
    ++fused;
  }
}

CExeNode* FuseStatement(CExeNode* n) {
  // A null result means that n has been neither changed nor taken over, so the caller keeps it.
  switch (n->GetClassTag()) {
    case ExeNodeClass::FalseJmp: return FuseCondJump(n, false);
    case ExeNodeClass::TrueJmp: return FuseCondJump(n, true);
    case ExeNodeClass::SetPointerValueInt: return MakeStore<int32_t>(n);
    case ExeNodeClass::SetPointerValueInt64: return MakeStore<int64_t>(n);
    case ExeNodeClass::SetPointerValueDouble: return MakeStore<double>(n);
    case ExeNodeClass::PreIncInt: return MakeStep<int32_t, true>(n);
    case ExeNodeClass::PostIncInt: return MakeStep<int32_t, false>(n);
    case ExeNodeClass::PreIncInt64: return MakeStep<int64_t, true>(n);
    case ExeNodeClass::PostIncInt64: return MakeStep<int64_t, false>(n);
    default: return FuseValue(n, true);
  }
}

int32_t FuseList(CMultiChildExeNode* list) {
  int32_t fused = 0;
  for (int32_t i = 0; i < list->GetChildCount(); ++i) {
    CExeNode* child = list->GetChild(i);
    if (!child) continue;
    const ExeNodeClass tag = child->GetClassTag();
    // A nested list is rewritten in place and keeps its position; only the replacements inside it
    // are counted.
    if (tag == ExeNodeClass::Sentences || tag == ExeNodeClass::Program) {
      fused += exevo::FuseTree(child);
      continue;
    }
    CExeNode* f = FuseStatement(child);
    if (!f) continue;
    // One node takes the place of one node at the same index, so the relative jump offsets in the
    // list stay right.
    list->TakeChild(i);
    list->SetChild(i, f);
    ++fused;
  }
  // Has to follow the loop above, since it looks for heads that are already FusedJmp nodes.
  FuseLoopBacks(list, fused);
  return fused;
}

}  // namespace

int32_t exevo::FuseTree(CExeNode* root) {
  if (!root) return 0;
  const ExeNodeClass tag = root->GetClassTag();
  if (tag != ExeNodeClass::Sentences && tag != ExeNodeClass::Program) return 0;
  return FuseList(dynamic_cast<CMultiChildExeNode*>(root));
}

CExeNode* exevo::FuseNode(CExeNode* node) {
  if (!node) return nullptr;
  // When f is not null it has taken over node, so the caller must go on with the returned pointer
  // alone.
  CExeNode* f = FuseStatement(node);
  return f ? f : node;
}

CExeNode* exevo::FusedSource(CExeNode* node) {
  if (!node) return nullptr;
  // Fused jumps keep their source in CFusedJmpExeNode and not in a CFusedSourceHolder, so they
  // need a test of their own.
  if (node->GetClassTag() == ExeNodeClass::FusedJmp) return static_cast<CFusedJmpExeNode*>(node)->GetSource();
  if (auto* holder = dynamic_cast<CFusedSourceHolder*>(node)) return holder->Source();
  return node;
}
