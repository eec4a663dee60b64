/*
 * Evaluates the arguments of a call, one node per argument, and lays their bytes out end to end in
 * a native argument block or in a script callee's frame. A typed node evaluates its left child,
 * takes a place through the runtime info, stores the value and runs the node on its right, so
 * places come in argument order. After a native call FreeData walks the same chain with an address
 * that each node moves on by its own argument size, so the bytes taken in Execute and skipped in
 * FreeData must agree. FreeData has references to drop for counted objects; in a script frame
 * those are registered with the runtime info instead.
 */
#include "platform/exevo/paramnodes.h"

#include <cstring>

#include "platform/exevo/callnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/operatornodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"

using exevo::IObject;
using exevo::ObjRef;

namespace {
// Adding 3 and clearing the two low bits gives the next multiple of 4: 5 becomes 8, and 8 stays 8.
// Zero and negative sizes give 0.
int32_t RoundUp4(int32_t n) { return n <= 0 ? 0 : (n + 3) & ~3; }
}  // namespace

void CParamExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  // The place has to be taken even with no value to write. Otherwise the arguments after it would
  // land m_nArgSize bytes too early and no longer match the steps FreeNext makes.
  std::memset(info->TakeBlockPlace(m_nArgSize), 0, static_cast<size_t>(m_nArgSize));
  ExecuteNext(info);
}

// Nothing in this node's own place needs releasing, so the walk just moves on. Structure arguments
// use this version too: their place holds an address, and the storage behind it is not released
// from here.
void CParamExeNode::FreeData(void* address) { FreeNext(address); }

void CParamExeNode::StoreScriptArg(CExeNodeRuntimeInfo* info) { Execute(info); }

void CParamExeNode::ExecuteNext(CExeNodeRuntimeInfo* info) {
  // The right child is run whatever its class. FreeNext and GetNext accept only parameter nodes,
  // so a right child of another class is executed here but is never visited when the block is
  // freed.
  if (m_pRight.get()) m_pRight->Execute(info);
}

// address must be the start of this node's own place. For an int followed by a double, the int
// node gets A and passes A + 4 to the double node. The walk ends at the first right child that is
// not a parameter node.
void CParamExeNode::FreeNext(void* address) {
  if (CParamExeNode* next = GetNext()) next->FreeData(static_cast<char*>(address) + m_nArgSize);
}

// A following parameter node must be entered through StoreScriptArg, because Execute would write
// its value to the native block instead of the frame. A right child of another class has no frame
// form and is simply executed.
void CParamExeNode::StoreNext(CExeNodeRuntimeInfo* info) {
  if (CParamExeNode* next = GetNext()) {
    next->StoreScriptArg(info);
  } else if (m_pRight.get()) {
    m_pRight->Execute(info);
  }
}

// The sizes are fixed per class, so Clone needs only the two children; CStructParamExeNode gets
// its size at run time and writes its own. Cloning the right child carries the rest of the
// argument chain along. The macros built on this one read the value before they take its place, so
// whatever the evaluation does with the runtime info is finished by then.
#define EXEVO_PARAM_COMMON(Class, ArgSize, FrameSize)                                     \
  Class::Class(CExeNode* value, CExeNode* next) : CParamExeNode(value, next, ArgSize, FrameSize) {} \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                                 \
    auto* c = new Class(CloneExeNode(m_pLeft.get(), info), CloneExeNode(m_pRight.get(), info));       \
    c->CopyNodeState(*this);                                                              \
    info.Add(this, c);                                                                    \
    return c;                                                                             \
  }

// Arguments passed by value in both forms (the frame form only pads to 4 bytes).
#define EXEVO_PARAM_SCALAR(Class, Size, Read)                                     \
  EXEVO_PARAM_COMMON(Class, Size, Size)                                           \
  void Class::Execute(CExeNodeRuntimeInfo* info) {                                \
    if (!info) return;                                                            \
    CExeNode* v = m_pLeft.get();                                                        \
    const auto value = Read;                                                      \
    utilon::Store(info->TakeBlockPlace(Size), value);                                \
    ExecuteNext(info);                                                            \
  }                                                                               \
  void Class::FreeData(void* address) { FreeNext(address); }                      \
  void Class::StoreScriptArg(CExeNodeRuntimeInfo* info) {                         \
    if (!info) return;                                                            \
    CExeNode* v = m_pLeft.get();                                                        \
    const auto value = Read;                                                      \
    utilon::Store(info->TakeFramePlace(Size), value);                                \
    StoreNext(info);                                                              \
  }

