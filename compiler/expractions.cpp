// Reduce actions of expressions: operators with their type rules and
// constant folding, the schema-free factors (literals, constants, variables,
// parentheses, "&") and places (variables, members, elements).
//
// A value missing from the stack comes from a construct whose meaning is not
// built yet; the actions then give no value either.
#include <cmath>
#include <memory>

#include "compiler/actionkit.h"
#include "compiler/schema.h"
#include "compiler/scripttext.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/operand.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/pointernodes.h"

namespace qor::actions {
namespace {

using ExprPtr = std::unique_ptr<CNonterminalInfo_Expr>;

// Two-operand operators report this text when their operand types do not fit; increments and
// member access use the next one.
constexpr char16_t kBadOperator[] = u"操作符非法";
constexpr char16_t kIllegalOperator[] = u"非法的操作符";

// Turns a merged kind back into the unit's type definition for a result. Kinds outside these five
// give null, so Binary narrows the kind before asking.
const CNonterminalInfo_TypeDefine* KindDefine(CCompilerInfo* unit, CompilerDataType kind) {
  switch (kind) {
    case DATATYPE_BOOL: return unit->BoolTypeDefine();
    case DATATYPE_INT: return unit->IntTypeDefine();
    case DATATYPE_INT64: return unit->Int64TypeDefine();
    case DATATYPE_DOUBLE: return unit->DoubleTypeDefine();
    case DATATYPE_STRING: return unit->StringTypeDefine();
    default: return nullptr;
  }
}

// The common kind of two plain operands, or false.
bool CommonKind(CNonterminalInfo_Expr* l, CNonterminalInfo_Expr* r, CompilerDataType& kind) {
  // The merge works on the local copies and its result is read back from a. On false the out
  // parameter stays unwritten, so a caller must not read it then. KindOf does not tell a pointer
  // apart here; callers test IsPlain first.
  CompilerDataType a = KindOf(l->DataType());
  CompilerDataType b = KindOf(r->DataType());
  if (!CCompilerInfo::MergeDataType(a, b)) return false;
  kind = a;
  return true;
}

// --- Equality ----------------------------------------------------------------

CExeNode* EqualNode(bool equal, CompilerDataType kind, CExeNode* a, CExeNode* b) {
// The cast gives both arms of the conditional a common pointer type; without it the two node
// classes would not convert to each other. Bool operands share the Int nodes.
#define VORN_EQ(Type) equal ? static_cast<CExeNode*>(new CEqualExeNode_##Type(a, b)) : new CNotEqualExeNode_##Type(a, b)
  switch (kind) {
    case DATATYPE_BOOL:
    case DATATYPE_INT: return VORN_EQ(Int);
    case DATATYPE_INT64: return VORN_EQ(Int64);
    case DATATYPE_DOUBLE: return VORN_EQ(Double);
    case DATATYPE_CURVE2D: return VORN_EQ(Curve2d);
    case DATATYPE_CURVE3D: return VORN_EQ(Curve3d);
    case DATATYPE_SURFACE: return VORN_EQ(Surface);
    case DATATYPE_POLYGON: return VORN_EQ(Polygon);
    case DATATYPE_BODY: return VORN_EQ(Body);
    case DATATYPE_STREAM: return VORN_EQ(Stream);
    case DATATYPE_STRING: return VORN_EQ(String);
    default: return nullptr;
  }
#undef VORN_EQ
}

// Stack entries count from the top: right operand 1, operator 2, left operand 3. Operand types are
// checked while the nodes still belong to their stack entries; GetExeNode(true) then detaches a
// node for the new parent. The left operand's expression object is reused for the result, which is
// why it is taken last.
CNonterminalInfo* Equality(CCompilerStack* stack, bool equal, CCompilerInfo* unit) {
  auto* l = PeekAs<CNonterminalInfo_Expr>(stack, 3);
  auto* r = PeekAs<CNonterminalInfo_Expr>(stack, 1);
  if (!l || !r) return nullptr;
  const int32_t at = Pos(stack, 2);
  const bool lp = !IsPlain(l->DataType()), rp = !IsPlain(r->DataType());
  // Receives nodes that are already detached. The whole type object is replaced, since changing
  // just the base would keep the pointer levels and make the result a pointer to bool.
  auto pointerEq = [&](CExeNode* a, CExeNode* b) -> CNonterminalInfo* {
    ExprPtr v(TakeAs<CNonterminalInfo_Expr>(stack, 3));
    CExeNode* n = equal ? static_cast<CExeNode*>(new CEqualExeNode_Pointer(a, b)) : new CNotEqualExeNode_Pointer(a, b);
    v->SetExeNode(n);
    v->SetDataType(new CNonterminalInfo_DataType(unit->BoolTypeDefine()));
    v->m_ReadOnly = true;
    return v.release();
  };
  if (lp) {
    // The integer constant 0 stands for the null pointer, so p == 0 becomes a pointer comparison
    // with a null constant. The original 0 node stays with the right stack entry. A plain operand
    // other than this zero is an error.
    if (IsZeroIntConst(r)) return pointerEq(l->GetExeNode(true), new CConstExeNode_Pointer(nullptr));
    if (rp) {
      CExeNode* a = l->GetExeNode(true);
      return pointerEq(a, r->GetExeNode(true));
    }
    return Fail(at, kBadOperator);
  }
  if (rp) {
    // For 0 == p the operands change places, which does not alter an equality. The reused left
    // expression still holds the 0 node, and SetExeNode deletes it when the comparison goes in.
    if (IsZeroIntConst(l)) return pointerEq(r->GetExeNode(true), new CConstExeNode_Pointer(nullptr));
    return Fail(at, kBadOperator);
  }
  CompilerDataType kind;
  CExeNode* node = nullptr;
  // An object handle and an integer have no common kind, yet a handle may be compared with
  // constant 0. The zero is replaced by the empty handle of the other side's kind, so curve == 0
  // tests for an empty curve. On this path kind is unset and must not be used.
  if (!CommonKind(l, r, kind)) {
    CompilerDataType lk = KindOf(l->DataType()), rk = KindOf(r->DataType());
    if (IsZeroIntConst(r) && IsObjectDataType(lk)) {
      node = EqualNode(equal, lk, l->GetExeNode(true), EmptyHandle(lk));
    } else if (IsZeroIntConst(l) && IsObjectDataType(rk)) {
      node = EqualNode(equal, rk, r->GetExeNode(true), EmptyHandle(rk));
    } else {
      return Fail(at, kBadOperator);
    }
  } else {
    // Having a common kind is not enough: two structs, for example, may agree on a kind for which
    // EqualNode has no node and would return null.
    if (!(IsNumericKind(kind) || IsObjectDataType(kind))) return Fail(at, kBadOperator);
    CExeNode* a = l->GetExeNode(true);
    node = EqualNode(equal, kind, a, r->GetExeNode(true));
  }
  ExprPtr v(TakeAs<CNonterminalInfo_Expr>(stack, 3));
  v->SetExeNode(node);
  // Both operands are plain here, so exchanging the base is enough, unlike in the pointer case.
  v->DataType()->SetBase(unit->BoolTypeDefine());
  v->m_ReadOnly = true;
  return v.release();
}

// --- Other two-operand operators ----------------------------------------------

enum class Op { Or, And, BitOr, BitXor, BitAnd, Ge, Le, Gt, Lt, Add, Sub, Mul, Div, Mod };

// The caller has already limited op to the four comparisons and kind to a numeric one. Each
// expanded switch returns on every path, so control never runs on into the next kind; whatever is
// neither Int64 nor Double is compared by the Int nodes.
CExeNode* CompareNode(Op op, CompilerDataType kind, CExeNode* a, CExeNode* b) {
#define VORN_CMP(Type)                                                  \
  switch (op) {                                                         \
    case Op::Ge: return new CGreateEqualExeNode_##Type(a, b);           \
    case Op::Le: return new CLessEqualExeNode_##Type(a, b);             \
    case Op::Gt: return new CGreateThanExeNode_##Type(a, b);            \
    default: return new CLessThanExeNode_##Type(a, b);                  \
  }
  if (kind == DATATYPE_INT64) {
    VORN_CMP(Int64)
  }
  if (kind == DATATYPE_DOUBLE) {
    VORN_CMP(Double)
  }
  VORN_CMP(Int)
#undef VORN_CMP
}

// The default arm is BitAnd and the last expansion serves Int64. Both rest on Binary having
// admitted just the three bit operators and integer kinds.
CExeNode* BitNode(Op op, CompilerDataType kind, CExeNode* a, CExeNode* b) {
#define VORN_BIT(Type)                                               \
  switch (op) {                                                      \
    case Op::BitOr: return new CMathOrExeNode_##Type(a, b);          \
    case Op::BitXor: return new CMathXorExeNode_##Type(a, b);        \
    default: return new CMathAndExeNode_##Type(a, b);                \
  }
  if (kind == DATATYPE_BOOL) {
    VORN_BIT(Bool)
  }
  if (kind == DATATYPE_INT) {
    VORN_BIT(Int)
  }
  VORN_BIT(Int64)
#undef VORN_BIT
}

// Mod leaves the switch by its default arm and is built after it, because there is a modulus node
// for the two integer kinds but none for Double. Binary refuses a Double modulus beforehand, so
// the null at the end is not reached from there.
CExeNode* ArithNode(Op op, CompilerDataType kind, CExeNode* a, CExeNode* b) {
#define VORN_ARITH(Type)                                         \
  switch (op) {                                                  \
    case Op::Add: return new CAddExeNode_##Type(a, b);           \
    case Op::Sub: return new CSubExeNode_##Type(a, b);           \
    case Op::Mul: return new CMulExeNode_##Type(a, b);           \
    case Op::Div: return new CDivExeNode_##Type(a, b);           \
    default: break;                                              \
  }
  if (kind == DATATYPE_INT) {
    VORN_ARITH(Int)
    return new CModExeNode_Int(a, b);
  }
  if (kind == DATATYPE_INT64) {
    VORN_ARITH(Int64)
    return new CModExeNode_Int64(a, b);
  }
  VORN_ARITH(Double)
  return nullptr;
#undef VORN_ARITH
}

// The folded constant of a op b, both constant; null for "除0错".
CExeNode* Fold(Op op, CompilerDataType kind, CExeNode* a, CExeNode* b) {
  // Constant nodes need no running program, hence the null argument when they are read. Both
  // operands are read in the merged kind, so an integer constant next to a double one is read as a
  // double. The nodes are not consumed; freeing them is up to the caller.
  if (kind == DATATYPE_INT) {
    const int32_t x = a->GetInt(nullptr), y = b->GetInt(nullptr);
    switch (op) {
      // Sums, differences and products go through helpers, as overflow of a bare signed operator
      // is undefined in C++ and would happen inside the compiler itself.
      case Op::Add: return new CConstExeNode_Int(exevo::Add32(x, y));
      case Op::Sub: return new CConstExeNode_Int(exevo::Sub32(x, y));
      case Op::Mul: return new CConstExeNode_Int(exevo::Mul32(x, y));
      // Zero is sorted out first. That leaves the smallest integer divided by -1, whose quotient
      // does not fit the type, for the helper to deal with.
      case Op::Div: return y == 0 ? nullptr : new CConstExeNode_Int(exevo::SafeDiv(x, y));
      default: return y == 0 ? nullptr : new CConstExeNode_Int(exevo::SafeMod(x, y));
    }
  }
  if (kind == DATATYPE_INT64) {
    const int64_t x = a->GetInt64(nullptr), y = b->GetInt64(nullptr);
    switch (op) {
      case Op::Add: return new CConstExeNode_Int64(exevo::Add64(x, y));
      case Op::Sub: return new CConstExeNode_Int64(exevo::Sub64(x, y));
      case Op::Mul: return new CConstExeNode_Int64(exevo::Mul64(x, y));
      case Op::Div: return y == 0 ? nullptr : new CConstExeNode_Int64(exevo::SafeDiv(x, y));
      default: return y == 0 ? nullptr : new CConstExeNode_Int64(exevo::SafeMod(x, y));
    }
  }
  const double x = a->GetDouble(nullptr), y = b->GetDouble(nullptr);
  switch (op) {
    case Op::Add: return new CConstExeNode_Double(x + y);
    case Op::Sub: return new CConstExeNode_Double(x - y);
    case Op::Mul: return new CConstExeNode_Double(x * y);
    // A divisor closer to zero than 1e-12 counts as zero: 1.0 / 1e-13 is reported as a division by
    // zero, while 1.0 / 1e-12 is folded. Mod does not get here, since the caller rejects it for
    // doubles.
    default: return std::fabs(y) < 1e-12 ? nullptr : new CConstExeNode_Double(x / y);
  }
}

// Each case checks the types, detaches the operand nodes, and sets node and result; the common
// tail then puts both into the left operand's expression. Pointer arithmetic returns early because
// it keeps the left type.
CNonterminalInfo* Binary(CCompilerStack* stack, Op op, CCompilerInfo* unit) {
  auto* l = PeekAs<CNonterminalInfo_Expr>(stack, 3);
  auto* r = PeekAs<CNonterminalInfo_Expr>(stack, 1);
  if (!l || !r) return nullptr;
  const int32_t at = Pos(stack, 2);
  const bool lp = !IsPlain(l->DataType()), rp = !IsPlain(r->DataType());
  CompilerDataType kind = DATATYPE_VOID;
  // The short circuit keeps pointers away from CommonKind, which looks at kinds alone. When common
  // is false, kind stays DATATYPE_VOID.
  const bool common = !lp && !rp && CommonKind(l, r, kind);
  const CNonterminalInfo_TypeDefine* result = nullptr;
  CExeNode* node = nullptr;
  switch (op) {
    case Op::Or:
    case Op::And: {
      // The merged kind must be bool itself; two integers are not accepted as truth values.
      if (!common || kind != DATATYPE_BOOL) return Fail(at, kBadOperator);
      CExeNode* a = l->GetExeNode(true);
      CExeNode* b = r->GetExeNode(true);
      node = op == Op::Or ? static_cast<CExeNode*>(new COrExeNode_Bool(a, b)) : new CAndExeNode_Bool(a, b);
      result = unit->BoolTypeDefine();
      break;
    }
    case Op::BitOr:
    case Op::BitXor:
    case Op::BitAnd: {
      if (!common || !IsIntegerKind(kind)) return Fail(at, kBadOperator);
      CExeNode* a = l->GetExeNode(true);
      node = BitNode(op, kind, a, r->GetExeNode(true));
      // The result keeps the merged kind, so bool combined with bool stays bool instead of
      // widening to an integer.
      result = KindDefine(unit, kind);
      break;
    }
    case Op::Ge:
    case Op::Le:
    case Op::Gt:
    case Op::Lt: {
      if (!common || !IsNumericKind(kind)) return Fail(at, kBadOperator);
      CExeNode* a = l->GetExeNode(true);
      node = CompareNode(op, kind, a, r->GetExeNode(true));
      result = unit->BoolTypeDefine();
      break;
    }
    case Op::Add:
    case Op::Sub:
      // A pointer may stand on the left side alone: p + 1 passes, 1 + p and p - q are errors.
      if (rp) return Fail(at, kBadOperator);
      if (lp) {
        CompilerDataType rk = KindOf(r->DataType());
        if (rk != DATATYPE_INT && rk != DATATYPE_INT64) return Fail(at, kBadOperator);
        CExeNode* a = l->GetExeNode(true);
        CExeNode* b = r->GetExeNode(true);
        node = op == Op::Add ? static_cast<CExeNode*>(new CAddExeNode_Pointer(a, b)) : new CSubExeNode_Pointer(a, b);
        ExprPtr v(TakeAs<CNonterminalInfo_Expr>(stack, 3));
        // The type is left as it was, so the result is a pointer of the same type as the left
        // operand.
        v->SetExeNode(node);
        return v.release();
      }
      // Strings support joining and nothing else here. A string subtraction falls through to the
      // arithmetic cases and is refused there by the numeric test.
      if (common && kind == DATATYPE_STRING && op == Op::Add) {
        CExeNode* a = l->GetExeNode(true);
        node = new CMergeExeNode_String(a, r->GetExeNode(true));
        result = unit->StringTypeDefine();
        break;
      }
      [[fallthrough]];
    case Op::Mul:
    case Op::Div:
    case Op::Mod: {
      if (!common || kind == DATATYPE_BOOL || !IsNumericKind(kind)) return Fail(at, kBadOperator);
      if (kind == DATATYPE_DOUBLE && op == Op::Mod) return Fail(at, kBadOperator);
      // The nodes are merely looked at, so a failed fold leaves them with their stack entries. A
      // folded result is a constant again, which lets chains shrink: 1 + 2 + 3 becomes 3 + 3 and
      // then 6. In 2 + x + 3 the left side is already a run-time sum, so nothing folds.
      if (IsConstNode(l->GetExeNode(false)) && IsConstNode(r->GetExeNode(false))) {
        node = Fold(op, kind, l->GetExeNode(false), r->GetExeNode(false));
        if (!node) return Fail(at, u"除0错");
        // Fold took just the values. The left node is detached before it is deleted so that
        // SetExeNode below cannot delete it a second time; the right node stays with its stack
        // entry.
        delete l->GetExeNode(true);
      } else {
        CExeNode* a = l->GetExeNode(true);
        node = ArithNode(op, kind, a, r->GetExeNode(true));
      }
      result = KindDefine(unit, kind);
      break;
    }
  }
  ExprPtr v(TakeAs<CNonterminalInfo_Expr>(stack, 3));
  v->SetExeNode(node);
  v->DataType()->SetBase(result);
  v->m_ReadOnly = true;
  return v.release();
}

// --- Increments ------------------------------------------------------------------

// The step an increment of the value passes: s for integers, s times the
// element size for pointers; 0 for kinds that have no increment.
int32_t IncrementStep(const CNonterminalInfo_DataType* type, int32_t s) {
  if (type->Levels() > 0) {
    // An array has no pointer variable of its own that could be moved, so it has no increment.
    if (type->DimensionCount() > 0) return 0;
    // A single-level pointer moves by the size of its base, a deeper one by the 8 bytes of a
    // pointer. With a base of 4 bytes, s = -1 gives -4. An absent base gives 0, which the caller
    // treats as not incrementable.
    const int32_t element = type->Levels() == 1 ? (type->Base() ? type->Base()->m_Size : 0) : 8;
    return s * element;
  }
  CompilerDataType kind = KindOf(type);
  return kind == DATATYPE_INT || kind == DATATYPE_INT64 ? s : 0;
}

// The operand arrives as a value, that is, as a read node which PlaceValue put around an address.
// The increment recovers that address and builds a node that reads and writes there. Prefix and
// postfix forms have operand and operator in opposite stack entries, so both positions are passed
// in.
CNonterminalInfo* Increment(CCompilerStack* stack, int operand, int opEntry, int32_t s, bool prefix) {
  auto* v = PeekAs<CNonterminalInfo_Expr>(stack, operand);
  if (!v) return nullptr;
  const int32_t at = Pos(stack, opEntry);
  CExeNode* node = v->GetExeNode(false);
  const int32_t step = IncrementStep(v->DataType(), s);
  // Repeated increments are merged into the existing node: ++ ++i adds 1 to its step and yields
  // one node with step 2.
  if (auto* inc = dynamic_cast<CIncPointerValueExeNode*>(node)) {
    inc->AddStep(step);
  } else if (auto* read = dynamic_cast<CGetPointerValueExeNode*>(node); read && step != 0) {
    // The address is taken out of the read node, which SetExeNode then deletes without it.
    CExeNode* address = read->TakeChild();
    CExeNode* made;
    if (v->DataType()->Levels() > 0) {
      made = prefix ? static_cast<CExeNode*>(new CPreIncPointerValueExeNode_Pointer(address, step))
                    : new CPostIncPointerValueExeNode_Pointer(address, step);
    } else if (KindOf(v->DataType()) == DATATYPE_INT) {
      made = prefix ? static_cast<CExeNode*>(new CPreIncPointerValueExeNode_Int(address, step))
                    : new CPostIncPointerValueExeNode_Int(address, step);
    } else {
      // Pointers and Int are handled above, and other kinds had step 0, so Int64 is what remains.
      made = prefix ? static_cast<CExeNode*>(new CPreIncPointerValueExeNode_Int64(address, step))
                    : new CPostIncPointerValueExeNode_Int64(address, step);
    }
    v->SetExeNode(made);
  } else {
    // Literals, constants and computed values have no address to write to and end up here, as do
    // kinds without a step.
    return Fail(at, kIllegalOperator);
  }
  v = TakeAs<CNonterminalInfo_Expr>(stack, operand);
  v->m_ReadOnly = true;
  return v;
}

// --- Places ----------------------------------------------------------------------

// A place of reference type holds the address of its target: load it.
void FollowReference(CNonterminalInfo_VarVisitor* place) {
  if (!place->DataType()->IsReference()) return;
  // The old address is detached before the load node is set, so it lives on as the child of the
  // load. The flag is cleared so that later steps treat the place as an ordinary one and do not
  // load a second time.
  place->SetExeNode(new CGetPointerValueExeNode_Pointer(place->GetExeNode(true)));
  place->DataType()->SetReference(false);
}

CNonterminalInfo_VarVisitor* NewPlace(const CNonterminalInfo_DataType* type, CExeNode* address, bool readOnly) {
  // The type is copied because a place may change it, as FollowReference does, while the
  // declaration has to keep its own. The place takes over the address node.
  auto* place = new CNonterminalInfo_VarVisitor(CopyType(type));
  place->SetExeNode(address);
  place->m_ReadOnly = readOnly;
  return place;
}

// Points into the text held by the stack entry, so it is valid as long as that entry stays there.
// Null means the entry is not a string.
const std::u16string* NameOf(CCompilerStack* stack, int k) {
  if (auto* s = PeekAs<CNonterminalInfo_String>(stack, k)) return &s->Text();
  return nullptr;
}

// Works out the address of the member as owner address plus offset, and returns a place, not a
// value. How the owner's address is found depends on the operator and on the node that yields the
// owner.
CNonterminalInfo* Member(CCompilerStack* stack, bool arrow, CCompilerInfo* unit) {
  auto* factor = PeekAs<CNonterminalInfo_Expr>(stack, 3);
  const std::u16string* name = NameOf(stack, 1);
  if (!factor || !name) return nullptr;
  const int32_t at = Pos(stack, 2);
  const CNonterminalInfo_DataType* type = factor->DataType();
  // A dot needs the object itself and an arrow exactly one pointer level, so a pointer to a
  // pointer is refused by both.
  if (type->Levels() != (arrow ? 1 : 0) || !type->Base()) return Fail(at, kIllegalOperator);
  const CNonterminalInfo_VarDefine* member = type->Base()->FindMember(*name);
  if (!member) return Fail(at, kIllegalOperator);
  CExeNode* offset = new CConstExeNode_Int(member->m_Offset);
  CExeNode* address = nullptr;
  // A member is read-only if it is declared so or if its owner is.
  bool readOnly = member->m_IsConst || factor->m_ReadOnly;
  CExeNode* node = factor->GetExeNode(false);
  if (arrow) {
    // The value of a pointer is already the address of the object.
    address = new CAddExeNode_Pointer(factor->GetExeNode(true), offset);
  } else if (auto* read = dynamic_cast<CGetPointerValueExeNode*>(node)) {
    // The object would be read from memory; the read is dropped and its address used instead. An
    // object at 100 with the member at offset 8 gives 108, and just the member is read later.
    address = new CAddExeNode_Pointer(read->TakeChild(), offset);
  } else if (auto* call = dynamic_cast<CParamReturnFuncCallExeNode*>(node)) {
    // A call result has no address yet, so a temporary of the result type is reserved, in global
    // memory at scope level 0 and on the stack otherwise. The call is told to store there before
    // its node becomes the base of the member address.
    const bool global = unit->ScopeLevel() == 0;
    const int32_t temp = global ? unit->GlobalAlloc(type) : unit->StackAlloc(type);
    call->SetDest(SlotNode(temp, global));
    address = new CAddExeNode_Pointer(factor->GetExeNode(true), offset);
    // The temporary belongs to the expression, so writing to its members is not allowed.
    readOnly = true;
  } else {
    // No node took over the offset on this path, so it must be freed here.
    delete offset;
    return Fail(at, kIllegalOperator);
  }
  CNonterminalInfo_VarVisitor* place = NewPlace(member->m_Type, address, readOnly);
  FollowReference(place);
  return place;
}

// Factor and index are entries 4 and 2, with the brackets at 3 and 1. The result is a place again,
// so further subscripts or members can follow.
CNonterminalInfo* Element(CCompilerStack* stack) {
  auto* factor = PeekAs<CNonterminalInfo_Expr>(stack, 4);
  auto* index = PeekAs<CNonterminalInfo_Expr>(stack, 2);
  if (!factor || !index) return nullptr;
  const CNonterminalInfo_DataType* type = factor->DataType();
  if (type->Levels() < 1) return Fail(Pos(stack, 4), u"非法的数组访问");
  // The element type is held by a smart pointer because the index check below can still fail.
  std::unique_ptr<CNonterminalInfo_DataType> sub(type->SubType(1));
  CompilerDataType ik = KindOf(index->DataType());
  if (!IsPlain(index->DataType()) || !IsIntegerKind(ik)) return Fail(Pos(stack, 2), u"非法的数组下标");
  CExeNode* at = index->GetExeNode(true);
  // A sized array checks the index against its first dimension when it runs.
  if (type->DimensionCount() > 0 && type->Dimensions()[0] > 0) at = new CIndexCheckExeNode_Int(at, type->Dimensions()[0]);
  // The distance is the index times the size of what one subscript yields. With rows of 16 bytes,
  // index 2 moves by 32. The size has to be read here, before the next line gives the type away.
  CExeNode* step = new CMulExeNode_Int(at, new CConstExeNode_Int(sub->Size()));
  auto* place = new CNonterminalInfo_VarVisitor(sub.release());
  // Arrays and pointers need no distinction: PlaceValue yields the address itself for an array and
  // the stored address for a pointer.
  place->SetExeNode(new CAddExeNode_Pointer(factor->GetExeNode(true), step));
  place->m_ReadOnly = factor->m_ReadOnly;
  return place;
}

// The value of a place: its constant, its address (arrays) or a read.
CNonterminalInfo* PlaceValue(CCompilerStack* stack, int k) {
  auto* place = PeekAs<CNonterminalInfo_VarVisitor>(stack, k);
  if (!place) return nullptr;
  const CNonterminalInfo_DataType* type = place->DataType();
  CExeNode* node = nullptr;
  // A constant hands over its value in place of a read, which lets the operators above fold it.
  // The member is cleared because the node now belongs to the new value.
  if (place->m_ConstValue) {
    node = place->m_ConstValue;
    place->m_ConstValue = nullptr;
  } else if (type->DimensionCount() > 0) {
    // An array is represented by its address, while its type keeps the dimensions so that Element
    // can still check the index.
    node = place->GetExeNode(true);
  } else if (type->Levels() > 0) {
    node = new CGetPointerValueExeNode_Pointer(place->GetExeNode(true));
  } else {
    switch (KindOf(type)) {
// The node class fixes how the value is read from memory, so each readable kind is listed; a kind
// not in the list is an error.
#define VORN_READ(Kind, Type) \
  case Kind: node = new CGetPointerValueExeNode_##Type(place->GetExeNode(true)); break;
      VORN_READ(DATATYPE_BOOL, Bool)
      VORN_READ(DATATYPE_INT, Int)
      VORN_READ(DATATYPE_INT64, Int64)
      VORN_READ(DATATYPE_DOUBLE, Double)
      VORN_READ(DATATYPE_STRUCT, Struct)
      VORN_READ(DATATYPE_VECTOR2D, Vector2d)
      VORN_READ(DATATYPE_VECTOR3D, Vector3d)
      VORN_READ(DATATYPE_BOX, Box)
      VORN_READ(DATATYPE_FILEADDRESS, FileAddress)
      VORN_READ(DATATYPE_CURVE2D, Curve2d)
      VORN_READ(DATATYPE_CURVE3D, Curve3d)
      VORN_READ(DATATYPE_SURFACE, Surface)
      VORN_READ(DATATYPE_POLYGON, Polygon)
      VORN_READ(DATATYPE_BODY, Body)
      VORN_READ(DATATYPE_STREAM, Stream)
      VORN_READ(DATATYPE_STRING, String)
      VORN_READ(DATATYPE_COORDINATES3D, Coord3d)
#undef VORN_READ
      default: return Fail(Pos(stack, k), u"该类型的变量不能应用于表达式计算");
    }
  }
  auto* value = new CNonterminalInfo_Expr(CopyType(type));
  value->SetExeNode(node);
  // The flag travels with the value so that a member or element reached through it stays read-only
  // too.
  value->m_ReadOnly = place->m_ReadOnly;
  return value;
}

}  // namespace

// Takes over the node. With levels at 1 the value is a pointer to base.
CNonterminalInfo_Expr* NewValue(const CNonterminalInfo_TypeDefine* base, CExeNode* node, int32_t levels) {
  auto* value = new CNonterminalInfo_Expr(new CNonterminalInfo_DataType(base, levels));
  value->SetExeNode(node);
  value->m_ReadOnly = true;
  return value;
}

CNonterminalInfo* ReduceExpr(CCompilerStack* stack, int, CompilerToken, CCompilerInfo*) {
  // Moves the result up without touching it, including a missing one.
  return stack->Peek(1).GetInfo(true);
}

// Production 0 passes a single operand on, so slot 0 of the table is a filler that is not looked
// up. Operators start at index 1: production 3 of Comparsion picks Op::Gt.
#define VORN_BINARY(Name, ...)                                                                          \
  CNonterminalInfo* Reduce##Name(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) { \
    static constexpr Op kOps[] = {Op::Or, __VA_ARGS__};                                                  \
    if (production == 0) return stack->Peek(1).GetInfo(true);                                            \
    return Binary(stack, kOps[production], unit);                                                        \
  }
