// Calls: choosing the function a call means among the overloads of the unit,
// its include units and the registered natives, scoring and converting the
// arguments into a parameter chain, and building the call node.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "compiler/actionkit.h"
#include "compiler/compiler.h"
#include "compiler/schema.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/pointernodes.h"

namespace qor::actions {

// A prefix stands for a call syntax that supplies leading arguments of its own. It chooses the
// text put before the function name (PrefixText) and how many leading parameters the written
// arguments leave out (HiddenCount), so a new value needs a case in both. BuildPrefixedCall
// receives it as a plain int32_t and casts it, so callers depend on the numbers.
enum CallPrefix : int32_t {
  CALLPREFIX_NONE = 0,
  CALLPREFIX_THISFIELDRECORD = 1,
  CALLPREFIX_FIELD = 2,
  CALLPREFIX_DATABASE = 3,
  CALLPREFIX_FILTERMANAGER = 4,
};

// Progress of a search. The first function of the name turns NOTFOUND into MISMATCH, a match that
// needs conversion gives CONVERTIBLE, and an exact one gives FOUND. After Settle, CONVERTIBLE is
// left standing when two or more candidates fit by conversion, which is reported as an ambiguous
// call.
enum ResolveState : int32_t {
  RESOLVESTATE_FOUND = 0,
  RESOLVESTATE_CONVERTIBLE = 1,
  RESOLVESTATE_MISMATCH = 2,
  RESOLVESTATE_NOTFOUND = 3,
};

namespace {

// Messages are formatted into a buffer of this many characters; a longer
// text (an extreme name) is cut there.
constexpr size_t kMessageLimit = 1023;

std::u16string Cut(std::u16string text) {
  if (text.size() > kMessageLimit) text.resize(kMessageLimit);
  return text;
}

// pattern with "%s" replaced by name and "%d" by number.
std::u16string Format(std::u16string_view pattern, std::u16string_view name, int32_t number = 0) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u's') {
      // The name is cut before it is appended so that an extreme one is not copied whole. The
      // result can still pass the limit here, because pattern text may already stand in front of
      // it; the final Cut trims that. With name "Foo" and number 2, "%s 第%d个" becomes "Foo 第2个".
      out.append(name.substr(0, kMessageLimit));
      ++i;
    } else if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1] == u'd') {
      // std::to_string gives ASCII digits and perhaps a minus sign, so widening char by char
      // yields correct UTF-16.
      for (char c : std::to_string(number)) out.push_back(static_cast<char16_t>(c));
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
    if (out.size() > kMessageLimit) break;
  }
  return Cut(std::move(out));
}

// Collects the outcome of one search while ResolveCall recurses through include and signature
// units, so the counts span those units. define is the exact match or else the first convertible
// one. convertible counts the candidates that need conversion, and bad comes from the candidate
// scored last. visited keeps a unit that is included along two paths from being searched, and its
// candidates counted, twice.
struct Resolution {
  CNonterminalInfo_FuncDefine* define = nullptr;
  ResolveState state = RESOLVESTATE_NOTFOUND;
  int32_t convertible = 0;
  int32_t bad = -1;
  std::unordered_set<const CCompilerInfo*> visited;
  // A relation function's declaration that cannot be bound to its native.
  std::u16string error;
};

std::u16string_view PrefixText(CallPrefix prefix) {
  switch (prefix) {
    case CALLPREFIX_THISFIELDRECORD: return u"ThisFieldRecord_";
    case CALLPREFIX_FIELD: return u"Field_";
    case CALLPREFIX_DATABASE: return u"Database_";
    case CALLPREFIX_FILTERMANAGER: return u"FilterManager_";
    default: return u"";
  }
}

// Number of leading parameters a function must declare beyond the written arguments. A function
// with five parameters called through CALLPREFIX_FIELD therefore takes 5 - 2 = 3 written
// arguments.
int32_t HiddenCount(CallPrefix prefix) {
  switch (prefix) {
    case CALLPREFIX_NONE: return 0;
    case CALLPREFIX_FIELD: return 2;
    default: return 1;
  }
}

bool IsVoidPointer(const CNonterminalInfo_DataType* t) {
  return t->Levels() == 1 && KindOf(t) == DATATYPE_VOID && !t->IsReference();
}

// Null when the list item is missing or is not an expression. The kind check is what makes the
// static_cast valid, so callers must test the result before using it.
CNonterminalInfo_Expr* ExprAt(CNonterminalInfo_ExprList* args, int32_t i) {
  CNonterminalInfo* item = args->Item(i);
  return item && item->Kind() == InfoKind::Expr ? static_cast<CNonterminalInfo_Expr*>(item) : nullptr;
}

