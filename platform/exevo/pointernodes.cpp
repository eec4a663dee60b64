/*
 * Stores, steps, copies and clears values in memory reached through address nodes, and picks
 * members out of structured values. A store resolves its slot first, then evaluates its right
 * child and gives back the slot's address; without a slot it still runs the right child, so side
 * effects are kept, and returns null. Increments load, add and store on one slot and differ in
 * returning the new or the old value. Memory operations with a null address write nothing, while
 * the index check reports a bad index by throwing.
 */
#include "platform/exevo/pointernodes.h"

#include <cstring>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/operatornodes.h"

using exevo::IObject;
using exevo::ObjRef;

namespace {

// A counted object stored into a slot: the slot shares the object.
void StoreObject(char* p, ObjRef value) {
  // The slot must already hold null or an object it owns a reference to, since that reference is
  // dropped below.
  IObject* old = utilon::Load<IObject*>(p);
  // The new object goes in before the old one is released, so code run by the release never finds
  // the slot pointing at an object on its way out. Storing the same object again also works: value
  // brings a second reference, the slot takes it over, and the release drops the first.
  utilon::Store<IObject*>(p, value.Detach());
  if (old) old->Release();
}

}  // namespace

// Returns the slot's address and, for a variable at a constant offset, also describes it in cache.
// A non-null cache.node marks the description as usable; offset and global mean nothing without
// it. The cache does not affect the result here, which comes from AddressOf on every call.
char* exevo::ResolveSlot(CExeNode* address, SlotCache& cache, CExeNodeRuntimeInfo* info) {
  // Cleared first so that a description left by an earlier call cannot be taken for this address.
  cache.node = nullptr;
  if (address && address->GetClassTag() == ExeNodeClass::VarOffset) {
    auto* slot = static_cast<CVarOffsetExeNode*>(address);
    CExeNode* offset = slot->GetChild();
    // Only a literal offset is sure to be the same on the next run. An offset computed by another
    // node may change, as with an index in a loop, so such a slot stays uncached.
    if (offset && offset->GetClassTag() == ExeNodeClass::ConstInt) {
      cache.offset = static_cast<CConstExeNode_Int*>(offset)->Value();
      cache.global = slot->IsGlobal();
      cache.node = address;
    }
  }
  return AddressOf(address, info);
}

// The copy must keep m_bGlobal, because ResolveSlot reports it together with the offset to tell
// which variable is meant.
CExeNode* CVarOffsetExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CVarOffsetExeNode(CloneExeNode(m_pChild.get(), info), m_bGlobal);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}

// Suits nodes whose constructor needs nothing but the child. Nodes that also carry a step, an
// offset or a count have clone code of their own further down, since that number has to reach the
// constructor too.
#define EXEVO_CLONE_ONE(Class)                                          \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {               \
    auto* c = new Class(CloneExeNode(m_pChild.get(), info));                  \
    c->CopyCalcData(*this);                                             \
    info.Add(this, c);                                                  \
    return c;                                                           \
  }

EXEVO_CLONE_ONE(CGetPointerValueExeNode_Bool)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Int)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Int64)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Double)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Vector2d)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Vector3d)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Box)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Coord3d)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_FileAddress)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Pointer)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Curve2d)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Curve3d)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Surface)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Polygon)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Body)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Stream)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_String)
EXEVO_CLONE_ONE(CGetPointerValueExeNode_Struct)

#define EXEVO_SETPV_IMPL(Name, Store)                                                    \
  CExeNode* CSetPointerValueExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {       \
    auto* c = new CSetPointerValueExeNode_##Name(CloneExeNode(m_pLeft.get(), info),            \
                                                 CloneExeNode(m_pRight.get(), info));          \
    c->CopyCalcData(*this);                                                              \
    info.Add(this, c);                                                                   \
    return c;                                                                            \
  }                                                                                      \
  void* CSetPointerValueExeNode_##Name::CalcPointer(CExeNodeRuntimeInfo* info) {         \
    CExeNode* v = m_pRight.get();                                                              \
    char* p = Slot(info);                                                                \
    if (!p) {                                                                            \
      if (v) v->Execute(info);                                                           \
      return nullptr;                                                                    \
    }                                                                                    \
    Store;                                                                               \
    return p;                                                                            \
  }

