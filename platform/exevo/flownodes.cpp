/*
 * Runs the statements of a compiled tree and moves control between them.
 * CSentencesExeNode::Execute walks its children by position; for the tags it knows it reads the
 * jump offset from the node and moves by itself, while other nodes run through their virtual
 * Execute and leave a jump request in info, which the list looks for after the call. Results,
 * frames and handle slots are reached through info as well. Each Clone copies the children first
 * and calls info.Add last, so a reference from inside a subtree to its root is patched at that
 * point.
 */
#include "platform/exevo/flownodes.h"

#include <type_traits>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/runtimeinfo.h"

using exevo::ObjRef;

namespace {
// Position after a jump at i with offset d in a list of n; outside 0..n ends the list.
inline int32_t JumpTarget(int32_t i, int32_t d, int32_t n) {
  // The sum is taken in 64 bits because a large offset could overflow 32. With n = 10, a jump at 4
  // with offset -3 goes to 2, and the unpatched marker gives a negative sum and so 10, which ends
  // the list.
  const int64_t t = int64_t{i} + 1 + d;
  return (t < 0 || t > n) ? n : static_cast<int32_t>(t);
}
template <class Node, class T>
[[gnu::always_inline]] inline void StoreSlot(CExeNode* node, CExeNodeRuntimeInfo* info, T (*fetch)(CExeNode*, CExeNodeRuntimeInfo*)) {
  auto* store = static_cast<Node*>(node);
  // The slot address is fixed before the right side runs. The right side is evaluated even when
  // the address is null, so its side effects happen and just the store is dropped.
  char* p = store->Slot(info);
  const T v = fetch(store->GetRight(), info);
  if (p) utilon::Store(p, v);
}

template <class Node, class T>
[[gnu::always_inline]] inline void StepSlot(CExeNode* node, CExeNodeRuntimeInfo* info) {
  auto* inc = static_cast<Node*>(node);
  char* p = inc->Slot(info);
  if (!p) return;
  using U = std::make_unsigned_t<T>;
  // Adding as unsigned makes overflow wrap instead of being undefined: for int32_t, 2147483647
  // plus 1 becomes -2147483648. A step of -1 turns into 4294967295, and 5 plus that wraps to 4.
  // Pre- and post-increment share this code because a statement discards the value that tells them
  // apart.
  utilon::Store(p, static_cast<T>(utilon::Load<U>(p) + static_cast<U>(static_cast<T>(inc->GetStep()))));
}

// Same effect as the node's Execute.
void RunSimpleStatement(CExeNode* node, ExeNodeClass tag, CExeNodeRuntimeInfo* info) {
  using exevo::TagIn;
  switch (tag) {
    case ExeNodeClass::SetPointerValueInt: StoreSlot<CSetPointerValueExeNode_Int, int32_t>(node, info, &exevo::FetchInt); return;
    case ExeNodeClass::SetPointerValueInt64:
      StoreSlot<CSetPointerValueExeNode_Int64, int64_t>(node, info, &exevo::FetchInt64);
      return;
    case ExeNodeClass::SetPointerValueDouble:
      StoreSlot<CSetPointerValueExeNode_Double, double>(node, info, &exevo::FetchDouble);
      return;
    case ExeNodeClass::PreIncInt: StepSlot<CPreIncPointerValueExeNode_Int, int32_t>(node, info); return;
    case ExeNodeClass::PostIncInt: StepSlot<CPostIncPointerValueExeNode_Int, int32_t>(node, info); return;
    case ExeNodeClass::PreIncInt64: StepSlot<CPreIncPointerValueExeNode_Int64, int64_t>(node, info); return;
    case ExeNodeClass::PostIncInt64: StepSlot<CPostIncPointerValueExeNode_Int64, int64_t>(node, info); return;
    // Catches a tag that has no case of its own, at the price of a virtual call.
    default: node->Execute(info); return;
  }
}

}  // namespace

CExeNode* CSentencesExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CSentencesExeNode(GetChildCount());
  CloneChildrenInto(*c, info);
  c->CopyNodeState(*this);
  // Until this call a reference from inside the body to this list, such as a recursive call's
  // target, waits in info; Add then points it to c.
  info.Add(this, c);
  return c;
}