// The operators in each list must stand in the order of the grammar's alternatives, as the
// production number is the index.
VORN_BINARY(LogicOr, Op::Or)
VORN_BINARY(LogicAnd, Op::And)
VORN_BINARY(Or, Op::BitOr)
VORN_BINARY(XOR, Op::BitXor)
VORN_BINARY(And, Op::BitAnd)
VORN_BINARY(Comparsion, Op::Ge, Op::Le, Op::Gt, Op::Lt)
VORN_BINARY(Add_Sub, Op::Add, Op::Sub)
VORN_BINARY(Mul_Div_Modulus, Op::Mul, Op::Div, Op::Mod)
#undef VORN_BINARY

CNonterminalInfo* ReduceEqual_NotEqual(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  if (production == 0) return stack->Peek(1).GetInfo(true);
  return Equality(stack, production == 1, unit);
}

CNonterminalInfo* ReducePreSigns(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 0) return stack->Peek(1).GetInfo(true);
  // Productions 4 and 5 are the prefix increment and decrement, with the operand at 1 and the
  // operator at 2.
  if (production == 4 || production == 5) return Increment(stack, 1, 2, production == 4 ? 1 : -1, true);
  auto* v = PeekAs<CNonterminalInfo_Expr>(stack, 1);
  if (!v) return nullptr;
  const int32_t at = Pos(stack, 2);
  // Pointers are given a kind that none of the signs accepts, so each of them reports its own
  // error.
  const CompilerDataType kind = IsPlain(v->DataType()) ? KindOf(v->DataType()) : DATATYPE_VOID;
  CExeNode* node = v->GetExeNode(false);
  const bool fold = IsConstNode(node);
  CExeNode* made = nullptr;
  switch (production) {
    case 1:
      if (kind == DATATYPE_BOOL) {
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Bool(!node->GetBool(nullptr)))
                    : new CNotExeNode_Bool(v->GetExeNode(true));
      } else if (kind == DATATYPE_INT) {
        // Negating an integer constant keeps the integer type: !5 gives 0 and !0 gives 1, not a
        // bool.
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Int(node->GetInt(nullptr) == 0 ? 1 : 0))
                    : new CMathNotExeNode_Int(v->GetExeNode(true));
      } else if (kind == DATATYPE_INT64) {
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Int64(node->GetInt64(nullptr) == 0 ? 1 : 0))
                    : new CMathNotExeNode_Int64(v->GetExeNode(true));
      } else {
        return Fail(at, u"该数据类型不能支持\"!\"操作");
      }
      break;
    case 2:
      // Plus checks the type and leaves the node alone, so made stays null. Bool is refused.
      if (kind != DATATYPE_INT && kind != DATATYPE_INT64 && kind != DATATYPE_DOUBLE) {
        return Fail(at, u"该数据类型不能支持\"+\"操作");
      }
      break;
    default:
      if (kind == DATATYPE_INT) {
        // Negation is computed as 0 - x by the helper, since negating the smallest integer
        // directly is undefined in C++.
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Int(exevo::Sub32(0, node->GetInt(nullptr))))
                    : new CNegExeNode_Int(v->GetExeNode(true));
      } else if (kind == DATATYPE_INT64) {
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Int64(exevo::Sub64(0, node->GetInt64(nullptr))))
                    : new CNegExeNode_Int64(v->GetExeNode(true));
      } else if (kind == DATATYPE_DOUBLE) {
        made = fold ? static_cast<CExeNode*>(new CConstExeNode_Double(-node->GetDouble(nullptr)))
                    : new CNegExeNode_Double(v->GetExeNode(true));
      } else {
        return Fail(at, u"该数据类型不能支持\"-\"操作");
      }
      break;
  }
  // The operand is taken from the stack after the last check that can fail.
  v = TakeAs<CNonterminalInfo_Expr>(stack, 1);
  if (made) v->SetExeNode(made);  // deletes a folded operand
  v->m_ReadOnly = true;
  return v;
}