EXEVO_SETPV_IMPL(Bool, utilon::Store<uint8_t>(p, exevo::FetchBool(v, info) ? 1 : 0))
EXEVO_SETPV_IMPL(Int, utilon::Store<int32_t>(p, exevo::FetchInt(v, info)))
EXEVO_SETPV_IMPL(Int64, utilon::Store<int64_t>(p, exevo::FetchInt64(v, info)))
EXEVO_SETPV_IMPL(Double, utilon::Store<double>(p, exevo::FetchDouble(v, info)))
EXEVO_SETPV_IMPL(Vector2d, utilon::Store(p, v ? v->GetVector2d(info) : exevo::EmptyVec2d()))
EXEVO_SETPV_IMPL(Vector3d, utilon::Store(p, v ? v->GetVector3d(info) : exevo::EmptyVec3d()))
EXEVO_SETPV_IMPL(Box, utilon::Store(p, v ? v->GetBox(info) : exevo::EmptyBox()))
EXEVO_SETPV_IMPL(FileAddress, utilon::Store(p, v ? v->GetFileAddress(info) : kNullFileAddress))
EXEVO_SETPV_IMPL(Coord3d, utilon::Store(p, v ? v->GetCoord3d(info) : exevo::EmptyCoord3d()))
EXEVO_SETPV_IMPL(Pointer, utilon::Store<void*>(p, v ? v->GetPointer(info) : nullptr))
EXEVO_SETPV_IMPL(Curve2d, StoreObject(p, v ? v->GetCurve2d(info) : ObjRef()))
EXEVO_SETPV_IMPL(Curve3d, StoreObject(p, v ? v->GetCurve3d(info) : ObjRef()))
EXEVO_SETPV_IMPL(Surface, StoreObject(p, v ? v->GetSurface(info) : ObjRef()))
EXEVO_SETPV_IMPL(Polygon, StoreObject(p, v ? v->GetPolygon(info) : ObjRef()))
EXEVO_SETPV_IMPL(Body, StoreObject(p, v ? v->GetBody(info) : ObjRef()))
EXEVO_SETPV_IMPL(Stream, StoreObject(p, v ? v->GetStream(info) : ObjRef()))
EXEVO_SETPV_IMPL(String, StoreObject(p, v ? v->GetString(info) : ObjRef()))

#define EXEVO_INC_CLONE(Class)                                                 \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                      \
    auto* c = new Class(CloneExeNode(m_pChild.get(), info), m_nStep);                \
    c->CopyCalcData(*this);                                                    \
    info.Add(this, c);                                                         \
    return c;                                                                  \
  }

EXEVO_INC_CLONE(CPreIncPointerValueExeNode_Int)
EXEVO_INC_CLONE(CPostIncPointerValueExeNode_Int)
EXEVO_INC_CLONE(CPreIncPointerValueExeNode_Int64)
EXEVO_INC_CLONE(CPostIncPointerValueExeNode_Int64)
EXEVO_INC_CLONE(CPreIncPointerValueExeNode_Pointer)
EXEVO_INC_CLONE(CPostIncPointerValueExeNode_Pointer)

int32_t CPreIncPointerValueExeNode_Int::CalcInt(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  // Without a slot nothing is written and the result is 0, which a caller cannot tell from a real
  // 0.
  if (!p) return 0;
  // The sum is made in unsigned arithmetic, where overflow wraps; in signed arithmetic it would be
  // undefined. A slot of 2147483647 with a step of 1 becomes -2147483648. A step of -1 turns into
  // 4294967295, and adding that to 5 wraps to 4, so decrements use the same code.
  const auto v = static_cast<int32_t>(utilon::Load<uint32_t>(p) + static_cast<uint32_t>(m_nStep));
  utilon::Store(p, v);
  return v;
}