// A temporary slot of the type, registered like a declared variable so that
// its handle is initialised and freed with the frame or the global area.
CExeNode* TemporarySlot(CCompilerInfo* unit, const CNonterminalInfo_DataType* type) {
  std::unique_ptr<CNonterminalInfo_DataType> plain(CopyType(type));
  // The slot has to hold the value itself, so the reference is dropped, on a copy because the
  // parameter's declared type must stay as it is.
  plain->SetReference(false);
  // Scope level 0 lies outside any function body, where there is no frame to allocate from, so the
  // slot goes to the global area.
  const bool global = unit->ScopeLevel() == 0;
  const int32_t offset = global ? unit->GlobalAlloc(plain.get()) : unit->StackAlloc(plain.get());
  return SlotNode(offset, global);
}

// Picks the node class by the parameter's kind, not the argument's, so a convertible number
// reaches the node of the declared type. A kind without a case gives null, and then neither value
// nor next has been taken over.
CExeNode* ByValueParam(CompilerDataType kind, CExeNode* value, CExeNode* next) {
  switch (kind) {
#define VORN_PARAM(Kind, Class) \
  case Kind: return new Class(value, next);
    VORN_PARAM(DATATYPE_BOOL, CBoolParamExeNode)
    VORN_PARAM(DATATYPE_INT, CIntParamExeNode)
    VORN_PARAM(DATATYPE_INT64, CInt64ParamExeNode)
    VORN_PARAM(DATATYPE_DOUBLE, CDoubleParamExeNode)
    VORN_PARAM(DATATYPE_VECTOR2D, CVector2dParamExeNode)
    VORN_PARAM(DATATYPE_VECTOR3D, CVector3dParamExeNode)
    VORN_PARAM(DATATYPE_BOX, CBoxParamExeNode)
    VORN_PARAM(DATATYPE_FILEADDRESS, CFileAddressParamExeNode)
    VORN_PARAM(DATATYPE_COORDINATES3D, CCoord3dParamExeNode)
    VORN_PARAM(DATATYPE_CURVE2D, CCurve2dParamExeNode)
    VORN_PARAM(DATATYPE_CURVE3D, CCurve3dParamExeNode)
    VORN_PARAM(DATATYPE_SURFACE, CSurfaceParamExeNode)
    VORN_PARAM(DATATYPE_POLYGON, CPolygonParamExeNode)
    VORN_PARAM(DATATYPE_BODY, CBodyParamExeNode)
    VORN_PARAM(DATATYPE_STREAM, CStreamParamExeNode)
    VORN_PARAM(DATATYPE_STRING, CStringParamExeNode)
#undef VORN_PARAM
    default: return nullptr;
  }
}

// declared names a registered view or record; given names the argument's
// type, which must be the same one or, for a record, derived from it.
bool SameRegisteredType(CCompilerInfo* unit, std::u16string_view declared, std::u16string_view given) {
  if (declared == given) return true;
  // The walk starts at the argument's record and climbs to its parents. With B derived from A, a
  // parameter A accepts a B because the walk reaches A; a parameter B refuses an A because the
  // walk never goes down.
  for (const CRegisterRecord* r = unit->FindRegRecord(given); r; r = r->Parent()) {
    if (r->Name() && declared == r->Name()) return true;
  }
  return false;
}