void CSentencesExeNode::Execute(CExeNodeRuntimeInfo* info) {
  const int32_t n = GetChildCount();
  int32_t i = 0;
  while (i < n) {
    CExeNode* node = m_ppChilds[static_cast<size_t>(i)].get();
    // An empty place still counts as a position, so the offsets of jumps across it stay right.
    if (!node) {
      ++i;
      continue;
    }
    const ExeNodeClass tag = node->GetClassTag();
    // Fused statements never jump; fused jumps only answer whether they jump.
    // The list's own jumps are taken here, without a virtual call.
    if (tag == ExeNodeClass::FusedStatement) {
      node->Execute(info);
      ++i;
      continue;
    }
    if (tag == ExeNodeClass::FusedJmp) {
      // The tag alone justifies this cast, so a class may pass FusedJmp to its base only if it is
      // a CFusedJmpExeNode. The same holds for the other casts in this loop.
      auto* j = static_cast<CFusedJmpExeNode*>(node);
      // In a list of 8, a jump at 2 with offset 3 goes on at 6 when taken and at 3 when not.
      i = j->Taken(info) ? JumpTarget(i, j->GetOffset(), n) : i + 1;
      continue;
    }
    if (tag == ExeNodeClass::Jmp) {
      // Offset 0 means the next statement, and -1 would lead back to this same jump.
      i = JumpTarget(i, static_cast<CJmpExeNode*>(node)->GetOffset(), n);
      continue;
    }
    // Slot stores and increments, the commonest statements, run inline too.
    if (exevo::TagIn(tag, ExeNodeClass::SetPointerValueInt, ExeNodeClass::PostIncInt64)) {
      // The range test above relies on the order of ExeNodeClass. No jump request is looked for
      // here, so a tag inserted between its two ends must belong to a statement that never jumps.
      RunSimpleStatement(node, tag, info);
      ++i;
      continue;
    }
    if (tag == ExeNodeClass::FalseJmp) {
      auto* j = static_cast<CFalseJmpExeNode*>(node);
      // The offset comes from the node, not through info, so conditional jumps also work when info
      // is null.
      i = exevo::FetchBool(j->GetChild(), info) ? i + 1 : JumpTarget(i, j->GetOffset(), n);
      continue;
    }
    if (tag == ExeNodeClass::TrueJmp) {
      auto* j = static_cast<CTrueJmpExeNode*>(node);
      i = exevo::FetchBool(j->GetChild(), info) ? JumpTarget(i, j->GetOffset(), n) : i + 1;
      continue;
    }
    if (tag == ExeNodeClass::Break) {
      i = JumpTarget(i, static_cast<CBreakExeNode*>(node)->GetOffset(), n);
      continue;
    }
    if (tag == ExeNodeClass::Continue) {
      i = JumpTarget(i, static_cast<CContinueExeNode*>(node)->GetOffset(), n);
      continue;
    }
    // With a null info the return takes the general path at the end of the loop, where its store
    // still runs.
    if (tag == ExeNodeClass::Return && info) {
      auto* r = static_cast<CReturnExeNode*>(node);
      if (CExeNode* store = r->GetChild()) store->Execute(info);
      // Drops a request the store may have left, which a later statement's HasJump check would
      // otherwise take for its own.
      info->ClearJump();
      i = JumpTarget(i, r->GetOffset(), n);
      continue;
    }
    node->Execute(info);
    if (info && info->HasJump()) {
      // The offset counts from the node that has just run, so i must not be advanced before this.
      i = JumpTarget(i, info->TakeJump(), n);
    } else {
      ++i;
    }
  }
}

CExeNode* CProgramExeNode::Clone(CExeNodeCloneInfo& info) const {
  // The start index is a position among the children, so it is valid in the copy only if the
  // children keep their places, empty ones included.
  auto* c = new CProgramExeNode(GetChildCount(), m_nStartIndex);
  CloneChildrenInto(*c, info);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}

CSentencesExeNode* CProgramExeNode::GetStartFunc() const {
  CExeNode* start = GetChild(m_nStartIndex);
  // The tag check makes the cast below valid; a child of another class counts as no start list.
  if (!start || start->GetClassTag() != ExeNodeClass::Sentences) return nullptr;
  return static_cast<CSentencesExeNode*>(start);
}

void CProgramExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (CSentencesExeNode* start = GetStartFunc()) start->Execute(info);
  // A request left in info must not be picked up by whatever runs with the same info next.
  if (info) info->ClearJump();
}

// Execute serves callers other than a statement list, which takes these jumps itself. Offsets are
// relative to the jump's own position, so the clone can use them unchanged.
#define EXEVO_PLAIN_JUMP_IMPL(Class)                                  \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {             \
    auto* c = new Class(m_nOffset);                                   \
    c->CopyNodeState(*this);                                          \
    info.Add(this, c);                                                \
    return c;                                                         \
  }                                                                   \
  void Class::Execute(CExeNodeRuntimeInfo* info) {                    \
    if (info) info->RequestJump(m_nOffset);                           \
  }

EXEVO_PLAIN_JUMP_IMPL(CJmpExeNode)
EXEVO_PLAIN_JUMP_IMPL(CBreakExeNode)
EXEVO_PLAIN_JUMP_IMPL(CContinueExeNode)

CExeNode* CTrueJmpExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CTrueJmpExeNode(m_nOffset, CloneExeNode(m_pChild.get(), info));
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CTrueJmpExeNode::Execute(CExeNodeRuntimeInfo* info) {
  // The condition comes first in the test, so it is evaluated, side effects included, even when
  // info is null.
  if (exevo::FetchBool(m_pChild.get(), info) && info) info->RequestJump(m_nOffset);
}

CExeNode* CFalseJmpExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CFalseJmpExeNode(m_nOffset, CloneExeNode(m_pChild.get(), info));
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CFalseJmpExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!exevo::FetchBool(m_pChild.get(), info) && info) info->RequestJump(m_nOffset);
}

