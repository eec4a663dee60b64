/*
 * Runs script and native calls for the node tree and turns their results into typed values. A
 * script call goes through RunBody, which lays arguments, link bytes and locals on the run's stack
 * and executes the body; the result ends up in the return register, which the Calc methods read
 * afterwards, or at a destination address. A native call goes through Invoke, which fills a zeroed
 * argument block, calls the entry point and frees the arguments. Each Clone copies the parameter
 * chain before it registers the new node with the clone info.
 */
#include "platform/exevo/callnodes.h"

#include <cstring>
#include <type_traits>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/pointernodes.h"
#include "platform/exevo/runtimeinfo.h"

using exevo::Box3d;
using exevo::Coord3d;
using exevo::IObject;
using exevo::ObjRef;
using exevo::Vec2d;
using exevo::Vec3d;

namespace {

// Stack bytes the parameter chain takes in a script call. A zero or negative frame size adds
// nothing, so sizes 8, -1 and 16 give 24.
size_t FrameBytesOf(CParamExeNode* p) {
  size_t n = 0;
  for (; p; p = p->GetNext()) n += static_cast<size_t>(p->GetFrameSize() > 0 ? p->GetFrameSize() : 0);
  return n;
}

// The same sum over GetArgSize, which is the size in a native argument block and not the one in a
// script frame.
size_t BlockBytesOf(CParamExeNode* p) {
  size_t n = 0;
  for (; p; p = p->GetNext()) n += static_cast<size_t>(p->GetArgSize() > 0 ? p->GetArgSize() : 0);
  return n;
}

// Locals the body reserves with its leading frame push.
size_t LocalBytesOf(CExeNode* body) {
  // The cast is unchecked: the caller must have tested the tag for Sentences first, as RunBody
  // does.
  auto* list = static_cast<CSentencesExeNode*>(body);
  CExeNode* first = list->GetChild(0);
  if (!first || first->GetClassTag() != ExeNodeClass::StackPush) return 0;
  const int32_t size = static_cast<CStackPushExeNode*>(first)->GetSize();
  return size > 0 ? static_cast<size_t>(size) : 0;
}

template <class T>
T ReturnBytes(const CExeNodeRuntimeInfo& info, const T& empty) {
  // v has no value until GetReturnBytes succeeds, so a failure has to yield empty instead.
  T v;
  return info.GetReturnBytes(&v, sizeof(T)) ? v : empty;
}

}  // namespace

bool CDefaultFuncCallExeNode::RunBody(CExeNodeRuntimeInfo& info, char* resultAddress, bool structReturn,
                                      int32_t structSize) {
  CExeNode* body = m_pTarget;
  if (!body || body->GetClassTag() != ExeNodeClass::Sentences) return false;
  // Opened before anything is placed on the stack, so that the frame is dropped on a normal end
  // and on an exception alike.
  CExeCallScope scope(info);
  CParamExeNode* params = GetParams();
  const size_t scratch = structReturn && !resultAddress && structSize > 0 ? static_cast<size_t>(structSize) : 0;
  // One request covers the whole call, with 16 as the larger of the two link sizes. A 24-byte
  // structure without a destination, 16 bytes of parameters and 40 of locals ask for 24 + 16 + 16
  // + 40 + 8 = 104.
  info.EnsureStack(scratch + FrameBytesOf(params) + 16 + LocalBytesOf(body) + 8);
  if (scratch) resultAddress = info.AllocScratch(scratch);
  // Set after the scratch is taken, so that the arguments do not overlap the structure result.
  info.SetArgCursor(info.GetStackTop());
  if (params) params->StoreScriptArg(&info);
  char* link = info.TakeFramePlace(structReturn ? 16 : 8);
  std::memset(link, 0, structReturn ? 16 : 8);
  if (structReturn) utilon::Store<char*>(link, resultAddress);
  // With 24 bytes of parameters and a structure result, the first parameter is at -40 from here
  // and the result address at -16; without a structure result that parameter is at -32.
  info.SetFrame(link + (structReturn ? 16 : 8));
  // Cleared after the arguments have run, because evaluating them may call functions that set the
  // register too. A body that sets no result then leaves no stale one behind.
  info.ClearReturn();
  body->Execute(&info);
  // A jump still pending from the body ends with this call and must not reach the caller's
  // statements.
  info.ClearJump();
  return true;
}

void CDefaultFuncCallExeNode::CloneTargetInto(CDefaultFuncCallExeNode& copy, CExeNodeCloneInfo& info) const {
  // The target is not owned, so it is redirected rather than cloned; a recursive call would
  // otherwise copy its own body without end.
  info.Redirect(&copy.m_pTarget, m_pTarget);
}