// bool as a 4-byte 0 or 1: the frame form then has the byte value first.
// Numeric arguments read through the operand fetch: leaves and the common
// operators without a virtual call.
EXEVO_PARAM_SCALAR(CBoolParamExeNode, 4, int32_t{(v && exevo::FetchBool(v, info)) ? 1 : 0})
EXEVO_PARAM_SCALAR(CIntParamExeNode, 4, (v ? exevo::FetchInt(v, info) : int32_t{0}))
EXEVO_PARAM_SCALAR(CInt64ParamExeNode, 8, (v ? exevo::FetchInt64(v, info) : int64_t{0}))
EXEVO_PARAM_SCALAR(CDoubleParamExeNode, 8, (v ? exevo::FetchDouble(v, info) : 0.0))
EXEVO_PARAM_SCALAR(CFileAddressParamExeNode, 8, (v ? v->GetFileAddress(info) : kNullFileAddress))
EXEVO_PARAM_SCALAR(CPointerParamExeNode, 8, static_cast<void*>(exevo::AddressOf(v, info)))

// Structured values: a native receives a pointer to a copy in scratch memory
// of the call; a script frame receives the value itself.
#define EXEVO_PARAM_STRUCTURED(Class, Getter, Empty)                               \
  EXEVO_PARAM_COMMON(Class, 8, static_cast<int32_t>(sizeof(Empty)))                \
  void Class::Execute(CExeNodeRuntimeInfo* info) {                                 \
    if (!info) return;                                                             \
    CExeNode* v = m_pLeft.get();                                                         \
    const auto value = v ? v->Getter(info) : Empty;                                \
    char* copy = info->AllocScratch(sizeof(value));                                \
    utilon::Store(copy, value);                                                       \
    utilon::Store<char*>(info->TakeBlockPlace(8), copy);                              \
    ExecuteNext(info);                                                             \
  }                                                                                \
  void Class::FreeData(void* address) { FreeNext(address); }                       \
  void Class::StoreScriptArg(CExeNodeRuntimeInfo* info) {                          \
    if (!info) return;                                                             \
    CExeNode* v = m_pLeft.get();                                                         \
    const auto value = v ? v->Getter(info) : Empty;                                \
    utilon::Store(info->TakeFramePlace(static_cast<int32_t>(sizeof(value))), value);  \
    StoreNext(info);                                                               \
  }

EXEVO_PARAM_STRUCTURED(CVector2dParamExeNode, GetVector2d, exevo::EmptyVec2d())
EXEVO_PARAM_STRUCTURED(CVector3dParamExeNode, GetVector3d, exevo::EmptyVec3d())
EXEVO_PARAM_STRUCTURED(CBoxParamExeNode, GetBox, exevo::EmptyBox())
EXEVO_PARAM_STRUCTURED(CCoord3dParamExeNode, GetCoord3d, exevo::EmptyCoord3d())

// Counted objects: the block or frame place holds one reference. A native's
// is dropped by FreeData; a script frame's belongs to the callee, whose free
// nodes (or the end of the call) release it.
#define EXEVO_PARAM_OBJECT(Class, Getter)                                          \
  EXEVO_PARAM_COMMON(Class, 8, 8)                                                  \
  void Class::Execute(CExeNodeRuntimeInfo* info) {                                 \
    if (!info) return;                                                             \
    ObjRef value = m_pLeft ? m_pLeft->Getter(info) : ObjRef();                     \
    utilon::Store<IObject*>(info->TakeBlockPlace(8), value.Detach());                 \
    ExecuteNext(info);                                                             \
  }                                                                                \
  void Class::FreeData(void* address) {                                            \
    IObject* obj = utilon::Load<IObject*>(address);                                   \
    utilon::Store<IObject*>(address, nullptr);                                        \
    if (obj) obj->Release();                                                       \
    FreeNext(address);                                                             \
  }                                                                                \
  void Class::StoreScriptArg(CExeNodeRuntimeInfo* info) {                          \
    if (!info) return;                                                             \
    ObjRef value = m_pLeft ? m_pLeft->Getter(info) : ObjRef();                     \
    char* place = info->TakeFramePlace(8);                                         \
    utilon::Store<IObject*>(place, value.Detach());                                   \
    info->RegisterObjSlot(place);                                                  \
    StoreNext(info);                                                               \
  }

