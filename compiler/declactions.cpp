// Reduce actions of declarations: variables, arrays, parameters, function
// titles and bodies, blocks, and the two parts of a for loop's header;
// BuildAssignment, the store of a value into a typed slot.
#include <memory>

#include "compiler/actionkit.h"
#include "compiler/compiler.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/pointernodes.h"

namespace qor {

// Deletes only the defines still listed. Actions that pass them on to the unit or to a structure
// type empty the vector first.
CNonterminalInfo_ParamList::~CNonterminalInfo_ParamList() {
  for (CNonterminalInfo_VarDefine* p : m_Params) delete p;
}

namespace actions {
namespace {

constexpr char16_t kBadConversion[] = u"非法的类型转换";
constexpr char16_t kNoVariableType[] = u"该类型不能用作变量定义";
// Larger variables would overflow the 32-bit offsets of frames and areas.
constexpr int64_t kMaxVariableBytes = int64_t{1} << 30;

using DefinePtr = std::unique_ptr<CNonterminalInfo_VarDefine>;

}  // namespace

// The node class follows the kind of the slot, not that of the value: an int stored in a double
// slot gets the Double store. A kind without a store gives null, and the slot then still belongs
// to the caller.
CExeNode* HandleStore(CompilerDataType kind, CExeNode* slot, CExeNode* value) {
  switch (kind) {
#define VORN_STORE(Kind, Type) \
  case Kind: return new CSetPointerValueExeNode_##Type(slot, value);
    VORN_STORE(DATATYPE_BOOL, Bool)
    VORN_STORE(DATATYPE_INT, Int)
    VORN_STORE(DATATYPE_INT64, Int64)
    VORN_STORE(DATATYPE_DOUBLE, Double)
    VORN_STORE(DATATYPE_VECTOR2D, Vector2d)
    VORN_STORE(DATATYPE_VECTOR3D, Vector3d)
    VORN_STORE(DATATYPE_BOX, Box)
    VORN_STORE(DATATYPE_FILEADDRESS, FileAddress)
    VORN_STORE(DATATYPE_COORDINATES3D, Coord3d)
    VORN_STORE(DATATYPE_CURVE2D, Curve2d)
    VORN_STORE(DATATYPE_CURVE3D, Curve3d)
    VORN_STORE(DATATYPE_SURFACE, Surface)
    VORN_STORE(DATATYPE_POLYGON, Polygon)
    VORN_STORE(DATATYPE_BODY, Body)
    VORN_STORE(DATATYPE_STREAM, Stream)
    VORN_STORE(DATATYPE_STRING, String)
#undef VORN_STORE
    default: return nullptr;
  }
}

namespace {

// The store, or null with message set.
CExeNode* MakeStore(const CNonterminalInfo_DataType* t, CExeNode* slot, CNonterminalInfo_Expr* v,
                    bool arrayElement, const char16_t*& message) {
  // The default message stands unless a branch sets a more exact one. No null return takes over
  // the slot, so BuildAssignment can delete it.
  message = kBadConversion;
  const CNonterminalInfo_DataType* vt = v->DataType();
  if (t->DimensionCount() > 0) return nullptr;  // an array's storage is no pointer slot
  if (t->Levels() > 0) {
    // The constant 0 becomes a null pointer in a plain assignment, but not as an element of an
    // array initialiser.
    if (!arrayElement && IsZeroIntConst(v)) return new CSetPointerValueExeNode_Pointer(slot, new CConstExeNode_Pointer(nullptr));
    // A void* slot takes a pointer of any type and depth. For other slots both base and level must
    // agree, so an int* does not fit an int** slot.
    const bool voidPointer = t->Levels() == 1 && KindOf(t) == DATATYPE_VOID;
    if ((vt->Levels() == t->Levels() && vt->Base() == t->Base()) || (vt->Levels() > 0 && voidPointer)) {
      return new CSetPointerValueExeNode_Pointer(slot, v->GetExeNode(true));
    }
    return nullptr;
  }
  // A pointer is not converted to a value, not even to bool.
  if (vt->Levels() > 0) return nullptr;
  const CompilerDataType tk = KindOf(t), vk = KindOf(vt);
  switch (tk) {
    case DATATYPE_BOOL:
      return vk == DATATYPE_BOOL ? HandleStore(tk, slot, v->GetExeNode(true)) : nullptr;
    case DATATYPE_INT:
    case DATATYPE_INT64:
    case DATATYPE_DOUBLE:
      return IsNumericKind(vk) ? HandleStore(tk, slot, v->GetExeNode(true)) : nullptr;
    case DATATYPE_STRUCT: {
      if (vt->Base() != t->Base()) return nullptr;
      // The node is only looked at first, since the two usable forms need different treatment. A
      // read gives up its address child, from which Size() bytes are copied. A call gets the slot
      // as its destination and then is itself the store.
      CExeNode* node = v->GetExeNode(false);
      if (auto* read = dynamic_cast<CGetPointerValueExeNode_Struct*>(node)) {
        return new CCopyMemoryExeNode(slot, read->TakeChild(), new CConstExeNode_Int(t->Size()));
      }
      if (auto* call = dynamic_cast<CParamReturnFuncCallExeNode*>(node)) {
        call->SetDest(slot);
        return v->GetExeNode(true);
      }
      if (!arrayElement) message = u"结构暂时不支持该赋值方式";
      return nullptr;
    }
    case DATATYPE_VECTOR2D:
    case DATATYPE_VECTOR3D:
    case DATATYPE_BOX:
    case DATATYPE_FILEADDRESS:
    case DATATYPE_COORDINATES3D:
      return vk == tk ? HandleStore(tk, slot, v->GetExeNode(true)) : nullptr;
    default:
      if (!IsObjectDataType(tk)) return nullptr;
      if (vk == tk) return HandleStore(tk, slot, v->GetExeNode(true));
      // The constant 0 empties a handle variable: the typed empty constant is stored in place of
      // the integer node.
      if (!arrayElement && IsZeroIntConst(v)) return HandleStore(tk, slot, EmptyHandle(tk));
      return nullptr;
  }
}

DefinePtr TakeDefine(CCompilerStack* stack, int k) {
  return DefinePtr(TakeAs<CNonterminalInfo_VarDefine>(stack, k));
}

// "数组个数必须..." checks of one dimension; 0 when the expression is fine.
const char16_t* DimensionError(CNonterminalInfo_Expr* e, int64_t& n) {
  if (!IsPlain(e->DataType()) || !IsIntegerKind(KindOf(e->DataType()))) return u"不支持该类型的数组个数";
  // Must come before the evaluation below, which runs at compile time with a null argument and so
  // suits only a constant node.
  if (!IsConstNode(e->GetExeNode(false))) return u"数组个数必须是常量";
  n = e->GetExeNode(false)->GetInt64(nullptr);
  if (n <= 0) return u"数组个数必须大于0";
  // Keeps n within 2^30, so that the caller's cast to int32_t loses nothing.
  if (n > kMaxVariableBytes) return u"数组过大";
  return nullptr;
}

}  // namespace

// Gives the byte size of a type, or kMaxVariableBytes + 1 for anything too large. With 4-byte
// elements, [40000][40000] reaches 160000 and then 6400000000, so it stops there. Testing after
// each factor keeps the product inside 64 bits. An open dimension of -1 makes the product negative
// and is reported as too large as well.
int64_t TypeBytes(const CNonterminalInfo_DataType* type) {
  int64_t bytes = type->HasPointerLevel() ? 8 : (type->Base() ? type->Base()->m_Size : 0);
  for (int32_t d : type->Dimensions()) {
    bytes *= d;
    if (bytes > kMaxVariableBytes || bytes < 0) return kMaxVariableBytes + 1;
  }
  return bytes;
}

CExeNode* EmptyHandle(CompilerDataType kind) {
  switch (kind) {
    case DATATYPE_CURVE2D: return new CConstExeNode_Curve2d();
    case DATATYPE_CURVE3D: return new CConstExeNode_Curve3d();
    case DATATYPE_SURFACE: return new CConstExeNode_Surface();
    case DATATYPE_POLYGON: return new CConstExeNode_Polygon();
    case DATATYPE_BODY: return new CConstExeNode_Body();
    case DATATYPE_STREAM: return new CConstExeNode_Stream();
    case DATATYPE_STRING: return new CConstExeNode_String();
    default: return nullptr;
  }
}

bool IsConstNode(CExeNode* node) { return node && !node->GetNull(); }

// Tells whether the value can stand for a null pointer or an empty handle. Only int and int64
// qualify, so 0.0 does not. The node class is tested before GetInt64(nullptr), so that nothing but
// a constant is evaluated here.
bool IsZeroIntConst(CNonterminalInfo_Expr* value) {
  const CNonterminalInfo_DataType* type = value ? value->DataType() : nullptr;
  if (!IsPlain(type) || type->IsReference()) return false;
  CompilerDataType kind = KindOf(type);
  if (kind != DATATYPE_INT && kind != DATATYPE_INT64) return false;
  CExeNode* node = value->GetExeNode(false);
  return dynamic_cast<CConstExeNode*>(node) && node->GetInt64(nullptr) == 0;
}

bool IsBoolCondition(CNonterminalInfo_Expr* value) {
  return value && IsPlain(value->DataType()) && KindOf(value->DataType()) == DATATYPE_BOOL;
}

// Builds a new node on each call, because a store takes over the slot it is given.
CExeNode* SlotNode(int32_t offset, bool global) { return new CVarOffsetExeNode(new CConstExeNode_Int(offset), global); }

// Joins a slot and a value into a store that travels in holder. The slot and the holder are used
// up either way: on success the store sits in the returned holder, on failure both are deleted and
// an error comes back. The value object stays with its owner, though its node may have been taken.
CNonterminalInfo* BuildAssignment(int32_t position, const CNonterminalInfo_DataType* target, CExeNode* slot,
                                  CNonterminalInfo_Expr* value, CNonterminalInfo* holder, CCompilerInfo*,
                                  bool arrayElement) {
  const char16_t* message = kBadConversion;
  CExeNode* store = MakeStore(target, slot, value, arrayElement, message);
  if (!store) {
    delete slot;
    delete holder;
    return Fail(position, message);
  }
  holder->SetExeNode(store);
  return holder;
}

void AllocateVariable(CCompilerInfo* unit, CNonterminalInfo_VarDefine* define) {
  define->m_IsGlobal = unit->ScopeLevel() == 0;
  // A reference needs 8 bytes for an address, whatever it refers to. The byte-count allocators are
  // used because the typed ones would register object slots, and the referenced object would then
  // be treated as belonging to this variable.
  if (define->m_Type->IsReference()) {
    define->m_Offset = define->m_IsGlobal ? unit->GlobalAlloc(8) : unit->StackAlloc(8);
  } else {
    define->m_Offset = define->m_IsGlobal ? unit->GlobalAlloc(define->m_Type) : unit->StackAlloc(define->m_Type);
  }
}

CNonterminalInfo* ReduceUnconstVarTitle(CCompilerStack* stack, int, CompilerToken, CCompilerInfo*) {
  auto* type = TakeAs<CNonterminalInfo_DataType>(stack, 2);
  if (!type) return nullptr;
  return new CNonterminalInfo_VarDefine(stack->Peek(1).DescriptionView(), type);
}

CNonterminalInfo* ReduceVarTitle(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 1);
  if (define && production == 0) define->m_IsConst = true;
  return define;
}

CNonterminalInfo* ReduceVarDefine(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  // These two productions supply only a name, so the type is the built-in view or model type.
  if (production >= 2) {
    const CNonterminalInfo_TypeDefine* base = production == 2 ? unit->ViewTypeDefine() : unit->ModelTypeDefine();
    auto* define = new CNonterminalInfo_VarDefine(stack->Peek(1).DescriptionView(), new CNonterminalInfo_DataType(base));
    AllocateVariable(unit, define);
    return define;
  }
  const int title = production == 0 ? 1 : 3;
  const int32_t at = Pos(stack, title);
  DefinePtr define = TakeDefine(stack, title);
  if (!define) return nullptr;
  const CNonterminalInfo_DataType* type = define->m_Type;
  if (TypeBytes(type) > kMaxVariableBytes) return Fail(at, u"数组过大");
  // Types without storage, such as void, stop here before an offset is given out.
  if (type->Size() == 0) return Fail(at, kNoVariableType);
  if (production == 0) {
    AllocateVariable(unit, define.get());
    return define.release();
  }
  auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 1);
  if (type->IsReference()) {
    if (value) {
      const CNonterminalInfo_DataType* vt = value->DataType();
      // The slot will hold the address of the other variable, so there is no place for a
      // conversion: base, levels and number of dimensions must all agree.
      if (vt->Base() != type->Base() || vt->Levels() != type->Levels() ||
          vt->DimensionCount() != type->DimensionCount()) {
        return Fail(at, u"引用的数据类型必须一致");
      }
    }
    AllocateVariable(unit, define.get());
    if (!value) return define.release();
    // Binding needs an address, which only a read node has. For int& r = x the address child of
    // the read of x is stored in r's slot; a computed sum has no such child and is refused.
    auto* read = dynamic_cast<CGetPointerValueExeNode*>(value->GetExeNode(false));
    if (!read) return Fail(at, u"只能引用一个变量");
    define->SetExeNode(new CSetPointerValueExeNode_Pointer(SlotNode(define->m_Offset, define->m_IsGlobal), read->TakeChild()));
    return define.release();
  }
  AllocateVariable(unit, define.get());
  // With no expression at hand the variable is still returned, declared but without an
  // initialiser.
  if (!value) return define.release();
  // The clone has to be made before BuildAssignment takes the value's node. The constant then
  // keeps a copy of its own while the original goes into the store.
  if (define->m_IsConst && dynamic_cast<CConstExeNode*>(value->GetExeNode(false))) {
    CExeNodeCloneInfo clone;
    define->m_ConstValue = CloneExeNode(value->GetExeNode(false), clone);
  }
  // Target and slot are read first because define.release() is an argument of the call below and
  // arguments have no fixed order; define could already be empty when it is read. If the store
  // fails, the define is deleted as the holder.
  CNonterminalInfo_DataType* target = define->m_Type;
  CExeNode* slot = SlotNode(define->m_Offset, define->m_IsGlobal);
  return BuildAssignment(Pos(stack, 2), target, slot, value, define.release(), unit);
}