// Scores one argument passed by value (or as a temporary copy for a const
// reference) against a parameter without levels: 2 exact, 1 convertible,
// 0 mismatch. When building, prepends the parameter node to chain.
int32_t BuildArgumentNode(const CParamDefine* param, CNonterminalInfo_Expr* arg, bool build, CCompilerInfo* unit,
                          CExeNode*& chain) {
  const CNonterminalInfo_DataType* pt = param->m_Type;
  const CNonterminalInfo_DataType* at = arg->DataType();
  const CompilerDataType pk = KindOf(pt), ak = KindOf(at);
  // The parameter has no levels, so a pointer or array argument cannot fit whatever its base type
  // is.
  if (at->Levels() > 0) return 0;
  int32_t score = 0;
  bool zeroHandle = false;
  switch (pk) {
    case DATATYPE_BOOL: score = ak == DATATYPE_BOOL ? 2 : 0; break;
    case DATATYPE_INT:
      // A read-only int64 argument ranks as exact for an int parameter. Without this case it would
      // merely be convertible, and a call with such an argument could become ambiguous between
      // overloads.
      if (ak == DATATYPE_INT || (ak == DATATYPE_INT64 && arg->m_ReadOnly)) score = 2;
      else if (IsNumericKind(ak)) score = 1;
      break;
    case DATATYPE_INT64:
    case DATATYPE_DOUBLE:
      score = ak == pk ? 2 : IsNumericKind(ak) ? 1 : 0;
      break;
    case DATATYPE_VECTOR2D:
    case DATATYPE_VECTOR3D:
    case DATATYPE_BOX:
    case DATATYPE_FILEADDRESS:
    case DATATYPE_COORDINATES3D: score = ak == pk ? 2 : 0; break;
    case DATATYPE_STRUCT: {
      // Structures are compared by the identity of their type define, not by name or layout.
      if (at->Base() != pt->Base()) return 0;
      CExeNode* node = arg->GetExeNode(false);
      // Two forms of structure value can be passed on: one read through an address, and the result
      // of a call. Another node has neither an address to copy from nor a destination to set, so
      // the argument counts as a mismatch.
      auto* read = dynamic_cast<CGetPointerValueExeNode_Struct*>(node);
      auto* call = dynamic_cast<CParamReturnFuncCallExeNode*>(node);
      if (!read && !call) return 0;
      if (!build) return 2;
      const int32_t size = pt->Base()->m_Size;
      // By value the parameter node receives the source address and the size. The address must be
      // taken out of the read node before the rest of the expression is deleted, or it would be
      // freed with it.
      if (read && !pt->IsReference()) {
        CExeNode* address = read->TakeChild();
        delete arg->GetExeNode(true);
        chain = new CStructParamExeNode(address, chain, size, 0);
      } else if (read) {
        CExeNode* address = read->TakeChild();
        delete arg->GetExeNode(true);
        chain = new CPointerParamExeNode(
            new CCopyMemoryExeNode(TemporarySlot(unit, pt), address, new CConstExeNode_Int(size)), chain);
      } else {
        // A call that returns a structure writes it to a destination. For a const reference that
        // is a temporary slot of the parameter's type; by value a null pointer constant is set
        // instead.
        call->SetDest(pt->IsReference() ? TemporarySlot(unit, pt) : new CConstExeNode_Pointer(nullptr));
        chain = new CStructParamExeNode(arg->GetExeNode(true), chain, size, 1);
      }
      return 2;
    }
    case DATATYPE_REGVIEW:
    case DATATYPE_REGRECORD:
      // Only a view or record of the declared type (a derived record too).
      if (ak != pk || !SameRegisteredType(unit, pt->Base()->m_Name, at->Base()->m_Name)) return 0;
      // Registered types have passed the extra name check; from here on they are built like the
      // other object kinds.
      [[fallthrough]];
    case DATATYPE_FIELDVIEW:
    case DATATYPE_VIEW:
    case DATATYPE_MODEL: {
      // The object is made for the call and freed after it.
      CCompilerSchema* schema = CompilerSchema();
      // The node is merely looked at here, so a refused candidate leaves the argument intact for
      // the next overload.
      if (ak != pk || !schema || !schema->IsObjectArgument(pk, arg->GetExeNode(false))) return 0;
      if (!build) return 2;
      CExeNode* param = schema->NewObjectParam(pk, arg->GetExeNode(false), chain);
      if (!param) return 0;
      // Ownership leaves the expression once the parameter exists. Had NewObjectParam returned
      // null, the expression would still own its node and free it.
      arg->GetExeNode(true);
      chain = param;
      return 2;
    }
    default:
      if (!IsObjectDataType(pk)) return 0;  // void, an alias, a registered model
      // Handle kinds do not convert into each other. The one exception is a constant integer 0,
      // which stands for an empty handle and ranks as exact, so passing 0 for a curve3d parameter
      // scores 2.
      if (ak == pk) {
        score = 2;
      } else if (IsZeroIntConst(arg)) {
        score = 2;
        zeroHandle = true;
      }
      break;
  }
  // Scoring must stop before this point changes anything: the same arguments are tried against
  // several overloads, and their nodes can be taken just once.
  if (score == 0 || !build) return score;
  CExeNode* value;
  if (zeroHandle) {
    delete arg->GetExeNode(true);
    value = EmptyHandle(pk);
  } else {
    value = arg->GetExeNode(true);
  }
  // MatchArguments lets a reference parameter get here if it is const. The value is stored in a
  // temporary slot and that slot is passed, so the callee has an address to read from.
  if (pt->IsReference()) {
    chain = new CPointerParamExeNode(HandleStore(pk, TemporarySlot(unit, pt), value), chain);
  } else {
    chain = ByValueParam(pk, value, chain);
  }
  return score;
}