CParamReturnFuncCallExeNode::~CParamReturnFuncCallExeNode() = default;

void CParamReturnFuncCallExeNode::SetDest(CExeNode* dest) {
  // Resetting a unique_ptr to the pointer it already holds would delete the node and keep a
  // dangling pointer.
  if (dest != m_pDest.get()) m_pDest.reset(dest);
}

CExeNode* CParamReturnFuncCallExeNode::TakeDest() { return m_pDest.release(); }

bool CParamReturnFuncCallExeNode::HasDestination() const {
  if (!m_pDest) return false;
  // Any other node counts as a destination without being evaluated; its address may still turn out
  // null, and RunBody then uses scratch.
  if (m_pDest->GetClassTag() != ExeNodeClass::ConstPointer) return true;
  return static_cast<CConstExeNode_Pointer*>(m_pDest.get())->Value() != nullptr;
}

CExeNode* CDefaultFuncCallExeNode_Void::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CDefaultFuncCallExeNode_Void(nullptr, CloneExeNode(m_pChild.get(), info));
  CloneTargetInto(*c, info);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}

void CDefaultFuncCallExeNode_Void::Execute(CExeNodeRuntimeInfo* info) {
  if (info) RunBody(*info, nullptr, false, 0);
}

// Read is evaluated after RunBody has closed its scope, so it may use only the return register,
// never the dropped frame.
#define EXEVO_DEFAULT_CALL_IMPL(Name, Read, Empty)                                        \
  CExeNode* CDefaultFuncCallExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {        \
    auto* c = new CDefaultFuncCallExeNode_##Name(nullptr, CloneExeNode(m_pChild.get(), info));  \
    CloneTargetInto(*c, info);                                                            \
    c->CopyCalcData(*this);                                                               \
    info.Add(this, c);                                                                    \
    return c;                                                                             \
  }                                                                                       \
  CExeNode_##Name::ValueType CDefaultFuncCallExeNode_##Name::Calc##Name(CExeNodeRuntimeInfo* info) { \
    if (!info || !RunBody(*info, nullptr, false, 0)) return Empty;                        \
    return Read;                                                                          \
  }