CNonterminalInfo* ReduceArrayTitle(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 0) {
    auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 3);
    // Empty brackets are recorded as -1, which ReduceArrayDefine replaces from the initialiser or
    // rejects.
    if (define) define->m_Type->AddDimension(-1);
    return define;
  }
  auto* e = PeekAs<CNonterminalInfo_Expr>(stack, 2);
  if (!PeekAs<CNonterminalInfo_VarDefine>(stack, 4)) return nullptr;
  if (!e) return TakeAs<CNonterminalInfo_VarDefine>(stack, 4);
  int64_t n = 0;
  // The title is still in its stack entry here, so a rejected size needs no clean-up. It is taken
  // only once n is accepted.
  if (const char16_t* message = DimensionError(e, n)) return Fail(Pos(stack, 2), message);
  auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 4);
  define->m_Type->AddDimension(static_cast<int32_t>(n));
  return define;
}

CNonterminalInfo* ReduceArrayDefine(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  const int title = production == 0 ? 1 : 3;
  const int32_t at = Pos(stack, title);
  DefinePtr define = TakeDefine(stack, title);
  if (!define) return nullptr;
  CNonterminalInfo_DataType* type = define->m_Type;
  const bool pointerElements = type->HasPointerLevel();
  // Bytes of a single element: 8 for any pointer, otherwise the size of the base type.
  const int32_t c = pointerElements ? 8 : (type->Base() ? type->Base()->m_Size : 0);
  if (production == 0) {
    if (define->m_IsConst) return Fail(at, u"常量必须初始化");
    if (type->IsReference()) return Fail(at, u"不允许定义引用数组");
    if (c == 0) return Fail(at, kNoVariableType);
    // Tested before TypeBytes, which would also refuse -1 but with the message for arrays that are
    // too large.
    if (type->Dimensions()[0] == -1) return Fail(at, u"未知的数组大小");
    if (TypeBytes(type) > kMaxVariableBytes) return Fail(at, u"数组过大");
    AllocateVariable(unit, define.get());
    return define.release();
  }
  if (type->IsReference()) return Fail(at, u"不允许定义引用数组");
  if (c == 0) return Fail(at, kNoVariableType);
  auto* list = PeekAs<CNonterminalInfo_ExprList>(stack, 1);
  const int32_t n = list ? list->Count() : 0;
  if (type->Dimensions()[0] == -1) {
    // The open first dimension is the number of values divided by the elements per row, rounded
    // up. For a[][3] with 5 values p is 3 and (5 + 3 - 1) / 3 gives 2 rows.
    int64_t p = 1;
    for (size_t i = 1; i < type->Dimensions().size(); ++i) p *= type->Dimensions()[i];
    type->SetFirstDimension(static_cast<int32_t>((n + p - 1) / p));
  }
  if (TypeBytes(type) > kMaxVariableBytes) return Fail(at, u"数组过大");
  int64_t b = 1;
  for (int32_t d : type->Dimensions()) b *= d;
  // More values than elements would be stored past the array.
  if (n > b) return Fail(Pos(stack, 1), u"数组初始化值过多");
  AllocateVariable(unit, define.get());
  if (!list) return define.release();
  // SubType with the full dimension count strips every dimension, leaving the type of one element.
  // It is a separate object and is freed with this scope.
  std::unique_ptr<CNonterminalInfo_DataType> element(type->SubType(type->DimensionCount()));
  // Room for n stores and the final zeroing node.
  auto body = std::make_unique<CSentencesExeNode>(n + 1);
  for (int32_t i = 0; i < n; ++i) {
    auto* value = dynamic_cast<CNonterminalInfo_Expr*>(list->Item(i));
    if (!value) return define.release();  // an element whose meaning is not built yet
    if (!pointerElements && value->DataType()->Levels() > 0) return Fail(at, kBadConversion);
    auto holder = std::make_unique<CNonterminalInfo_Null>();
    // Values go into consecutive elements whatever the number of dimensions: with 4-byte elements
    // value 2 lands 8 bytes after the start. The trailing true selects the stricter element rules
    // of MakeStore.
    CNonterminalInfo* stored = BuildAssignment(at, element.get(), SlotNode(define->m_Offset + i * c, define->m_IsGlobal),
                                               value, holder.release(), unit, true);
    if (IsErrorInfo(stored)) return stored;
    // The holder only carried the store here, so the node moves into the body and the holder is
    // deleted.
    body->AddChild(stored->GetExeNode(true));
    delete stored;
  }
  // Elements without a value are set to zero. For a[2][3] with 5 values of 4 bytes, b is 6, so 4
  // bytes are cleared from offset 20 of the array. A full list leaves a length of 0.
  body->AddChild(new CZeroMemoryExeNode(SlotNode(define->m_Offset + n * c, define->m_IsGlobal),
                                        new CConstExeNode_Int(static_cast<int32_t>(c * (b - n)))));
  define->SetExeNode(body.release());
  return define.release();
}