// Scores the argument list against define (2 exact, 1 convertible, 0 no);
// bad: -1 no particular argument, 0 the count, k the k-th argument. With
// build the argument nodes are taken and chain receives the parameters.
int32_t MatchArguments(CNonterminalInfo_ExprList* args, const CNonterminalInfo_FuncDefine* define, CallPrefix prefix,
                       bool build, CCompilerInfo* unit, CExeNode*& chain, int32_t& bad) {
  // Run this with build false first, and with build true for the define that was chosen. A build
  // that failed half way would leave some arguments already emptied and a partial chain.
  bad = -1;
  chain = nullptr;
  // Hidden parameters are not written by the caller. A function declaring fewer parameters than
  // the prefix hides gives a negative number, which no argument count equals, so it is refused.
  const int32_t expected = define->m_ParamCount - HiddenCount(prefix);
  const int32_t count = args ? args->Count() : 0;
  if (count != expected) {
    bad = 0;
    return 0;
  }
  int32_t score = 2;
  const CParamDefine* param = define->m_Params;
  // m_Params starts with the last parameter, so arguments are walked from the back. Prepending
  // then puts the chain in call order: for f(a, b, c) it grows as c, then b-c, then a-b-c. The
  // hidden leading parameters are what remains of the list after the loop.
  for (int32_t i = count - 1; i >= 0; --i, param = param->m_Next) {
    CNonterminalInfo_Expr* arg = ExprAt(args, i);
    const CNonterminalInfo_DataType* pt = param->m_Type;
    auto fail = [&] {
      // Counted from 1 for the error message, which leaves 0 free to mean a wrong argument count.
      bad = i + 1;
      return 0;
    };
    if (!arg || !arg->DataType()) return fail();
    const CNonterminalInfo_DataType* at = arg->DataType();
    if (pt->IsReference()) {
      const CompilerDataType pk = KindOf(pt);
      // A registered native is not given the address of a script variable for a handle reference.
      // Such a parameter goes on to the const path below, which passes a temporary slot, and a
      // non-const one is refused there.
      const bool nativeHandle = define->m_Kind == 2 && pt->Levels() == 0 && IsObjectDataType(pk);
      const bool sameShape = at->Base() == pt->Base() && at->Levels() == pt->Levels() &&
                             at->DimensionCount() == pt->DimensionCount();
      auto* read = dynamic_cast<CGetPointerValueExeNode*>(arg->GetExeNode(false));
      // An argument that is read through an address and has the same shape is bound directly: the
      // read is stripped off and its address passed, so the callee works on the caller's own
      // variable. This keeps the score unchanged.
      if (sameShape && !nativeHandle && read) {
        if (build) {
          CExeNode* address = read->TakeChild();
          delete arg->GetExeNode(true);
          chain = new CPointerParamExeNode(address, chain);
        }
        continue;
      }
      // Without a matching address the callee would write into a temporary and the change would be
      // lost, so a non-const reference is refused. A const one may take a copy.
      if (!param->m_IsConst) return fail();
    }
    if (at->Levels() > 0 && pt->Levels() == 0) return fail();
    if (pt->Levels() > 0) {
      // A constant integer 0 fits any parameter with levels as a null pointer, without lowering
      // the score.
      const bool zero = IsZeroIntConst(arg);
      if (!zero && !(at->Levels() == pt->Levels() && at->Base() == pt->Base())) {
        // A pointer of another type fits void* alone, and as a conversion, so an overload that
        // declares the exact pointer type is preferred.
        if (at->Levels() > 0 && IsVoidPointer(pt)) {
          score = 1;
        } else {
          return fail();
        }
      }
      if (build) {
        CExeNode* value = arg->GetExeNode(true);
        if (zero) {
          // The integer constant has the wrong node type for a pointer, so it is replaced by a
          // null pointer constant.
          delete value;
          value = new CConstExeNode_Pointer(nullptr);
        }
        // A const reference to a pointer needs the address of a pointer, so the value is first
        // stored in a temporary slot.
        if (pt->IsReference()) value = new CSetPointerValueExeNode_Pointer(TemporarySlot(unit, pt), value);
        chain = new CPointerParamExeNode(value, chain);
      }
      continue;
    }
    const int32_t s = BuildArgumentNode(param, arg, build, unit, chain);
    if (s == 0) return fail();
    // A call is as good as its worst argument: scores of 2, 1 and 2 make the whole call 1, a
    // convertible candidate.
    score = std::min(score, s);
  }
  // The hidden parameters were checked when the define was scored, and the caller prepends their
  // nodes itself.
  if (build) return score;
  // The hidden leading parameters the call syntax supplies.
  for (int32_t k = HiddenCount(prefix); k > 0; --k, param = param->m_Next) {
    // The call syntax passes these as raw pointers, so a function that merely shares the prefixed
    // name but declares something else there is not a candidate. bad is -1 because no written
    // argument is at fault.
    if (!param || !IsVoidPointer(param->m_Type)) {
      bad = -1;
      return 0;
    }
  }
  return score;
}