EXEVO_PARAM_OBJECT(CCurve2dParamExeNode, GetCurve2d)
EXEVO_PARAM_OBJECT(CCurve3dParamExeNode, GetCurve3d)
EXEVO_PARAM_OBJECT(CSurfaceParamExeNode, GetSurface)
EXEVO_PARAM_OBJECT(CPolygonParamExeNode, GetPolygon)
EXEVO_PARAM_OBJECT(CBodyParamExeNode, GetBody)
EXEVO_PARAM_OBJECT(CStreamParamExeNode, GetStream)
EXEVO_PARAM_OBJECT(CStringParamExeNode, GetString)

CStructParamExeNode::CStructParamExeNode(CExeNode* value, CExeNode* next, int32_t size, int32_t childType)
    : CParamExeNode(value, next, 8, RoundUp4(size) > 8 ? RoundUp4(size) : 8),
      m_nSize(size > 0 ? size : 0),
      m_nChildType(childType) {}

// The unrounded size is passed on and the constructor derives the frame size from it again: 10
// bytes give a frame size of 12, and 5 bytes give 8.
CExeNode* CStructParamExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CStructParamExeNode(CloneExeNode(m_pLeft.get(), info), CloneExeNode(m_pRight.get(), info), m_nSize, m_nChildType);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}

namespace {
// Gives the value child as a structure call, or null when the node was built for another child
// type or the child is of another class. Null sends both callers to the path that takes the
// child's address, so the child type alone never forces a cast.
CParamReturnFuncCallExeNode* AsStructCall(CExeNode* node, int32_t childType) {
  if (childType != STRUCTPARAM_CALL || !node) return nullptr;
  return dynamic_cast<CParamReturnFuncCallExeNode*>(node);
}
}  // namespace

// Puts the structure's address in the block, not its bytes. A call without a destination needs
// somewhere to write, so it gets scratch memory. Any other child has its address passed on as it
// is, so a native that writes through it writes to that memory.
void CStructParamExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  void* address = nullptr;
  CParamReturnFuncCallExeNode* call = AsStructCall(m_pLeft.get(), m_nChildType);
  if (call && !call->HasDestination()) {
    char* copy = info->AllocScratch(static_cast<size_t>(m_nSize));
    // Bytes the call leaves unwritten then read as zero, not as what the scratch memory held
    // before.
    std::memset(copy, 0, static_cast<size_t>(m_nSize));
    // The block receives the address CallInto returns, which need not be taken to equal copy.
    address = call->CallInto(info, copy);
  } else {
    address = exevo::AddressOf(m_pLeft.get(), info);
  }
  // The place is taken last, after the child has run, so a nested call cannot come between taking
  // the place and filling it.
  utilon::Store<void*>(info->TakeBlockPlace(8), address);
  ExecuteNext(info);
}

void CStructParamExeNode::StoreScriptArg(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  CParamReturnFuncCallExeNode* call = AsStructCall(m_pLeft.get(), m_nChildType);
  // This form takes 8 bytes whatever m_nSize is, which is why the constructor never lets the frame
  // size fall below 8.
  if (call && call->HasDestination()) {
    // A const reference: the callee receives the temporary's address.
    void* address = m_pLeft->GetPointer(info);
    utilon::Store<void*>(info->TakeFramePlace(8), address);
    StoreNext(info);
    return;
  }
  const int32_t size = RoundUp4(m_nSize);
  if (call) {
    // The place has to be taken before the child runs here, the reverse of the other paths,
    // because the call writes its result straight into it.
    char* place = info->TakeFramePlace(size);
    std::memset(place, 0, static_cast<size_t>(size));
    call->CallInto(info, place);
  } else {
    const char* source = exevo::AddressOf(m_pLeft.get(), info);
    char* place = info->TakeFramePlace(size);
    // Clearing the whole rounded place leaves an all-zero structure when source is null, and keeps
    // old bytes out of the padding.
    std::memset(place, 0, static_cast<size_t>(size));
    // Only m_nSize bytes are copied: for a 10-byte structure in a 12-byte place, copying 12 would
    // read past the end of the source.
    if (source) std::memmove(place, source, static_cast<size_t>(m_nSize));
  }
  StoreNext(info);
}