CNonterminalInfo* ReduceArrayDefault(CCompilerStack* stack, int, CompilerToken, CCompilerInfo*) {
  return stack->Peek(2).GetInfo(true);
}

CNonterminalInfo* ReduceExprList(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 0) {
    auto* list = new CNonterminalInfo_ExprList();
    // The item is handed over as it is, even if it is null or no expression; ReduceArrayDefine
    // tests each one with a cast.
    list->Add(stack->Peek(1).GetInfo(true));
    return list;
  }
  auto* list = TakeAs<CNonterminalInfo_ExprList>(stack, 3);
  if (!list) return nullptr;
  list->Add(stack->Peek(1).GetInfo(true));
  return list;
}

CNonterminalInfo* ReduceParamList(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production < 2) {
    auto* list = new CNonterminalInfo_ParamList();
    if (auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 1)) list->m_Params.push_back(define);
    return list;
  }
  auto* list = TakeAs<CNonterminalInfo_ParamList>(stack, 1);
  if (!list) list = new CNonterminalInfo_ParamList();
  // The rest of the list is reduced before the parameter in front of it. For (a, b, c) the list
  // starts with c, then b and a are inserted at the front, which restores the written order.
  if (auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 3)) list->m_Params.insert(list->m_Params.begin(), define);
  return list;
}