CNonterminalInfo* ReducePostSigns(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 0) return stack->Peek(1).GetInfo(true);
  // Operand and operator are the other way round than in the prefix form: operand at 2, operator
  // at 1.
  return Increment(stack, 2, 1, production == 1 ? 1 : -1, false);
}

CNonterminalInfo* ReduceTypeFactor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  CCompilerStackData& t = stack->Peek(1);
  switch (production) {
    // Integer literals are 64 bits wide, so 1 + 2 folds in the Int64 branch.
    case 0: return NewValue(unit->Int64TypeDefine(), new CConstExeNode_Int64(t.GetInt()));
    case 1: return NewValue(unit->DoubleTypeDefine(), new CConstExeNode_Double(t.GetDouble()));
    case 2: return Fail(t.Position(), u"暂时还不支持该类型");
    case 3: {
      // The view carries its own length, which is passed on, so the text need not end in a null
      // character.
      std::u16string_view text = t.DescriptionView();
      return NewValue(unit->StringTypeDefine(), new CConstExeNode_String(MakeScriptText(text.data(), text.size())));
    }
    case 4: return NewValue(unit->BoolTypeDefine(), new CConstExeNode_Bool(true));
    case 5: return NewValue(unit->BoolTypeDefine(), new CConstExeNode_Bool(false));
    case 10: return Fail(t.Position(), u"暂时还不支持该类型");
    default: break;
  }
  // Database objects as void pointers; their nodes come from the binding.
  CCompilerSchema* schema = CompilerSchema();
  // Without a schema or a database there is no value and no error message either.
  if (!schema || !unit->Database()) return nullptr;
  CExeNode* node = nullptr;
  switch (production) {
    // The number in the token selects the table within the unit's database; the filter manager
    // below is selected the same way.
    case 6: node = schema->NewTableConst(schema->GetTable(unit->Database(), static_cast<int>(t.GetInt()))); break;
    case 7: node = schema->NewDatabaseConst(unit->Database()); break;
    case 8: node = schema->NewFilterManagerConst(schema->FilterManager(unit->Database(), static_cast<int>(t.GetInt()))); break;
    case 9: node = schema->NewRecordTableRead(MainTableSlot(unit), unit->Table()); break;
    default: break;
  }
  // These objects become pointers to void, so the type rules treat them as pointers. A production
  // that made no node gives no value.
  return node ? NewValue(unit->VoidTypeDefine(), node, 1) : nullptr;
}