EXEVO_DEFAULT_CALL_IMPL(Bool, info->GetReturnBool(), false)
EXEVO_DEFAULT_CALL_IMPL(Int, info->GetReturnInt(), 0)
EXEVO_DEFAULT_CALL_IMPL(Int64, info->GetReturnInt64(), 0)
EXEVO_DEFAULT_CALL_IMPL(Double, info->GetReturnDouble(), exevo::QuietNaN())
EXEVO_DEFAULT_CALL_IMPL(Pointer, info->GetReturnPointer(), nullptr)
EXEVO_DEFAULT_CALL_IMPL(Vector2d, ReturnBytes(*info, exevo::EmptyVec2d()), exevo::EmptyVec2d())
EXEVO_DEFAULT_CALL_IMPL(Vector3d, ReturnBytes(*info, exevo::EmptyVec3d()), exevo::EmptyVec3d())
EXEVO_DEFAULT_CALL_IMPL(Box, ReturnBytes(*info, exevo::EmptyBox()), exevo::EmptyBox())
EXEVO_DEFAULT_CALL_IMPL(FileAddress, ReturnBytes(*info, kNullFileAddress), kNullFileAddress)
EXEVO_DEFAULT_CALL_IMPL(Coord3d, ReturnBytes(*info, exevo::EmptyCoord3d()), exevo::EmptyCoord3d())
EXEVO_DEFAULT_CALL_IMPL(Curve2d, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(Curve3d, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(Surface, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(Polygon, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(Body, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(Stream, info->GetReturnObject(), ObjRef())
EXEVO_DEFAULT_CALL_IMPL(String, info->GetReturnObject(), ObjRef())

CExeNode* CDefaultFuncCallExeNode_Struct::Clone(CExeNodeCloneInfo& info) const {
  auto* c = new CDefaultFuncCallExeNode_Struct(nullptr, CloneExeNode(m_pChild.get(), info), m_nSize, m_bFlag);
  CloneTargetInto(*c, info);
  c->SetDest(CloneExeNode(m_pDest.get(), info));
  c->CopyCalcData(*this);
  info.Add(this, c);
  return c;
}

// Ignores the destination node and uses the address given. That address is returned even when
// there was no body to run, and its bytes are then untouched.
void* CDefaultFuncCallExeNode_Struct::CallInto(CExeNodeRuntimeInfo* info, void* destination) {
  if (!info) return destination;
  RunBody(*info, static_cast<char*>(destination), true, m_nSize);
  return destination;
}

void* CDefaultFuncCallExeNode_Struct::CalcPointer(CExeNodeRuntimeInfo* info) {
  if (!info) return nullptr;
  // Evaluated before RunBody moves the frame, so that locals named in the destination are the
  // caller's.
  char* destination = HasDestination() ? exevo::AddressOf(m_pDest.get(), info) : nullptr;
  RunBody(*info, destination, true, m_nSize);
  return destination;
}

// Raw is the entry point's own return type. The argument block is freed once on each way out after
// it has been zeroed.
template <class Raw>
Raw CRegFuncCallExeNode::Invoke(CExeNodeRuntimeInfo* info) {
  if (!info) {
    // Folding without a frame: the call gets a run of its own.
    CExeNodeRuntimeInfo own;
    // The recursion is one level deep, since the inner call gets a non-null info.
    own.BeginRun(0);
    return Invoke<Raw>(&own);
  }
  CExeCallScope scope(*info);
  CParamExeNode* params = GetParams();
  const size_t bytes = BlockBytesOf(params);
  char* block = info->AllocScratch(bytes);
  std::memset(block, 0, bytes);
  info->SetArgCursor(block);
  try {
    if (params) params->Execute(info);
  } catch (...) {
    // Places not yet written are zero, which every parameter node frees as nothing.
    if (params) params->FreeData(block);
    throw;
  }
  // The cast checks nothing: the native function must really have this signature, which is why
  // each node class fixes its Raw.
  auto* entry = reinterpret_cast<Raw (*)(void*)>(m_pEntry);
  // Opened after the arguments are evaluated, so native calls nested in them run outside this
  // scope.
  CExeNativeCallScope caller(info);
  if constexpr (std::is_void_v<Raw>) {
    try {
      if (entry) entry(block);
    } catch (...) {
      if (params) params->FreeData(block);
      throw;
    }
    if (params) params->FreeData(block);
  } else {
    // Value-initialised, so a null entry yields 0, false or a null pointer.
    Raw result{};
    try {
      if (entry) result = entry(block);
    } catch (...) {
      if (params) params->FreeData(block);
      throw;
    }
    // The result is already held by value, and a returned object carries its own reference, so it
    // outlives the arguments freed here.
    if (params) params->FreeData(block);
    return result;
  }
}

CExeNode* CRegFuncCallExeNode_Void::Clone(CExeNodeCloneInfo& info) const {
  // The entry is a plain address and needs no redirecting, unlike a script target.
  auto* c = new CRegFuncCallExeNode_Void(m_pEntry, CloneExeNode(m_pChild.get(), info), m_bDynamic);
  c->CopyNodeState(*this);
  info.Add(this, c);
  return c;
}

void CRegFuncCallExeNode_Void::Execute(CExeNodeRuntimeInfo* info) { Invoke<void>(info); }

// The copy keeps m_bDynamic, so a clone of a dynamic call is not folded either.
#define EXEVO_REG_CALL_IMPL(Name, Raw, Wrap)                                                \
  CExeNode* CRegFuncCallExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {              \
    auto* c = new CRegFuncCallExeNode_##Name(m_pEntry, CloneExeNode(m_pChild.get(), info), m_bDynamic); \
    c->CopyCalcData(*this);                                                                 \
    info.Add(this, c);                                                                      \
    return c;                                                                               \
  }                                                                                         \
  CExeNode_##Name::ValueType CRegFuncCallExeNode_##Name::Calc##Name(CExeNodeRuntimeInfo* info) { \
    Raw r = Invoke<Raw>(info);                                                              \
    return Wrap;                                                                            \
  }

// The object kinds adopt the reference the native returns instead of adding one, which would leak
// it. A double call with a null entry gives 0, where a script call without a body gives NaN.
EXEVO_REG_CALL_IMPL(Bool, bool, r)
EXEVO_REG_CALL_IMPL(Int, int32_t, r)
EXEVO_REG_CALL_IMPL(Int64, int64_t, r)
EXEVO_REG_CALL_IMPL(Double, double, r)
EXEVO_REG_CALL_IMPL(Pointer, void*, r)
EXEVO_REG_CALL_IMPL(Vector2d, Vec2d, r)
EXEVO_REG_CALL_IMPL(Vector3d, Vec3d, r)
EXEVO_REG_CALL_IMPL(Box, Box3d, r)
EXEVO_REG_CALL_IMPL(FileAddress, FileAddress, r)
EXEVO_REG_CALL_IMPL(Coord3d, Coord3d, r)
EXEVO_REG_CALL_IMPL(Curve2d, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(Curve3d, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(Surface, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(Polygon, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(Body, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(Stream, IObject*, ObjRef::Adopt(r))
EXEVO_REG_CALL_IMPL(String, IObject*, ObjRef::Adopt(r))