CNonterminalInfo* ReduceDynamic(CCompilerStack*, int production, CompilerToken, CCompilerInfo*) {
  return new CNonterminalInfo_Bool(production == 1);
}

CNonterminalInfo* ReduceUnconstFuncTitle(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  const int typeEntry = production == 0 ? 6 : 5;
  auto* returnType = TakeAs<CNonterminalInfo_DataType>(stack, typeEntry);
  if (!returnType) returnType = new CNonterminalInfo_DataType(unit->VoidTypeDefine());
  auto func = std::make_unique<CNonterminalInfo_FuncDefine>(stack->Peek(typeEntry - 1).DescriptionView(), returnType);
  if (auto* dynamic = PeekAs<CNonterminalInfo_Bool>(stack, 1)) func->m_IsDynamic = dynamic->Value();
  // Frame offset of the 8 bytes kept free when a structure is returned; see the adjustment of e
  // below.
  func->m_ReturnSlot = -16;
  std::unique_ptr<CNonterminalInfo_ParamList> params(production == 0 ? TakeAs<CNonterminalInfo_ParamList>(stack, 3)
                                                                      : nullptr);
  const bool global = unit->ScopeLevel() == 0;
  // The parameters were already laid out as ordinary variables, so e is the end of their storage.
  // Subtracting e + 8 moves them below the frame base with 8 bytes between. Two 4-byte parameters
  // at 100 and 104 give e = 108 and offsets -16 and -12. A returned structure adds 8 to e, making
  // them -24 and -20 and leaving -16 to -9 for the return slot.
  int64_t e = global ? unit->GlobalSize() : unit->StackSize();
  if (KindOf(returnType) == DATATYPE_STRUCT && returnType->Levels() == 0) e += 8;
  // Opens the function's scope even when there are no parameters, since ReduceFuncDefine and
  // ReduceDllimport each leave it once. The global flag above has to be read before the level
  // changes.
  unit->EnterScope();
  if (!params) return func.release();
  for (size_t i = 0; i < params->m_Params.size(); ++i) {
    CNonterminalInfo_VarDefine* p = params->m_Params[i];
    if (p->GetExeNode(false)) return Fail(Pos(stack, 3), u"暂时不支持带默认值的参数");
    const int32_t provisional = p->m_Offset;
    // Laying out the parameter as a variable put its object slots in the global or local list.
    // They are taken out and filed as parameter slots instead, which ReduceFuncDefine frees at the
    // end but does not initialise, since their values come from the call.
    if (p->m_IsGlobal) {
      unit->RemoveGlobalVORNObjVar(p->m_Type);
    } else {
      unit->RemoveLocalVORNObjVar(p->m_Type);
    }
    p->m_Offset = static_cast<int32_t>(provisional - (e + 8));
    p->m_IsGlobal = false;
    if (!p->m_Type->IsReference()) unit->AddParamVORNObjVar(p->m_Offset, p->m_Type);
    // The signature gets its own copy of the type, because the define p is deleted when the
    // function's scope is left while the function stays filed.
    auto* param = new CParamDefine(CopyType(p->m_Type));
    param->m_Offset = p->m_Offset;
    param->m_IsConst = p->m_IsConst;
    // Each parameter is put in front, so this list runs from last to first: f(a, b) is linked as
    // b, then a.
    param->m_Next = func->m_Params;
    func->m_Params = param;
    ++func->m_ParamCount;
  }
  // The provisional storage of the parameters is given back.
  const uint32_t first = static_cast<uint32_t>(params->m_Params.front()->m_Offset + e + 8);
  // Undoing the shift on the first parameter gives back its provisional offset: -16 + 108 + 8 is
  // 100, the size before the parameters were laid out.
  if (global) {
    unit->SetGlobalSize(first);
  } else {
    unit->SetStackSize(first);
  }
  for (CNonterminalInfo_VarDefine* p : params->m_Params) unit->AddVarDefine(p);
  // The unit owns the defines now; without this the list's destructor would delete them again.
  params->m_Params.clear();
  return func.release();
}