// Searches the unit's own functions, then its includes depth first, then a relation function's
// signature, adding to r throughout. An exact match ends the search at once. A convertible one is
// remembered while the search goes on, so an exact match in an included unit wins over a
// convertible match in the unit itself.
void ResolveCall(std::u16string_view name, CallPrefix prefix, CNonterminalInfo_ExprList* args, CCompilerInfo* unit,
                 Resolution& r) {
  // The prefix is part of the declared name: Sum called with CALLPREFIX_FIELD is looked up as
  // Field_Sum.
  std::u16string searched(PrefixText(prefix));
  searched.append(name);
  CExeNode* none = nullptr;
  bool stopUnit = false;
  for (CNonterminalInfo_FuncDefine* f = unit->FindSelfFuncDefine(searched, nullptr); f && !stopUnit;
       f = unit->FindSelfFuncDefine(searched, f)) {
    // From here on the name is known to exist, so a failure is reported as wrong arguments and not
    // as a missing function.
    if (r.state == RESOLVESTATE_NOTFOUND) r.state = RESOLVESTATE_MISMATCH;
    const int32_t score = MatchArguments(args, f, prefix, false, unit, none, r.bad);
    if (score == 2) {
      r.state = RESOLVESTATE_FOUND;
      r.define = f;
      return;
    }
    if (score == 1) {
      ++r.convertible;
      // A convertible candidate was already recorded, perhaps in another unit. The first one stays
      // in r.define, and the unit's remaining overloads are not scored.
      if (r.state == RESOLVESTATE_CONVERTIBLE) {
        stopUnit = true;
      } else {
        r.state = RESOLVESTATE_CONVERTIBLE;
        r.define = f;
      }
    }
  }
  for (IncludeItem* item = unit->FirstIncludeItem(); item && r.state != RESOLVESTATE_FOUND && r.convertible <= 1;
       item = item->next) {
    // insert reports false for a unit that was entered before, which ends include cycles and skips
    // repeated includes.
    if (!item->unit || !r.visited.insert(item->unit).second) continue;
    ResolveCall(name, prefix, args, item->unit, r);
  }
  if (r.state == RESOLVESTATE_FOUND || !r.error.empty()) return;
  // A relation function: its signature declares it, and the registered
  // native of the name is what a call of the declaration runs.
  const CRegisterRelationFunc* relation = unit->FindRelationFunc(searched);
  CCompilerInfo* signature = relation ? relation->SignatureUnit() : nullptr;
  if (!signature || IsErrorInfo(signature->GetNonterminalInfo(false)) || !r.visited.insert(signature).second) return;
  ResolveCall(name, prefix, args, signature, r);
  CNonterminalInfo_FuncDefine* d = r.define;
  // The define may come from a unit searched earlier, or may have been bound by a previous call.
  // Binding goes ahead when it is the signature unit's own first declaration of the name and still
  // has no body.
  if (!d || d->m_HasBody || signature->FindSelfFuncDefine(d->m_Name, nullptr) != d) return;
  void* entry = unit->FindRegFunc(d->m_Name);
  if (!entry) {
    r.error = Format(u"%s 函数没有注册或导出", d->m_Name);
  } else if (KindOf(d->m_ReturnType) == DATATYPE_STRUCT && d->m_ReturnType->Levels() == 0) {
    // BuildCall has no registered-function node that returns a structure, so the declaration is
    // refused here with a clear message.
    r.error = Format(u"%s 注册函数暂时不能返回结构", d->m_Name);
  } else {
    // Kind 2 makes BuildCall choose the registered-function nodes and pass m_Entry as a native
    // address. For a script function the same field holds the body's node, so kind and entry must
    // change together.
    d->m_Kind = 2;
    d->m_HasBody = true;
    d->m_Entry = entry;
  }
}

// Resolves a call of the first form that exists; a single convertible
// candidate counts as found.
void Settle(Resolution& r) {
  // With one convertible candidate there is nothing to choose between. With two, the state stays
  // CONVERTIBLE and the call is rejected as ambiguous.
  if (r.state == RESOLVESTATE_CONVERTIBLE && r.convertible == 1) r.state = RESOLVESTATE_FOUND;
}

}  // namespace