int32_t CPostIncPointerValueExeNode_Int::CalcInt(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  if (!p) return 0;
  // The old value is kept for the result: a slot of 5 with a step of 2 ends up as 7 while the node
  // returns 5.
  const auto old = utilon::Load<uint32_t>(p);
  utilon::Store<uint32_t>(p, old + static_cast<uint32_t>(m_nStep));
  return static_cast<int32_t>(old);
}

int64_t CPreIncPointerValueExeNode_Int64::CalcInt64(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  if (!p) return 0;
  // The step is widened with its sign before it becomes unsigned. A step of -1 must turn into 64
  // one bits to take 5 to 4; widened as the unsigned 4294967295 it would give 4294967300.
  const auto v = static_cast<int64_t>(utilon::Load<uint64_t>(p) + static_cast<uint64_t>(static_cast<int64_t>(m_nStep)));
  utilon::Store(p, v);
  return v;
}

int64_t CPostIncPointerValueExeNode_Int64::CalcInt64(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  if (!p) return 0;
  const auto old = utilon::Load<uint64_t>(p);
  // Wraps and extends the sign as the pre-increment does: a slot of 10 with a step of -3 becomes
  // 7, and 10 is returned.
  utilon::Store<uint64_t>(p, old + static_cast<uint64_t>(static_cast<int64_t>(m_nStep)));
  return static_cast<int64_t>(old);
}

namespace {
// The step counts bytes, not elements, so whoever builds the node must have multiplied by the
// element size: one 4-byte int forward is a step of 4. Going through intptr_t keeps the sign, so
// -4 moves back. Integer arithmetic is used because pointer arithmetic that leaves an object is
// undefined in C++.
void* StepPointer(void* p, int32_t step) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(static_cast<intptr_t>(step)));
}
}  // namespace

void* CPreIncPointerValueExeNode_Pointer::CalcPointer(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  if (!p) return nullptr;
  void* old = utilon::Load<void*>(p);
  void* v = StepPointer(old, m_nStep);
  // The check comes before the store, so if it throws, the slot keeps its old pointer. It is left
  // out when the slot holds null or there is no runtime info.
  if (old && info) info->CheckStep(old, v);
  utilon::Store(p, v);
  return v;
}

void* CPostIncPointerValueExeNode_Pointer::CalcPointer(CExeNodeRuntimeInfo* info) {
  char* p = Slot(info);
  if (!p) return nullptr;
  void* old = utilon::Load<void*>(p);
  void* v = StepPointer(old, m_nStep);
  // The new address is the one to check even though the old one is returned, because the new one
  // stays in the slot for later use.
  if (old && info) info->CheckStep(old, v);
  utilon::Store(p, v);
  return old;
}

// Child order matters: 0 is the destination, 1 the source and 2 the size in bytes.
CExeNode* CCopyMemoryExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CCopyMemoryExeNode(CloneExeNode(m_pChilds[0].get(), info), CloneExeNode(m_pChilds[1].get(), info),
                                   CloneExeNode(m_pChilds[2].get(), info));
  c->CopyCalcData(*this);
  info.Add(this, c);
  return c;
}

void* CCopyMemoryExeNode::CalcPointer(CExeNodeRuntimeInfo* info) {
  // The source is evaluated before the destination, and the size last, so side effects in the
  // children happen in that order.
  char* source = exevo::AddressOf(m_pChilds[1].get(), info);
  char* destination = exevo::AddressOf(m_pChilds[0].get(), info);
  const int32_t size = m_pChilds[2] ? m_pChilds[2]->GetInt(info) : 0;
  // The sign is tested before the cast, since -1 as size_t would be an enormous length. memmove
  // allows the two ranges to overlap. When nothing is copied, the destination is still the result.
  if (destination && source && size > 0) std::memmove(destination, source, static_cast<size_t>(size));
  return destination;
}

