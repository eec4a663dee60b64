// Macro call nodes: a table macro called from a script. The compiler clones
// the macro's compiled body into the calling tree under a node of the
// macro's result type.
//
// Each evaluation runs the body in a fresh run of the macro's frame size:
// the caller's filter slots that the macro uses are copied in (the 24 bytes
// only: the copy shares the caller's entry array) and so is the caller's
// current record; then the body runs and the result is taken from the
// macro's return register (a new reference for counted objects, so the value
// outlives the macro's run). The caller's frame is not touched.
//
// Ownership: the node owns the body and its slot mappings; trees are copied
// with Clone only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/exevo/childnodes.h"
#include "platform/exevo/typednodes.h"
#include "vorn/vornexport.h"

namespace qor {

class VORN_API CExecuteMacroExeNode : public COneChildExeNode {
 public:
  struct SlotMapping {
    int32_t callerOffset;
    int32_t calleeOffset;
  };

  CExecuteMacroExeNode(int32_t mappingCount, int32_t calleeFrameSize, CExeNode* body);

  // Pair index (0..count-1): the 24-byte filter slot at callerOffset of the
  // caller's frame goes to calleeOffset of the macro's.
  void SetFilterDefineOffsetMapping(int32_t index, int32_t callerOffset, int32_t calleeOffset);
  // The caller's record slot and its place in the macro's frame.
  void SetRecordOffsetMapping(int32_t callerOffset, int32_t calleeOffset);

  CExeNode* Body() const { return GetChild(); }
  int32_t MappingCount() const { return static_cast<int32_t>(m_SlotMappings.size()); }
  const SlotMapping& Mapping(int32_t index) const { return m_SlotMappings[static_cast<size_t>(index)]; }
  int32_t CallerRecordOffset() const { return m_CallerRecordOffset; }
  int32_t CalleeRecordOffset() const { return m_CalleeRecordOffset; }
  int32_t CalleeFrameSize() const { return m_CalleeFrameSize; }

 protected:
  // Copies the mapped slots and the record into the callee's run, which has
  // begun, and runs the body there.
  void ExecuteMacro(CExeNodeRuntimeInfo* caller, CExeNodeRuntimeInfo* callee);
  // Runs the macro in a run of its own and gives take(callee run) as the
  // result; the run ends on every way out.
  template <class Take>
  auto Run(CExeNodeRuntimeInfo* caller, Take take);
  void CopyMappingsTo(CExecuteMacroExeNode& copy) const;

  std::vector<SlotMapping> m_SlotMappings;
  int32_t m_CallerRecordOffset;
  int32_t m_CalleeRecordOffset;
  int32_t m_CalleeFrameSize;
};

class VORN_API CExecuteMacroExeNode_Void final : public CExeNode, public CExecuteMacroExeNode {
 public:
  CExecuteMacroExeNode_Void(int32_t mappingCount, int32_t calleeFrameSize, CExeNode* body)
      : CExecuteMacroExeNode(mappingCount, calleeFrameSize, body) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
};

#define VORN_MACRO_CALL_NODE(Name)                                                                   \
  class VORN_API CExecuteMacroExeNode_##Name final : public CExeNode_##Name, public CExecuteMacroExeNode { \
   public:                                                                                          \
    CExecuteMacroExeNode_##Name(int32_t mappingCount, int32_t calleeFrameSize, CExeNode* body)       \
        : CExecuteMacroExeNode(mappingCount, calleeFrameSize, body) {}                              \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                                        \
    EXEVO_NEVER_FOLD                                                                                \
                                                                                                    \
   protected:                                                                                       \
    ValueType Calc##Name(CExeNodeRuntimeInfo* info) override;                                       \
  };

VORN_MACRO_CALL_NODE(Bool)
VORN_MACRO_CALL_NODE(Int)
VORN_MACRO_CALL_NODE(Int64)
VORN_MACRO_CALL_NODE(Double)
VORN_MACRO_CALL_NODE(Vector2d)
VORN_MACRO_CALL_NODE(Vector3d)
VORN_MACRO_CALL_NODE(Coord3d)
VORN_MACRO_CALL_NODE(Box)
VORN_MACRO_CALL_NODE(FileAddress)
VORN_MACRO_CALL_NODE(Curve2d)
VORN_MACRO_CALL_NODE(Curve3d)
VORN_MACRO_CALL_NODE(Surface)
VORN_MACRO_CALL_NODE(Polygon)
VORN_MACRO_CALL_NODE(Body)
VORN_MACRO_CALL_NODE(Stream)
VORN_MACRO_CALL_NODE(String)
#undef VORN_MACRO_CALL_NODE

}  // namespace qor