CNonterminalInfo* ReduceFactor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  if (production == 7) return ModelValue(stack, unit);
  // Production 3 is the address operator; the others here pass their operand on.
  if (production != 3) return stack->Peek(1).GetInfo(true);
  auto* place = PeekAs<CNonterminalInfo_VarVisitor>(stack, 1);
  if (!place) return nullptr;
  auto* value = new CNonterminalInfo_Expr(CopyType(place->DataType()));
  value->DataType()->WrapInArray();
  // The node of a place is its address, so taking the address means using it without a read. For a
  // reference this is the address of the target, as FollowReference has already loaded it.
  value->SetExeNode(place->GetExeNode(true));
  value->m_ReadOnly = true;
  return value;
}

CNonterminalInfo* ReduceVarVisitorFactor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  switch (production) {
    // In parentheses the inner expression is entry 2, below the closing one.
    case 0: return stack->Peek(2).GetInfo(true);
    case 1: return PlaceValue(stack, 1);
    default: {
      auto* call = PeekAs<CNonterminalInfo_CallFunction>(stack, 1);
      // A call without a result type cannot be used as a value.
      if (!call || !call->DataType()) return nullptr;
      auto* value = new CNonterminalInfo_Expr(CopyType(call->DataType()));
      value->SetExeNode(call->GetExeNode(true));
      value->m_ReadOnly = true;
      return value;
    }
  }
}

