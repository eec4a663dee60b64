// Reduce actions of statements. A function body is one flat statement list:
// compound statements build lists of their own that are spliced into the
// list receiving them, and control flow becomes jumps whose offsets count
// from their own place (a jump at i with offset d continues at i + 1 + d).
// Break, continue and return start unpatched; the loop or the function that
// knows the target patches those still unpatched among its direct children.
#include <memory>

#include "compiler/actionkit.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/pointernodes.h"

namespace qor::actions {
namespace {

using ListPtr = std::unique_ptr<CSentencesExeNode>;

// The statement node of entry k (taken), or null for a statement without one.
CExeNode* TakeStatement(CCompilerStack* stack, int k) {
  // The semantic value stays on the stack, which still owns it; only its node moves to the caller.
  // A second call for the same entry therefore finds no node.
  CNonterminalInfo* value = stack->Peek(k).GetInfo(false);
  return value ? value->GetExeNode(true) : nullptr;
}

// Appends a statement to list, splicing a statement list in order.
void Splice(CSentencesExeNode& list, CExeNode* statement) {
  if (!statement) return;
  if (statement->GetClassTag() != ExeNodeClass::Sentences) {
    list.AddChild(statement);
    return;
  }
  auto* inner = static_cast<CSentencesExeNode*>(statement);
  // The children move as one contiguous block, so jumps inside it stay right: a jump and its
  // target shift by the same amount. Breaks and continues still unpatched become direct children
  // of the receiving list, where PatchLoop can find them.
  for (int32_t i = 0; i < inner->GetChildCount(); ++i) list.AddChild(inner->TakeChild(i));
  // The children now belong to list, so the emptied list is cleared without deleting them before
  // it is deleted itself.
  inner->Clear(false);
  delete inner;
}

// A body as a list of its own (a new one unless it already is a list).
ListPtr AsList(CExeNode* body) {
  // A null body gives an empty list, so a loop with an empty statement as its body needs no
  // special case.
  if (body && body->GetClassTag() == ExeNodeClass::Sentences) return ListPtr(static_cast<CSentencesExeNode*>(body));
  ListPtr list(new CSentencesExeNode(4));
  if (body) list->AddChild(body);
  return list;
}

// Wraps a node, which the value then owns, for the parser stack. A null node is allowed and makes
// a statement that ReduceSentences skips.
CNonterminalInfo* Holding(CExeNode* node) {
  auto* value = new CNonterminalInfo_Null();
  value->SetExeNode(node);
  return value;
}

// Sets the unpatched breaks and continues among positions [from, to] of list.
void PatchLoop(CSentencesExeNode& list, int32_t from, int32_t to, int32_t breakTarget, int32_t continueTarget) {
  for (int32_t i = from; i <= to; ++i) {
    CExeNode* node = list.GetChild(i);
    if (!node) continue;
    if (node->GetClassTag() == ExeNodeClass::Break) {
      // Offsets invert the rule i + 1 + d: a break at 3 with target 6 gets 6 - 3 - 1 = 2. Those
      // already patched belong to an inner loop whose statements were spliced in, and must keep
      // their target.
      auto* b = static_cast<CBreakExeNode*>(node);
      if (!b->IsPatched()) b->SetOffset(breakTarget - i - 1);
    } else if (node->GetClassTag() == ExeNodeClass::Continue) {
      auto* c = static_cast<CContinueExeNode*>(node);
      if (!c->IsPatched()) c->SetOffset(continueTarget - i - 1);
    }
  }
}

// Takes back the depth added when the loop was opened. Each loop builder calls it before its first
// return, so the counters stay balanced even when no loop is built.
void LeaveLoop(CCompilerInfo* unit) {
  --unit->m_BreakDepth;
  --unit->m_ContinueDepth;
}

// [false jump over the condition, body, jump back to the condition].
CNonterminalInfo* WhileLoop(CCompilerStack* stack, CCompilerInfo* unit) {
  LeaveLoop(unit);
  auto* jump = dynamic_cast<CFalseJmpExeNode*>(TakeStatement(stack, 2));
  ListPtr loop = AsList(TakeStatement(stack, 1));
  if (!jump) return nullptr;  // a condition whose meaning is not built yet
  // Inserting in front moves the body up by one place, which its relative offsets survive. It must
  // happen before PatchLoop, which works with final positions.
  loop->InsertChild(0, jump);
  const int32_t p = loop->GetChildCount();
  // With two body statements p is 3, so the jump at 3 gets -4 and continues at 3 + 1 - 4 = 0, the
  // condition. Then n is 4, and the false jump at 0 gets 3, which leads to 4, just past the loop.
  loop->AddChild(new CJmpExeNode(-(p + 1)));
  const int32_t n = loop->GetChildCount();
  jump->SetOffset(n - 1);
  PatchLoop(*loop, 1, n - 2, n, 0);
  loop->Pack();
  return Holding(loop.release());
}

// [body, true jump back to the body's start].
CNonterminalInfo* DoWhileLoop(CCompilerStack* stack, CCompilerInfo* unit) {
  LeaveLoop(unit);
  auto* condition = PeekAs<CNonterminalInfo_Expr>(stack, 3);
  if (!condition) return nullptr;
  // Checked before any node is taken, so on failure condition and body still belong to the stack's
  // values.
  if (!IsBoolCondition(condition)) return Fail(Pos(stack, 3), u"非法的While条件");
  auto* jump = new CTrueJmpExeNode(kExeUnpatchedOffset, condition->GetExeNode(true));
  ListPtr loop = AsList(TakeStatement(stack, 6));
  const int32_t p = loop->GetChildCount();
  // The jump will stand at p, after the body: with two statements it gets -3, and 2 + 1 - 3 = 0 is
  // the body's first statement.
  jump->SetOffset(-(p + 1));
  loop->AddChild(jump);
  const int32_t n = loop->GetChildCount();
  // Continue goes to n - 1, the true jump itself, so the condition is still tested before the next
  // round; break goes to n, past the end.
  PatchLoop(*loop, 0, n - 2, n, n - 1);
  loop->Pack();
  return Holding(loop.release());
}

// init; [false jump over the condition, body, step, jump back]: break
// leaves the loop, continue goes to the step.
CNonterminalInfo* ForLoop(CCompilerStack* stack, CCompilerInfo* unit) {
  LeaveLoop(unit);
  // Scope and loop depth are both unwound before the first return, whatever becomes of the
  // condition.
  unit->LeaveScope();
  auto* condition = PeekAs<CNonterminalInfo_Expr>(stack, 5);
  if (!condition) return nullptr;
  if (!IsBoolCondition(condition)) return Fail(Pos(stack, 5), u"需要布尔表达式");
  CExeNode* init = TakeStatement(stack, 7);
  CExeNode* body = TakeStatement(stack, 1);
  CExeNode* step = TakeStatement(stack, 3);
  ListPtr list(new CSentencesExeNode(8));
  Splice(*list, init);
  // The initialiser may add no statement or several, so the loop's start is measured, not assumed.
  // With one init, two body and one step statement, start is 1, stepAt 4 and back 5: the back jump
  // gets 1 - 5 - 1 = -5, the false jump 6 - 1 - 1 = 4, leading to 6, the end.
  const int32_t start = list->GetChildCount();
  auto* jump = new CFalseJmpExeNode(kExeUnpatchedOffset, condition->GetExeNode(true));
  list->AddChild(jump);
  Splice(*list, body);
  const int32_t stepAt = list->GetChildCount();
  Splice(*list, step);
  const int32_t back = list->GetChildCount();
  list->AddChild(new CJmpExeNode(start - back - 1));
  const int32_t n = list->GetChildCount();
  jump->SetOffset(n - start - 1);
  // Without a step, continue goes to the back jump.
  PatchLoop(*list, start + 1, back - 1, n, step ? stepAt : back);
  list->Pack();
  return Holding(list.release());
}

// [false jump, then-branch] or [false jump, then-branch, jump, else-branch];
// elseEntry 0 when there is no else.
CNonterminalInfo* IfStatement(CCompilerStack* stack, int conditionEntry, int thenEntry, int elseEntry) {
  // Branches are spliced flat, and breaks, continues and returns in them are left unpatched, so
  // the enclosing loop or function sees them as direct children once this list is spliced in turn.
  auto* condition = PeekAs<CNonterminalInfo_Expr>(stack, conditionEntry);
  if (!condition) return nullptr;
  if (!IsBoolCondition(condition)) return Fail(Pos(stack, conditionEntry), u"if条件必须是布尔表达式");
  ListPtr list(new CSentencesExeNode(4));
  auto* test = new CFalseJmpExeNode(kExeUnpatchedOffset, condition->GetExeNode(true));
  list->AddChild(test);
  Splice(*list, TakeStatement(stack, thenEntry));
  if (elseEntry == 0) {
    // Two then-statements make three children; offset 2 from place 0 leads to 3, past the end.
    test->SetOffset(list->GetChildCount() - 1);
  } else {
    const int32_t j = list->GetChildCount();
    auto* over = new CJmpExeNode(kExeUnpatchedOffset);
    list->AddChild(over);
    // The false jump must also pass the jump at j: with j = 3 it continues at 0 + 1 + 3 = 4, the
    // first else statement. If the else branch has one statement, the jump at 3 gets 5 - 3 - 1 = 1
    // and ends at 5.
    test->SetOffset(j);
    Splice(*list, TakeStatement(stack, elseEntry));
    over->SetOffset(list->GetChildCount() - j - 1);
  }
  list->Pack();
  return Holding(list.release());
}

// Checks the value against the current function's result type and wraps it in the matching store
// node, which the return node owns. The return's offset stays unpatched here.
CNonterminalInfo* Return(CCompilerStack* stack, bool withValue, CCompilerInfo* unit) {
  CNonterminalInfo_FuncDefine* func = unit->CurFunc();
  const int32_t at = Pos(stack, withValue ? 3 : 2);
  // Outside a function r stays null and voidResult false, so both forms must test func before they
  // use r.
  const CNonterminalInfo_DataType* r = func ? func->m_ReturnType : nullptr;
  const bool voidResult = r && r->Levels() == 0 && KindOf(r) == DATATYPE_VOID;
  if (!withValue) {
    if (!func) return Fail(at, u"return只能出现在函数内部");
    if (!voidResult) return Fail(at, u"必须有返回值");
    return Holding(new CReturnExeNode(kExeUnpatchedOffset, nullptr));
  }
  const int32_t exprAt = Pos(stack, 2);
  if (!func) return Fail(exprAt, u"return只能出现在函数内部");
  if (voidResult) return Fail(at, u"不能有返回值");
  auto* e = PeekAs<CNonterminalInfo_Expr>(stack, 2);
  if (!e) return nullptr;
  const CNonterminalInfo_DataType* et = e->DataType();
  constexpr char16_t kBadReturn[] = u"返回值类型非法";
  CExeNode* store = nullptr;
  const CompilerDataType rk = KindOf(r), ek = KindOf(et);
  if (et->Levels() > 0) {
    // A function returning a single-level void pointer accepts a pointer of any depth and base;
    // otherwise depth and base must both match.
    const bool voidPointer = r->Levels() == 1 && rk == DATATYPE_VOID;
    if (!((r->Levels() == et->Levels() && r->Base() == et->Base()) || voidPointer)) return Fail(exprAt, kBadReturn);
    store = new CSetReturnExeNode_Pointer(e->GetExeNode(true));
  } else if (r->Levels() > 0) {
    return Fail(exprAt, kBadReturn);
  } else {
    switch (rk) {
      case DATATYPE_BOOL:
        if (ek != DATATYPE_BOOL) return Fail(exprAt, kBadReturn);
        store = new CSetReturnExeNode_Bool(e->GetExeNode(true));
        break;
      case DATATYPE_INT:
      case DATATYPE_INT64:
      case DATATYPE_DOUBLE: {
        if (!IsNumericKind(ek)) return Fail(exprAt, kBadReturn);
        CExeNode* v = e->GetExeNode(true);
        // The function's type picks the store, not the expression's, so any numeric kind can be
        // returned from any of the three. The casts give the conditional's branches a common type.
        store = rk == DATATYPE_INT     ? static_cast<CExeNode*>(new CSetReturnExeNode_Int(v))
                : rk == DATATYPE_INT64 ? static_cast<CExeNode*>(new CSetReturnExeNode_Int64(v))
                                       : new CSetReturnExeNode_Double(v);
        break;
      }
      case DATATYPE_STRUCT: {
        if (et->Base() != r->Base()) return Fail(exprAt, kBadReturn);
        // The return slot holds a pointer to where the structure must go, so the slot is read as a
        // pointer instead of being written itself.
        auto destination = [&] {
          return new CGetPointerValueExeNode_Pointer(SlotNode(func->m_ReturnSlot, false));
        };
        // Only looked at, not taken, because the two accepted forms differ: a read gives up just
        // its address child and stays with e, while a call is taken whole and writes straight to
        // the destination without a copy.
        CExeNode* node = e->GetExeNode(false);
        if (auto* read = dynamic_cast<CGetPointerValueExeNode_Struct*>(node)) {
          store = new CCopyMemoryExeNode(destination(), read->TakeChild(), new CConstExeNode_Int(r->Size()));
        } else if (auto* call = dynamic_cast<CParamReturnFuncCallExeNode*>(node)) {
          call->SetDest(destination());
          store = e->GetExeNode(true);
        } else {
          return Fail(exprAt, u"结构暂时不支持该赋值方式");
        }
        break;
      }
      default: {
        // The remaining kinds must match exactly; nothing is converted.
        if (ek != rk) return Fail(exprAt, kBadReturn);
        CExeNode* v = e->GetExeNode(true);
        switch (rk) {
#define VORN_RET(Kind, Type) \
  case Kind: store = new CSetReturnExeNode_##Type(v); break;
          VORN_RET(DATATYPE_VECTOR2D, Vector2d)
          VORN_RET(DATATYPE_VECTOR3D, Vector3d)
          VORN_RET(DATATYPE_BOX, Box)
          VORN_RET(DATATYPE_FILEADDRESS, FileAddress)
          VORN_RET(DATATYPE_CURVE2D, Curve2d)
          VORN_RET(DATATYPE_CURVE3D, Curve3d)
          VORN_RET(DATATYPE_SURFACE, Surface)
          VORN_RET(DATATYPE_POLYGON, Polygon)
          VORN_RET(DATATYPE_BODY, Body)
          VORN_RET(DATATYPE_STREAM, Stream)
          VORN_RET(DATATYPE_STRING, String)
          VORN_RET(DATATYPE_COORDINATES3D, Coord3d)
#undef VORN_RET
          default:
            // The node was taken before the kind was known to have a store, so it goes back to e,
            // which then still owns it.
            e->SetExeNode(v);
            return Fail(exprAt, kBadReturn);
        }
        break;
      }
    }
  }
  return Holding(new CReturnExeNode(kExeUnpatchedOffset, store));
}

}  // namespace

// Grows the list of entry 2 by the statement of entry 1. The carried value is null until a
// statement with a node arrives, and from then on holds one flat list, which loop patching relies
// on.
CNonterminalInfo* ReduceSentences(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  if (production == 0) return nullptr;
  CNonterminalInfo* sentence = stack->Peek(1).GetInfo(false);
  if (!sentence || !sentence->GetExeNode(false)) return stack->Peek(2).GetInfo(true);
  CExeNode* statement = sentence->GetExeNode(true);
  CNonterminalInfo* list = stack->Peek(2).GetInfo(true);
  if (!list) list = new CNonterminalInfo_Null();
  CExeNode* held = list->GetExeNode(false);
  if (held && held->GetClassTag() == ExeNodeClass::Sentences) {
    Splice(*static_cast<CSentencesExeNode*>(held), statement);
  } else if (statement->GetClassTag() == ExeNodeClass::Sentences) {
    // The first statement is already a list, so it is adopted as it stands instead of being
    // spliced into a new one.
    list->SetExeNode(statement);
  } else {
    auto* fresh = new CSentencesExeNode(8);
    fresh->AddChild(statement);
    list->SetExeNode(fresh);
  }
  return list;
}

CNonterminalInfo* ReduceSentence(CCompilerStack* stack, int, CompilerToken, CCompilerInfo*) {
  return stack->Peek(1).GetInfo(true);
}

CNonterminalInfo* ReduceWhileTitle(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  auto* condition = PeekAs<CNonterminalInfo_Expr>(stack, 2);
  if (condition && !IsBoolCondition(condition)) return Fail(Pos(stack, 2), u"需要布尔表达式");
  // Raised before the body is parsed, so that a break or continue in it is accepted. A missing
  // condition counts too, since WhileLoop lowers the depths in any case.
  ++unit->m_BreakDepth;
  ++unit->m_ContinueDepth;
  if (!condition) return nullptr;
  return Holding(new CFalseJmpExeNode(kExeUnpatchedOffset, condition->GetExeNode(true)));
}

// Exists for its timing: it is reduced before the body, whose breaks and continues need the raised
// depths. DoWhileLoop lowers them again.
CNonterminalInfo* ReduceDo(CCompilerStack*, int, CompilerToken, CCompilerInfo* unit) {
  ++unit->m_BreakDepth;
  ++unit->m_ContinueDepth;
  return nullptr;
}

// Entries count from the right: in production 0 the branch is 1 and the condition 3, while an else
// branch pushes them to 3 and 5.
CNonterminalInfo* ReduceUnmatchedSentence(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  switch (production) {
    case 0: return IfStatement(stack, 3, 1, 0);
    case 1: return IfStatement(stack, 5, 3, 1);
    case 2: return ForLoop(stack, unit);
    default: return WhileLoop(stack, unit);
  }
}

CNonterminalInfo* ReduceMatchedSentence(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  switch (production) {
    case 0: return IfStatement(stack, 5, 3, 1);
    case 1: return stack->Peek(2).GetInfo(true);
    case 2: return ForLoop(stack, unit);
    case 3: return WhileLoop(stack, unit);
    case 4: return DoWhileLoop(stack, unit);
    case 5:
      if (unit->m_BreakDepth == 0) return Fail(Pos(stack, 2), u"该位置不能进行break操作");
      return Holding(new CBreakExeNode(kExeUnpatchedOffset));
    case 6:
      if (unit->m_ContinueDepth == 0) return Fail(Pos(stack, 2), u"该位置不能进行continue操作");
      return Holding(new CContinueExeNode(kExeUnpatchedOffset));
    case 7: {
      // A structure result nobody uses still needs a place to go.
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 2);
      auto* call = value ? dynamic_cast<CParamReturnFuncCallExeNode*>(value->GetExeNode(false)) : nullptr;
      if (call && !call->HasDestination()) {
        // At scope level 0 the room comes from the global area, otherwise from the stack frame.
        // SlotNode gets the same flag, since an offset only has meaning within its area.
        const bool global = unit->ScopeLevel() == 0;
        const int32_t offset = global ? unit->GlobalAlloc(value->DataType()) : unit->StackAlloc(value->DataType());
        call->SetDest(SlotNode(offset, global));
      }
      return stack->Peek(2).GetInfo(true);
    }
    case 8: {
      auto* place = PeekAs<CNonterminalInfo_VarVisitor>(stack, 4);
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 2);
      if (!place || !value) return nullptr;
      // Tested before the place's node is taken, so a rejected assignment leaves both operands
      // with their values.
      if (place->m_ReadOnly) return Fail(Pos(stack, 3), u"不能给常量赋值");
      return BuildAssignment(Pos(stack, 3), place->DataType(), place->GetExeNode(true), value,
                             new CNonterminalInfo_Null(), unit);
    }
    case 9:
    case 10: {
      // Ownership passes to this case, so the failing path deletes the definition and the other
      // hands it to the unit.
      auto* define = TakeAs<CNonterminalInfo_VarDefine>(stack, 2);
      if (!define) return nullptr;
      if (define->m_Type->IsReference() && !define->GetExeNode(false)) {
        delete define;
        return Fail(Pos(stack, 2), u"引用必须初始化");
      }
      // A global constant keeps its initialiser inside the definition and adds no statement. For
      // other variables the node must come out before AddVarDefine hands the definition on.
      CExeNode* init = define->m_IsConst && define->m_IsGlobal ? nullptr : define->GetExeNode(true);
      unit->AddVarDefine(define);
      return Holding(init);
    }
    case 11: return Return(stack, false, unit);
    case 12: return Return(stack, true, unit);
    default: return nullptr;
  }
}

}  // namespace qor::actions