CNonterminalInfo* ReduceFuncTitle(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  // Only looked at, so that after a refused return type the entry still owns the function.
  auto* func = PeekAs<CNonterminalInfo_FuncDefine>(stack, 1);
  if (!func) return nullptr;
  const CNonterminalInfo_DataType* r = func->m_ReturnType;
  if (r->IsReference()) return Fail(Pos(stack, 1), u"暂时不支持返回值为引用");
  if (r->DimensionCount() > 0) return Fail(Pos(stack, 1), u"返回值不能是数组类型");

  func = TakeAs<CNonterminalInfo_FuncDefine>(stack, 1);
  func->m_IsConst = production == 0;
  func->m_Kind = 0;
  // An earlier title whose definition never ended (an import) is dropped.
  delete unit->CurFunc();
  // The function travels on through the unit and not through the stack, so the body can reach it
  // while it is parsed, and ReduceFuncDefine or ReduceDllimport picks it up there.
  unit->SetCurFunc(func);
  return nullptr;
}

CNonterminalInfo* ReduceFuncDefine(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  CNonterminalInfo_FuncDefine* func = unit->CurFunc();
  if (!func) return nullptr;
  // Calls of these would have no value node.
  const CNonterminalInfo_DataType* r = func->m_ReturnType;
  if (r->Levels() == 0 && KindOf(r) >= DATATYPE_FIELDVIEW) return Fail(Pos(stack, production == 1 ? 4 : 2), u"函数不能返回该类型");
  func->m_Kind = 0;
  func->m_HasBody = production == 1;
  if (production == 0) ++unit->m_BodilessDeclarations;
  if (production == 1) {
    CExeNode* statements = nullptr;
    if (auto* value = stack->Peek(2).GetInfo(false)) statements = value->GetExeNode(true);
    // A body that is already a statement list is extended in place; anything else, including an
    // empty body, is wrapped in a new list.
    auto* body = statements && statements->GetClassTag() == ExeNodeClass::Sentences
                     ? static_cast<CSentencesExeNode*>(statements)
                     : nullptr;
    if (!body) {
      body = new CSentencesExeNode(1);
      if (statements) body->AddChild(statements);
    }
    int32_t front = 0;
    // The final order is frame push, object slot initialisation, statements, then the frees of
    // locals and parameters. The running index front keeps the inserted nodes in that order ahead
    // of the statements. Frame size and slot lists must be read here, before EndFunc closes the
    // function.
    if (unit->StackSize() > 0) body->InsertChild(front++, new CStackPushExeNode(static_cast<int32_t>(unit->StackSize())));
    for (VORNObjVar* v = unit->FirstLocalVORNObjVar(); v; v = v->next) {
      body->InsertChild(front++, new CInitVORNObjPtrExeNode(v->offset, false));
    }
    for (VORNObjVar* v = unit->FirstLocalVORNObjVar(); v; v = v->next) {
      body->AddChild(new CFreeVORNObjPtrExeNode(v->offset, false));
    }
    for (VORNObjVar* v = unit->FirstParamVORNObjVar(); v; v = v->next) {
      body->AddChild(new CFreeVORNObjPtrExeNode(v->offset, false));
    }
    const int32_t n = body->GetChildCount();
    // Gives each return that is a direct child its distance to the last child: with 6 children, a
    // return at index 3 gets 2. This has to follow all insertions above, since they shift the
    // indexes.
    for (int32_t j = 0; j < n; ++j) {
      CExeNode* child = body->GetChild(j);
      if (child && child->GetClassTag() == ExeNodeClass::Return) static_cast<CReturnExeNode*>(child)->SetOffset(n - j - 1);
    }
    body->Pack();
    func->SetExeNode(body);
    func->m_Entry = body;
    BindPendingCalls(unit, func);
  }
  // Leaves the scope opened by the title, which deletes the parameter defines. AddFuncDefine comes
  // last because it files the current function and clears it.
  unit->LeaveScope();
  unit->EndFunc();
  unit->AddFuncDefine();
  return new CNonterminalInfo_FuncSentence();
}

