/*
 * Runs a macro's compiled body as a call. Run starts a new run, has ExecuteMacro copy in the
 * caller's mapped slots and record and execute the child body, then lets a small reader take the
 * result from that run before it ends. The typed nodes share this path and differ only in their
 * reader. Slot pairs start out copying nothing, so the offsets have to be set before the first
 * evaluation; Clone carries them over to the copy.
 */
#include "scriptdb/macronodes.h"

#include <cstring>
#include <memory>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"

namespace qor {
namespace {

constexpr int32_t kFilterSlotSize = 24;
constexpr int32_t kRecordSlotSize = 8;

// A place of size bytes at offset inside the run's global area, or null.
char* Place(CExeNodeRuntimeInfo* info, int32_t offset, int32_t size) {
  // The limit is found by subtraction, so no sum of offset and size can overflow. In a 40-byte
  // area a 24-byte slot fits at offset 16 but not at 17.
  if (!info || !info->GetData() || offset < 0 || offset > info->GetDataSize() - size) return nullptr;
  return info->GetData() + offset;
}

template <class T>
T ReturnBytes(const CExeNodeRuntimeInfo& info, const T& empty) {
  // v has no value of its own here, so it is returned only when GetReturnBytes reports success.
  T v;
  return info.GetReturnBytes(&v, sizeof(T)) ? v : empty;
}

}  // namespace

// A negative count gives an empty list instead of wrapping to a huge size. The -1 offsets are
// refused by Place, so a pair that was never set is skipped.
CExecuteMacroExeNode::CExecuteMacroExeNode(int32_t mappingCount, int32_t calleeFrameSize, CExeNode* body)
    : COneChildExeNode(body),
      m_SlotMappings(static_cast<size_t>(mappingCount > 0 ? mappingCount : 0), SlotMapping{-1, -1}),
      m_CallerRecordOffset(kExeUnpatchedOffset),
      m_CalleeRecordOffset(kExeUnpatchedOffset),
      m_CalleeFrameSize(calleeFrameSize) {}

void CExecuteMacroExeNode::SetFilterDefineOffsetMapping(int32_t index, int32_t callerOffset, int32_t calleeOffset) {
  // The list never grows here: the count given to the constructor must cover every pair.
  if (index < 0 || index >= MappingCount()) return;
  m_SlotMappings[static_cast<size_t>(index)] = {callerOffset, calleeOffset};
}

void CExecuteMacroExeNode::SetRecordOffsetMapping(int32_t callerOffset, int32_t calleeOffset) {
  m_CallerRecordOffset = callerOffset;
  m_CalleeRecordOffset = calleeOffset;
}

void CExecuteMacroExeNode::ExecuteMacro(CExeNodeRuntimeInfo* caller, CExeNodeRuntimeInfo* callee) {
  // Slots outside either frame are left as the fresh run has them.
  for (const SlotMapping& m : m_SlotMappings) {
    // The pair {48, 0} moves bytes 48 to 71 of the caller's area to bytes 0 to 23 of the callee's.
    // A null caller or a bad offset skips this pair only.
    const char* from = Place(caller, m.callerOffset, kFilterSlotSize);
    char* to = Place(callee, m.calleeOffset, kFilterSlotSize);
    if (from && to) std::memcpy(to, from, kFilterSlotSize);
  }
  // The record is optional, and the caller's offset alone tells whether one was mapped.
  if (m_CallerRecordOffset != kExeUnpatchedOffset) {
    const char* from = Place(caller, m_CallerRecordOffset, kRecordSlotSize);
    char* to = Place(callee, m_CalleeRecordOffset, kRecordSlotSize);
    if (from && to) std::memcpy(to, from, kRecordSlotSize);
  }
  if (CExeNode* body = GetChild()) body->Execute(callee);
}

template <class Take>
auto CExecuteMacroExeNode::Run(CExeNodeRuntimeInfo* caller, Take take) {
  auto callee = std::make_unique<CExeNodeRuntimeInfo>();
  // The run must begin before ExecuteMacro, which writes into its data area.
  callee->BeginRun(m_CalleeFrameSize);
  // The macro works for the caller's database: the built-ins it calls check against it.
  if (caller) callee->SetOwner(caller->Owner());
  // Declared after callee, so it is destroyed first and EndRun still has a live object. The value
  // from take is built before either goes, which lets a counted result gain its reference in time.
  struct EndGuard {
    CExeNodeRuntimeInfo* run;
    ~EndGuard() { run->EndRun(); }
  } guard{callee.get()};
  ExecuteMacro(caller, callee.get());
  return take(*callee);
}

void CExecuteMacroExeNode::CopyMappingsTo(CExecuteMacroExeNode& copy) const {
  copy.m_SlotMappings = m_SlotMappings;
  copy.m_CallerRecordOffset = m_CallerRecordOffset;
  copy.m_CalleeRecordOffset = m_CalleeRecordOffset;
}

void CExecuteMacroExeNode_Void::Execute(CExeNodeRuntimeInfo* info) {
  // The 0 is a dummy; the return register is not read.
  Run(info, [](CExeNodeRuntimeInfo&) { return 0; });
}

CExeNode* CExecuteMacroExeNode_Void::Clone(CExeNodeCloneInfo& info) const {
  // The unique_ptr keeps the copy until the end, so a throw while copying the mappings or in
  // info.Add does not leak it.
  auto copy = std::make_unique<CExecuteMacroExeNode_Void>(MappingCount(), m_CalleeFrameSize,
                                                          CloneExeNode(GetChild(), info));
  CopyMappingsTo(*copy);
  copy->CopyNodeState(*this);
  info.Add(this, copy.get());
  return copy.release();
}

// Read is an expression on r, the callee's run. The explicit ValueType makes Run's deduced result
// the node's own type, whatever type Read has.
#define MACRO_CALL_IMPL(Name, Read)                                                                    \
  CExeNode_##Name::ValueType CExecuteMacroExeNode_##Name::Calc##Name(CExeNodeRuntimeInfo* info) {      \
    return Run(info, [](CExeNodeRuntimeInfo& r) -> ValueType { return Read; });                        \
  }                                                                                                    \
  CExeNode* CExecuteMacroExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {                        \
    auto copy = std::make_unique<CExecuteMacroExeNode_##Name>(MappingCount(), m_CalleeFrameSize,       \
                                                              CloneExeNode(GetChild(), info));         \
    CopyMappingsTo(*copy);                                                                             \
    copy->CopyCalcData(*this);                                                                         \
    info.Add(this, copy.get());                                                                        \
    return copy.release();                                                                             \
  }