// Takes over chain in either outcome: it goes into the call node or, when the return type has no
// node class, is deleted before null is returned. Callers must not free it after a null result.
CExeNode* BuildCall(CNonterminalInfo_FuncDefine* define, CExeNode* chain) {
  const CNonterminalInfo_DataType* r = define->m_ReturnType;
  const CompilerDataType kind = KindOf(r);
  const bool native = define->m_Kind == 2;
  if (native) {
    void* entry = define->m_Entry;
    const bool dynamic = define->m_IsDynamic;
    // A returned pointer has the same form whatever it points to, so levels are tested before the
    // base kind.
    if (r->Levels() > 0) return new CRegFuncCallExeNode_Pointer(entry, chain, dynamic);
    switch (kind) {
      case DATATYPE_VOID: return new CRegFuncCallExeNode_Void(entry, chain, dynamic);
#define VORN_REG(Kind, Type) \
  case Kind: return new CRegFuncCallExeNode_##Type(entry, chain, dynamic);
      VORN_REG(DATATYPE_BOOL, Bool)
      VORN_REG(DATATYPE_INT, Int)
      VORN_REG(DATATYPE_INT64, Int64)
      VORN_REG(DATATYPE_DOUBLE, Double)
      VORN_REG(DATATYPE_VECTOR2D, Vector2d)
      VORN_REG(DATATYPE_VECTOR3D, Vector3d)
      VORN_REG(DATATYPE_BOX, Box)
      VORN_REG(DATATYPE_FILEADDRESS, FileAddress)
      VORN_REG(DATATYPE_COORDINATES3D, Coord3d)
      VORN_REG(DATATYPE_CURVE2D, Curve2d)
      VORN_REG(DATATYPE_CURVE3D, Curve3d)
      VORN_REG(DATATYPE_SURFACE, Surface)
      VORN_REG(DATATYPE_POLYGON, Polygon)
      VORN_REG(DATATYPE_BODY, Body)
      VORN_REG(DATATYPE_STREAM, Stream)
      VORN_REG(DATATYPE_STRING, String)
#undef VORN_REG
      default: delete chain; return nullptr;
    }
  }
  // Before the body exists the call joins the define's pending calls; the
  // body reduction binds them.
  CExeNode* target = define->m_HasBody ? static_cast<CExeNode*>(define->m_Entry) : define->m_PendingCalls;
  CExeNode* call = nullptr;
  if (r->Levels() > 0) {
    call = new CDefaultFuncCallExeNode_Pointer(target, chain);
  } else {
    switch (kind) {
      case DATATYPE_VOID: call = new CDefaultFuncCallExeNode_Void(target, chain); break;
      case DATATYPE_STRUCT: call = new CDefaultFuncCallExeNode_Struct(target, chain, r->Base()->m_Size, false); break;
#define VORN_DEFAULT(Kind, Type) \
  case Kind: call = new CDefaultFuncCallExeNode_##Type(target, chain); break;
      VORN_DEFAULT(DATATYPE_BOOL, Bool)
      VORN_DEFAULT(DATATYPE_INT, Int)
      VORN_DEFAULT(DATATYPE_INT64, Int64)
      VORN_DEFAULT(DATATYPE_DOUBLE, Double)
      VORN_DEFAULT(DATATYPE_VECTOR2D, Vector2d)
      VORN_DEFAULT(DATATYPE_VECTOR3D, Vector3d)
      VORN_DEFAULT(DATATYPE_BOX, Box)
      VORN_DEFAULT(DATATYPE_FILEADDRESS, FileAddress)
      VORN_DEFAULT(DATATYPE_COORDINATES3D, Coord3d)
      VORN_DEFAULT(DATATYPE_CURVE2D, Curve2d)
      VORN_DEFAULT(DATATYPE_CURVE3D, Curve3d)
      VORN_DEFAULT(DATATYPE_SURFACE, Surface)
      VORN_DEFAULT(DATATYPE_POLYGON, Polygon)
      VORN_DEFAULT(DATATYPE_BODY, Body)
      VORN_DEFAULT(DATATYPE_STREAM, Stream)
      VORN_DEFAULT(DATATYPE_STRING, String)
#undef VORN_DEFAULT
      default: delete chain; return nullptr;
    }
  }
  // Pending calls form a list linked through their own target field. The first call gets a null
  // target, the second gets the first as its target, and m_PendingCalls points to the newest. Bind
  // later walks the list and replaces these links with the body.
  if (!define->m_HasBody) define->m_PendingCalls = call;
  return call;
}