CExeNode* CReturnExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CReturnExeNode(m_nOffset, CloneExeNode(m_pChild.get(), info));
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CReturnExeNode::Execute(CExeNodeRuntimeInfo* info) {
  // The store runs before the request, so the result is in place when control moves.
  if (m_pChild.get()) m_pChild->Execute(info);
  if (info) info->RequestJump(m_nOffset);
}

// Store is pasted into the body of Execute and uses its names v and info, so renaming either
// breaks the uses below. With a null info there is nowhere to put a result, and the child is not
// evaluated.
#define EXEVO_SET_RETURN_IMPL(Name, Store)                                            \
  CExeNode* CSetReturnExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {          \
    auto* c = new CSetReturnExeNode_##Name(CloneExeNode(m_pChild.get(), info));             \
    c->CopyNodeState(*this);                                                          \
    info.Add(this, c);                                                                \
    return c;                                                                         \
  }                                                                                   \
  void CSetReturnExeNode_##Name::Execute(CExeNodeRuntimeInfo* info) {                 \
    CExeNode* v = m_pChild.get();                                                           \
    if (!info) return;                                                                \
    Store;                                                                            \
  }

// For plain values handed over as raw bytes; objects go through SetReturnObject instead. The local
// value ends with the block, so SetReturnBytes must not keep its address.
#define EXEVO_RETURN_BYTES(Getter, Empty)               \
  {                                                     \
    const auto value = v ? v->Getter(info) : Empty;     \
    info->SetReturnBytes(&value, sizeof(value));        \
  }

// A missing child still writes a result: false, zero, null or the type's empty value. For Double
// that is 0.0, not the NaN of the default GetDouble.
EXEVO_SET_RETURN_IMPL(Bool, info->SetReturnBool(v && exevo::FetchBool(v, info)))
EXEVO_SET_RETURN_IMPL(Int, info->SetReturnInt(v ? exevo::FetchInt(v, info) : 0))
EXEVO_SET_RETURN_IMPL(Int64, info->SetReturnInt64(v ? exevo::FetchInt64(v, info) : 0))
EXEVO_SET_RETURN_IMPL(Double, info->SetReturnDouble(v ? exevo::FetchDouble(v, info) : 0.0))
EXEVO_SET_RETURN_IMPL(Pointer, info->SetReturnPointer(v ? v->GetPointer(info) : nullptr))
EXEVO_SET_RETURN_IMPL(Vector2d, EXEVO_RETURN_BYTES(GetVector2d, exevo::EmptyVec2d()))
EXEVO_SET_RETURN_IMPL(Vector3d, EXEVO_RETURN_BYTES(GetVector3d, exevo::EmptyVec3d()))
EXEVO_SET_RETURN_IMPL(Box, EXEVO_RETURN_BYTES(GetBox, exevo::EmptyBox()))
EXEVO_SET_RETURN_IMPL(FileAddress, EXEVO_RETURN_BYTES(GetFileAddress, kNullFileAddress))
EXEVO_SET_RETURN_IMPL(Coord3d, EXEVO_RETURN_BYTES(GetCoord3d, exevo::EmptyCoord3d()))
EXEVO_SET_RETURN_IMPL(Curve2d, info->SetReturnObject(v ? v->GetCurve2d(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(Curve3d, info->SetReturnObject(v ? v->GetCurve3d(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(Surface, info->SetReturnObject(v ? v->GetSurface(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(Polygon, info->SetReturnObject(v ? v->GetPolygon(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(Body, info->SetReturnObject(v ? v->GetBody(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(Stream, info->SetReturnObject(v ? v->GetStream(info) : ObjRef()))
EXEVO_SET_RETURN_IMPL(String, info->SetReturnObject(v ? v->GetString(info) : ObjRef()))

CExeNode* CStackPushExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CStackPushExeNode(m_nSize);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CStackPushExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (info) info->PushFrame(m_nSize);
}

CExeNode* CInitVORNObjPtrExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CInitVORNObjPtrExeNode(m_nOffset, m_bGlobal);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CInitVORNObjPtrExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  char* slot = info->SlotAddress(m_nOffset, m_bGlobal);
  // The slot is emptied before it is registered, so a release never meets leftover bytes. The old
  // content is overwritten without being released, so the slot must not hold an object at this
  // point.
  utilon::Store<exevo::IObject*>(slot, nullptr);
  info->RegisterObjSlot(slot);
}

CExeNode* CFreeVORNObjPtrExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CFreeVORNObjPtrExeNode(m_nOffset, m_bGlobal);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}
void CFreeVORNObjPtrExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  char* slot = info->SlotAddress(m_nOffset, m_bGlobal);
  auto* obj = utilon::Load<exevo::IObject*>(slot);
  // A second run on the same slot ends here, since the first one left it null.
  if (!obj) return;
  // The slot is cleared before Release, so code that Release triggers finds it empty, and the
  // release of registered slots at the end of the run does not free the object again.
  utilon::Store<exevo::IObject*>(slot, nullptr);
  obj->Release();
}