CNonterminalInfo* ReduceDllimport(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  if (production == 0) return Fail(Pos(stack, 3), u"暂不支持该语法");
  CNonterminalInfo_FuncDefine* func = unit->CurFunc();
  if (!func) return nullptr;
  // No script body follows; the registered function found by name below serves as the entry.
  func->m_HasBody = true;
  func->m_Entry = nullptr;
  // Scope and frame are closed before the lookup, so a failure below also leaves the unit at the
  // outer level.
  unit->LeaveScope();
  unit->EndFunc();
  const int32_t at = Pos(stack, 2);
  const CNonterminalInfo_DataType* r = func->m_ReturnType;
  const char16_t* message = nullptr;
  if (!(func->m_Entry = unit->FindRegFunc(func->m_Name))) {
    message = u"找不到函数 ";
  } else if (KindOf(r) == DATATYPE_STRUCT && r->Levels() == 0) {
    message = u"注册函数 ";
  }
  if (message) {
    // The name is cut so that the message fits a 256-character buffer.
    std::u16string text(message);
    text.append(std::u16string_view(func->m_Name).substr(0, 200));
    // Only the message about registered functions starts with this character, and only that one
    // needs an ending after the name.
    if (text[0] == u'注') text.append(u" 暂时不能返回结构");
    delete func;
    // The unit still pointed at the deleted function; clearing the pointer keeps the next title
    // from deleting it again.
    unit->SetCurFunc(nullptr);
    return Fail(at, text);
  }
  func->m_Kind = 2;
  unit->AddFuncDefine();
  return new CNonterminalInfo_FuncSentence();
}