namespace {

bool IsGeometric(const CNonterminalInfo_DataType* t) {
  if (!t || t->Levels() > 0) return false;
  switch (KindOf(t)) {
    case DATATYPE_VECTOR2D:
    case DATATYPE_VECTOR3D:
    case DATATYPE_BOX:
    case DATATYPE_CURVE2D:
    case DATATYPE_CURVE3D:
    case DATATYPE_SURFACE:
    case DATATYPE_POLYGON:
    case DATATYPE_BODY:
    case DATATYPE_COORDINATES3D: return true;
    default: return false;
  }
}

// Handles BoxInt and ProjectiveBoxInt, which take two geometric values of possibly different kinds
// and a tolerance, a mix the overload scoring does not cover. Every check comes before the first
// node is taken, so a failure leaves the argument list whole.
CNonterminalInfo* BuildBoxIntCall(CNonterminalInfo_ExprList* args, bool projective, int32_t at, CCompilerInfo* unit) {
  if (!args || args->Count() != 3) return Fail(at, u"参数个数错误");
  for (int32_t i = 0; i < 2; ++i) {
    CNonterminalInfo_Expr* a = ExprAt(args, i);
    if (!a || !IsGeometric(a->DataType())) return Fail(at, Format(u"第%d个参数不匹配", u"", i + 1));
  }
  CNonterminalInfo_Expr* tolerance = ExprAt(args, 2);
  // The tolerance must be a double; unlike an ordinary call, an int is not converted here.
  if (!tolerance || !IsPlain(tolerance->DataType()) || KindOf(tolerance->DataType()) != DATATYPE_DOUBLE) {
    return Fail(at, u"第3个参数不匹配");
  }
  // A parameter node needs its successor when it is made, so the chain is built from the last
  // argument to the first.
  CExeNode* third = new CDoubleParamExeNode(tolerance->GetExeNode(true), nullptr);
  CExeNode* second = new CBoxParamExeNode(ExprAt(args, 1)->GetExeNode(true), third);
  CExeNode* first = new CBoxParamExeNode(ExprAt(args, 0)->GetExeNode(true), second);
  auto* value = new CNonterminalInfo_CallFunction(new CNonterminalInfo_DataType(unit->BoolTypeDefine()));
  value->SetExeNode(new CBoxIntExeNode_Bool(first, projective ? BOXINT_PROJECTIVE : BOXINT_3D));
  return value;
}

// Compares parameter types in order, including array dimensions. Return type and constness are
// left out, so declarations that differ in those alone count as the same function.
bool SameSignature(const CNonterminalInfo_FuncDefine* a, const CNonterminalInfo_FuncDefine* b) {
  if (a->m_ParamCount != b->m_ParamCount) return false;
  for (const CParamDefine *p = a->m_Params, *q = b->m_Params; p && q; p = p->m_Next, q = q->m_Next) {
    const CNonterminalInfo_DataType *s = p->m_Type, *t = q->m_Type;
    if (s->Base() != t->Base() || s->Levels() != t->Levels() || s->IsReference() != t->IsReference() ||
        s->Dimensions() != t->Dimensions()) {
      return false;
    }
  }
  return true;
}

void Bind(CNonterminalInfo_FuncDefine* define, CExeNode* body) {
  for (CExeNode* call = define->m_PendingCalls; call;) {
    auto* c = dynamic_cast<CDefaultFuncCallExeNode*>(call);
    if (!c) break;
    // The target field is both the list link and the final target, so the next call must be read
    // before the field is overwritten.
    call = c->GetTarget();
    c->SetTarget(body);
  }
  define->m_PendingCalls = nullptr;
}

}  // namespace

// Must run after func->m_Entry has been set to the finished body, because that node becomes the
// target of every call bound here.
void BindPendingCalls(CCompilerInfo* unit, CNonterminalInfo_FuncDefine* func) {
  CExeNode* body = static_cast<CExeNode*>(func->m_Entry);
  Bind(func, body);
  // With no bodiless declaration in the unit there is nothing else to bind, which saves scanning
  // the functions for each definition.
  if (unit->m_BodilessDeclarations == 0) return;
  // Declarations of the same function before its definition.
  for (CNonterminalInfo_FuncDefine* f = unit->FirstFuncDefine(); f; f = f->m_Next) {
    if (f == func || f->m_HasBody || f->m_Kind != 0 || f->m_Name != func->m_Name || !SameSignature(f, func)) continue;
    Bind(f, body);
    // Later calls of the declaration go to the body at once.
    f->m_HasBody = true;
    f->m_Entry = body;
  }
}

// A declaration without a body is acceptable as long as nothing calls it. This can be judged once
// the whole text is parsed, since a body may follow its calls.
const CNonterminalInfo_FuncDefine* FindCalledWithoutBody(CCompilerInfo* unit) {
  for (const CNonterminalInfo_FuncDefine* f = unit->FirstFuncDefine(); f; f = f->m_Next) {
    if (!f->m_HasBody && f->m_PendingCalls) return f;
  }
  return nullptr;
}