CExeNode* CZeroMemoryExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CZeroMemoryExeNode(CloneExeNode(m_pLeft.get(), info), CloneExeNode(m_pRight.get(), info));
  c->CopyCalcData(*this);
  info.Add(this, c);
  return c;
}

void* CZeroMemoryExeNode::CalcPointer(CExeNodeRuntimeInfo* info) {
  char* destination = exevo::AddressOf(m_pLeft.get(), info);
  // A missing size child counts as 0, so nothing is cleared and the destination is returned as it
  // is.
  const int32_t size = m_pRight ? m_pRight->GetInt(info) : 0;
  if (destination && size > 0) std::memset(destination, 0, static_cast<size_t>(size));
  return destination;
}

namespace {
template <class Part, class Whole>
Part ReadMember(const Whole& whole, int32_t offset, const Part& empty) {
  // The whole member must lie inside the value. With doubles in a 24-byte value, offset 16 reads
  // the last one, while 20 fails because 20 + 8 is 28. Negative offsets need their own test: -4
  // cast to size_t and increased by 8 wraps to 4 and would pass the second one.
  if (offset < 0 || static_cast<size_t>(offset) + sizeof(Part) > sizeof(Whole)) return empty;
  // The member is returned by value because whole may be a temporary that ends with the caller's
  // expression.
  return utilon::Load<Part>(reinterpret_cast<const char*>(&whole) + offset);
}
}  // namespace

// Part is pasted into both the base class name and the Calc method, so it must match an existing
// value node. The whole value is computed to read one member of it. A missing child and an offset
// out of range give the same Empty value; for double members that is NaN, which carries on through
// arithmetic and cannot pass for a coordinate of 0.
#define EXEVO_MEMBER_IMPL(Class, Part, Whole, Empty)                                    \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                               \
    auto* c = new Class(m_nOffset, CloneExeNode(m_pChild.get(), info));                       \
    c->CopyCalcData(*this);                                                             \
    info.Add(this, c);                                                                  \
    return c;                                                                           \
  }                                                                                     \
  CExeNode_##Part::ValueType Class::Calc##Part(CExeNodeRuntimeInfo* info) {             \
    const CExeNode_##Part::ValueType empty = Empty;                                     \
    if (!m_pChild.get()) return empty;                                                        \
    return ReadMember(m_pChild->Get##Whole(info), m_nOffset, empty);                    \
  }

EXEVO_MEMBER_IMPL(CGetVector2dMember_Double, Double, Vector2d, exevo::QuietNaN())
EXEVO_MEMBER_IMPL(CGetVector3dMember_Double, Double, Vector3d, exevo::QuietNaN())
EXEVO_MEMBER_IMPL(CGetBoxMember_Vector3d, Vector3d, Box, exevo::EmptyVec3d())
EXEVO_MEMBER_IMPL(CGetFileAddressMember_Int, Int, FileAddress, 0)
EXEVO_MEMBER_IMPL(CGetCoord3dMember_Vector3d, Vector3d, Coord3d, exevo::EmptyCoord3d().origin)

CExeNode* CIndexCheckExeNode_Int::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CIndexCheckExeNode_Int(CloneExeNode(m_pChild.get(), info), m_nCount);
  c->CopyCalcData(*this);
  info.Add(this, c);
  return c;
}

int32_t CIndexCheckExeNode_Int::CalcInt(CExeNodeRuntimeInfo* info) {
  // A missing child counts as index 0 and is still checked, so it throws when m_nCount is 0.
  const int32_t index = m_pChild ? exevo::FetchInt(m_pChild.get(), info) : 0;
  // Valid indexes run from 0 to m_nCount - 1: with a count of 10, 9 passes, while 10 and -1 throw.
  // Throwing ends the evaluation here, so the node above never receives an index out of range.
  if (index < 0 || index >= m_nCount) throw kExeIndexError;
  return index;
}