CNonterminalInfo* ReducePragma(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  if (stack->Peek(4).DescriptionView() != u"lib") return Fail(Pos(stack, 4), u"非法的参数");
  const char16_t* message = nullptr;
  CLibrary* library = unit->Compiler()->LoadScriptLibrary(stack->Peek(2).DescriptionView(), message);
  if (!library) return new CNonterminalInfo_Error(Pos(stack, 2), message, 1);
  // The compiler owns the loaded library, so it is linked here and not added, which would pass
  // ownership a second time.
  unit->LinkLibrary(library);
  return nullptr;
}

CNonterminalInfo* ReduceStructMembers(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  // Productions from 2 on carry the members that follow in the top entry, which moves this member
  // down to the third.
  const int memberEntry = production < 2 ? 2 : 3;
  auto* member = PeekAs<CNonterminalInfo_VarDefine>(stack, memberEntry);
  if (!member) return nullptr;
  const CNonterminalInfo_DataType* t = member->m_Type;
  // Members without a size of their own (void, unsized arrays) are refused.
  if (TypeBytes(t) > kMaxVariableBytes || t->Size() <= 0 || t->IsReference()) {
    return Fail(Pos(stack, memberEntry), u"结构成员类型非法");
  }
  std::unique_ptr<CNonterminalInfo_ParamList> list(production < 2 ? new CNonterminalInfo_ParamList()
                                                                   : TakeAs<CNonterminalInfo_ParamList>(stack, 1));
  if (!list) list.reset(new CNonterminalInfo_ParamList());
  // Later members are reduced first, so inserting at the front restores the declared order.
  list->m_Params.insert(list->m_Params.begin(), TakeAs<CNonterminalInfo_VarDefine>(stack, memberEntry));
  return list.release();
}

// A structure is filed when it is reduced, so that the names after it see it.
CNonterminalInfo* ReduceStruct(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  std::unique_ptr<CNonterminalInfo_ParamList> list(TakeAs<CNonterminalInfo_ParamList>(stack, 3));
  std::vector<CNonterminalInfo_VarDefine*> members;
  // Moves the defines out of the list, so that its destructor leaves them alone. From here they
  // must either go to the new type or be deleted by hand, as the error path does.
  if (list) members.swap(list->m_Params);
  int64_t total = 0;
  // Counts 4 bytes on top of each member, so three members of 8 bytes come to 36. The sum is kept
  // in 64 bits to be compared before the type is built.
  for (const CNonterminalInfo_VarDefine* m : members) total += TypeBytes(m->m_Type) + 4;
  if (total > kMaxVariableBytes) {
    for (CNonterminalInfo_VarDefine* m : members) delete m;
    return Fail(Pos(stack, 5), u"数组过大");
  }
  unit->AddTypeDefine(new CNonterminalInfo_TypeDefine(stack->Peek(5).DescriptionView(), DATATYPE_STRUCT, std::move(members)));
  return nullptr;
}