CNonterminalInfo* ReduceCallFunction(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  // Entries count from the top of the stack, starting at 1. Production 0 has an argument list at
  // entry 2, which pushes the name down to 4; without a list the name is at 3.
  const int nameEntry = production == 0 ? 4 : 3;
  const std::u16string name(stack->Peek(nameEntry).DescriptionView());
  const int32_t nameAt = Pos(stack, nameEntry);
  const int32_t listAt = Pos(stack, 2);
  // Owned here so that an early return frees the list together with the nodes that were not taken
  // from it.
  std::unique_ptr<CNonterminalInfo_ExprList> args(production == 0 ? TakeAs<CNonterminalInfo_ExprList>(stack, 2)
                                                                   : nullptr);
  if (production == 0 && !args) return nullptr;
  // These two names are decided before any lookup, so a script function of the same name is not
  // reached through this call form.
  if (name == u"BoxInt" || name == u"ProjectiveBoxInt") {
    return BuildBoxIntCall(args.get(), name == u"ProjectiveBoxInt", listAt, unit);
  }
  Resolution r;
  CallPrefix prefix = CALLPREFIX_NONE;
  ResolveCall(name, prefix, args.get(), unit, r);
  Settle(r);
  if (r.state != RESOLVESTATE_FOUND && r.error.empty() && (unit->Field() || unit->IsMacro())) {
    // The units must be searchable again under the prefixed name. State and counts are kept on
    // purpose: if the prefixed name does not exist, a mismatch found under the plain name is still
    // what gets reported.
    r.visited.clear();
    prefix = CALLPREFIX_THISFIELDRECORD;
    ResolveCall(name, prefix, args.get(), unit, r);
    Settle(r);
  }
  if (!r.error.empty()) return Fail(nameAt, r.error);
  switch (r.state) {
    case RESOLVESTATE_CONVERTIBLE: return Fail(listAt, Format(u"%s 函数调用存在歧义", name));
    case RESOLVESTATE_MISMATCH:
      if (r.bad == 0) return Fail(listAt, Format(u"%s 参数个数错误", name));
      if (r.bad > 0) return Fail(listAt, Format(u"%s 第%d个参数不匹配", name, r.bad));
      return Fail(listAt, Format(u"%s 参数不匹配", name));
    case RESOLVESTATE_NOTFOUND: return Fail(nameAt, Format(u"%s 函数不存在", name));
    default: break;
  }
  CCompilerSchema* schema = CompilerSchema();
  if (prefix == CALLPREFIX_THISFIELDRECORD && (!schema || (!unit->Field() && !unit->IsMacro()))) {
    return Fail(nameAt, Format(u"%s 函数不存在", name));
  }
  CExeNode* chain = nullptr;
  int32_t bad = -1;
  // The chosen define is matched a second time, now moving the argument nodes into the chain.
  MatchArguments(args.get(), r.define, prefix, true, unit, chain, bad);
  if (const CRegisterRelationFunc* relation = unit->FindRelationFunc(r.define->m_Name)) relation->CheckViewArguments(chain);
  if (prefix == CALLPREFIX_THISFIELDRECORD) {
    // A macro's handle gets its field from the script that calls the macro.
    CDBField* field = unit->IsMacro() ? nullptr : unit->Field();
    CExeNode* params = schema->NewThisFieldRecordParam(chain, &field, 1, MainTableSlot(unit));
    // On null the chain was not taken over, so it is freed here; after a null from BuildCall below
    // it already has been.
    if (!params) {
      delete chain;
      return Fail(nameAt, Format(u"%s 函数不存在", name));
    }
    chain = params;
    // This parameter was made with a null field, so the unit keeps a pointer to it for later. The
    // node itself travels on in the call's chain.
    if (unit->IsMacro()) unit->m_MacroRecordParams.push_back(params);
  }
  CExeNode* call = BuildCall(r.define, chain);
  if (!call) return Fail(nameAt, Format(u"%s 函数的返回类型不能调用", name));
  auto* value = new CNonterminalInfo_CallFunction(CopyType(r.define->m_ReturnType));
  value->SetExeNode(call);
  return value;
}

// Variant for call forms whose hidden arguments the caller makes: hidden receives the chain of
// written arguments and returns it with its own parameters in front. It reports through the state
// and produces no error message itself.
PrefixedCall BuildPrefixedCall(std::u16string_view name, int32_t prefix, CNonterminalInfo_ExprList* args,
                               CCompilerInfo* unit, const std::function<CExeNode*(CExeNode*)>& hidden) {
  PrefixedCall out;
  Resolution r;
  const auto kind = static_cast<CallPrefix>(prefix);
  ResolveCall(name, kind, args, unit, r);
  Settle(r);
  // A relation function that could not be bound is reported as not found; its detailed error text
  // is not passed on.
  out.state = r.error.empty() ? r.state : RESOLVESTATE_NOTFOUND;
  if (out.state != RESOLVESTATE_FOUND) return out;
  CExeNode* chain = nullptr;
  int32_t bad = -1;
  MatchArguments(args, r.define, kind, true, unit, chain, bad);
  CExeNode* params = hidden(chain);
  // The state stays FOUND although no call was built, so callers have to check out.call as well.
  if (!params) {
    delete chain;
    return out;
  }
  out.call = BuildCall(r.define, params);
  out.returnType = r.define->m_ReturnType;
  return out;
}

}  // namespace qor::actions