// Numbers come straight from the register, fixed-size structs go through ReturnBytes with an empty
// value to fall back on, and counted objects use GetReturnObject.
MACRO_CALL_IMPL(Bool, r.GetReturnBool())
MACRO_CALL_IMPL(Int, r.GetReturnInt())
MACRO_CALL_IMPL(Int64, r.GetReturnInt64())
MACRO_CALL_IMPL(Double, r.GetReturnDouble())
MACRO_CALL_IMPL(Vector2d, ReturnBytes(r, exevo::EmptyVec2d()))
MACRO_CALL_IMPL(Vector3d, ReturnBytes(r, exevo::EmptyVec3d()))
MACRO_CALL_IMPL(Coord3d, ReturnBytes(r, exevo::EmptyCoord3d()))
MACRO_CALL_IMPL(Box, ReturnBytes(r, exevo::EmptyBox()))
MACRO_CALL_IMPL(FileAddress, ReturnBytes(r, kNullFileAddress))
MACRO_CALL_IMPL(Curve2d, r.GetReturnObject())
MACRO_CALL_IMPL(Curve3d, r.GetReturnObject())
MACRO_CALL_IMPL(Surface, r.GetReturnObject())
MACRO_CALL_IMPL(Polygon, r.GetReturnObject())
MACRO_CALL_IMPL(Body, r.GetReturnObject())
MACRO_CALL_IMPL(Stream, r.GetReturnObject())
MACRO_CALL_IMPL(String, r.GetReturnObject())
#undef MACRO_CALL_IMPL

}  // namespace qor
