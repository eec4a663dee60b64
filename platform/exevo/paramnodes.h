// Parameter nodes: the arguments of a call, as a chain (value child, next
// parameter node), first argument first.
//
// Native calls: Execute writes the argument at the run's argument cursor into
// the call's argument block and advances it (GetArgSize() bytes: 4 for int and
// bool, 8 for everything else: int64, double and file addresses by value,
// pointers, counted objects, and vectors, boxes, coordinate systems and
// structures as a pointer to a copy that lives until the call ends). Places
// follow each other without padding. After the call, FreeData(address of the
// node's first place) releases what the node made and goes on with the next
// node. Script calls: StoreScriptArg writes the argument into the callee's
// parameter area (the value's size rounded up to 4 bytes; counted objects are
// handed to the callee's frame, which frees them).
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/exenode.h"

class CParamExeNode : public CExeNode, public CTwoChildExeNode {
 public:
  // argSize: bytes the node writes in a native argument block; frameSize: the
  // most it writes in a script frame.
  CParamExeNode(CExeNode* value, CExeNode* next, int32_t argSize = 8, int32_t frameSize = 8)
      : CExeNode(ExeNodeClass::Param), CTwoChildExeNode(value, next), m_nArgSize(argSize), m_nFrameSize(frameSize) {}

  static CParamExeNode* AsParam(CExeNode* node) {
    return node && node->GetClassTag() == ExeNodeClass::Param ? static_cast<CParamExeNode*>(node) : nullptr;
  }
  CExeNode* GetValue() const { return m_pLeft.get(); }
  CParamExeNode* GetNext() const { return AsParam(m_pRight.get()); }
  int32_t GetArgSize() const { return m_nArgSize; }
  int32_t GetFrameSize() const { return m_nFrameSize; }

  // Writes GetArgSize() zero bytes (a node of its own writes its argument),
  // then runs the next node.
  void Execute(CExeNodeRuntimeInfo* info) override;
  void SetCalcData(CExeNodeRuntimeInfo*) override {}
  // Frees what Execute made for the call; continues with the next node at
  // address + GetArgSize().
  virtual void FreeData(void* address);
  // Writes the argument for a script function; by default the native form.
  virtual void StoreScriptArg(CExeNodeRuntimeInfo* info);

 protected:
  void ExecuteNext(CExeNodeRuntimeInfo* info);
  void FreeNext(void* address);
  void StoreNext(CExeNodeRuntimeInfo* info);

  int32_t m_nArgSize;
  int32_t m_nFrameSize;
};

#define EXEVO_PARAM_NODE(Class)                                            \
  class Class final : public CParamExeNode {                               \
   public:                                                                 \
    Class(CExeNode* value, CExeNode* next);                                \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;               \
    void Execute(CExeNodeRuntimeInfo* info) override;                      \
    void FreeData(void* address) override;                                 \
    void StoreScriptArg(CExeNodeRuntimeInfo* info) override;               \
  }

EXEVO_PARAM_NODE(CBoolParamExeNode);
EXEVO_PARAM_NODE(CIntParamExeNode);
EXEVO_PARAM_NODE(CInt64ParamExeNode);
EXEVO_PARAM_NODE(CDoubleParamExeNode);
EXEVO_PARAM_NODE(CVector2dParamExeNode);
EXEVO_PARAM_NODE(CVector3dParamExeNode);
EXEVO_PARAM_NODE(CBoxParamExeNode);
EXEVO_PARAM_NODE(CFileAddressParamExeNode);
EXEVO_PARAM_NODE(CCoord3dParamExeNode);
EXEVO_PARAM_NODE(CCurve2dParamExeNode);
EXEVO_PARAM_NODE(CCurve3dParamExeNode);
EXEVO_PARAM_NODE(CSurfaceParamExeNode);
EXEVO_PARAM_NODE(CPolygonParamExeNode);
EXEVO_PARAM_NODE(CBodyParamExeNode);
EXEVO_PARAM_NODE(CStreamParamExeNode);
EXEVO_PARAM_NODE(CStringParamExeNode);
// An address or pointer value (references, pointers, void * arguments).
EXEVO_PARAM_NODE(CPointerParamExeNode);

// How a structure argument's value child gives the structure.
enum StructParamChildType : int32_t {
  STRUCTPARAM_ADDRESS = 0,  // the child yields the structure's address
  STRUCTPARAM_CALL = 1,     // the child is a call returning the structure into a destination
};

// A structure of size bytes. For a script function it is copied into the
// parameter area; a call child without a destination of its own writes there
// directly, one with a destination (a const reference's temporary) passes
// that address instead. A native function receives the structure's address.
class CStructParamExeNode final : public CParamExeNode {
 public:
  CStructParamExeNode(CExeNode* value, CExeNode* next, int32_t size, int32_t childType);
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  void StoreScriptArg(CExeNodeRuntimeInfo* info) override;
  int32_t GetStructSize() const { return m_nSize; }
  int32_t GetChildType() const { return m_nChildType; }

 private:
  int32_t m_nSize;
  int32_t m_nChildType;
};