CNonterminalInfo* ReduceVarVisitor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  switch (production) {
    case 0: {
      CCompilerStackData& name = stack->Peek(1);
      CNonterminalInfo_VarDefine* var = unit->FindVarDefine(name.DescriptionView());
      if (!var) return Fail(name.Position(), u"变量未定义");
      // The slot is addressed as global or stack memory, depending on where the variable lives.
      CNonterminalInfo_VarVisitor* place = NewPlace(var->m_Type, SlotNode(var->m_Offset, var->m_IsGlobal), var->m_IsConst);
      if (var->m_ConstValue) {
        // The constant belongs to the declaration, while each use gives its node away and folding
        // may delete it. Every use therefore gets its own copy.
        CExeNodeCloneInfo clone;
        place->m_ConstValue = CloneExeNode(var->m_ConstValue, clone);
      }
      FollowReference(place);
      return place;
    }
    case 1: return Member(stack, false, unit);
    case 2: return Member(stack, true, unit);
    default: return Element(stack);
  }
}

CNonterminalInfo* ReduceID(CCompilerStack* stack, int, CompilerToken, CCompilerInfo*) {
  // Keeps the token's text as a string entry, which Member later reads as the member name.
  return new CNonterminalInfo_String(stack->Peek(1).DescriptionView());
}

}  // namespace qor::actions