// Global declarations are filed so that functions see them; the value holds
// the initialiser for the program's start list.
CNonterminalInfo* ReduceNormalProgramSentence(CCompilerStack* stack, int production, CompilerToken,
                                              CCompilerInfo* unit) {
  if (production > 1) return nullptr;
  auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 2);
  if (!define) return nullptr;
  // A reference without an initialiser node has no address in its slot, so it is refused before it
  // is filed.
  if (define->m_Type->IsReference() && !define->GetExeNode(false)) {
    delete define;
    return Fail(Pos(stack, 2), u"引用必须初始化");
  }
  // A constant keeps its initialiser too: its storage is what "&" yields.
  auto* sentence = new CNonterminalInfo_Null();
  // The node is taken before the define is filed: the unit then owns the variable and the returned
  // sentence owns the initialiser.
  sentence->SetExeNode(define->GetExeNode(true));
  unit->AddVarDefine(define);
  return sentence;
}

CNonterminalInfo* ReduceOpenBrace(CCompilerStack*, int, CompilerToken, CCompilerInfo* unit) {
  // The brace is reduced before the statements after it, so their declarations are stamped with
  // the new level.
  unit->EnterScope();
  return nullptr;
}

CNonterminalInfo* ReduceCloseBrace(CCompilerStack*, int, CompilerToken, CCompilerInfo* unit) {
  // Deletes the names of the block. Nodes made by SlotNode hold only an offset and the area flag,
  // so they do not depend on these defines.
  unit->LeaveScope();
  return nullptr;
}

CNonterminalInfo* ReduceForThird(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  // A holder is returned even for an empty step; it then has no node.
  auto* statement = new CNonterminalInfo_Null();
  if (production == 1) {
    if (auto* value = stack->Peek(1).GetInfo(false)) statement->SetExeNode(value->GetExeNode(true));
  }
  return statement;
}

// The loop's scope opens here, so that a variable the header declares is
// seen by the condition, the step and the body and leaves with the loop.
CNonterminalInfo* ReduceForFirst(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  unit->EnterScope();
  // All returns below, errors included, leave with the scope open and both depths raised, so
  // whatever closes the loop can undo them in the same way in each case.
  ++unit->m_BreakDepth;
  ++unit->m_ContinueDepth;
  switch (production) {
    case 0: {
      auto* statement = new CNonterminalInfo_Null();
      if (auto* value = stack->Peek(1).GetInfo(false)) statement->SetExeNode(value->GetExeNode(true));
      return statement;
    }
    case 1: {
      auto* place = PeekAs<CNonterminalInfo_VarVisitor>(stack, 3);
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 1);
      if (!place || !value) return new CNonterminalInfo_Null();
      if (place->m_ReadOnly) return Fail(Pos(stack, 2), u"不能给常量赋值");
      // Hands the place's address node over as the slot, which BuildAssignment stores or deletes.
      // The type stays with the place.
      return BuildAssignment(Pos(stack, 2), place->DataType(), place->GetExeNode(true), value,
                             new CNonterminalInfo_Null(), unit);
    }
    default: {
      auto* type = TakeAs<CNonterminalInfo_DataType>(stack, 4);
      if (!type) return new CNonterminalInfo_Null();
      DefinePtr define(new CNonterminalInfo_VarDefine(stack->Peek(3).DescriptionView(), type));
      if (type->Size() == 0) return Fail(Pos(stack, 4), kNoVariableType);
      AllocateVariable(unit, define.get());
      // The plain pointer is kept because release() passes the define to the unit, which files it
      // even if the initialiser turns out to be unusable.
      CNonterminalInfo_VarDefine* var = define.get();
      unit->AddVarDefine(define.release());
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 1);
      if (!value) return new CNonterminalInfo_Null();
      // The holder is a new object and not the define as in ReduceVarDefine: the unit already owns
      // the define, and a failed store deletes its holder.
      return BuildAssignment(Pos(stack, 2), var->m_Type, SlotNode(var->m_Offset, var->m_IsGlobal), value,
                             new CNonterminalInfo_Null(), unit);
    }
  }
}

}  // namespace actions
}  // namespace qor
