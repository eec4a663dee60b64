// Call nodes: calls of script functions (a body list run in a new frame) and
// of native functions (an entry point given one argument block).
//
// Script call, in order: the parameter chain writes the arguments at the
// stack top, first argument lowest (StoreScriptArg); for a structure result
// the destination address follows in 8 bytes; then 8 reserved bytes; the
// frame base comes next, so the parameters lie just below -8 (below -16 with
// a structure result, whose address is at -16). The body's first node
// (CStackPushExeNode) reserves and zeroes the locals from 0 up. The body's
// set-return node leaves the result in the run's return register, which the
// call node reads with its own type. When the call ends, by the end of the
// list, a return, or an exception, the frame is dropped and its handle slots
// still holding objects are released.
//
// Native call: the chain writes one argument block (see paramnodes.h); the
// entry point is called as R entry(void* block), R being the node's result
// type (IObject* carrying one reference for counted objects); then every
// parameter node frees what it made, also when the entry throws.
//
// Without a frame (info null) a script call yields its type's empty value
// without running; a native call runs with a run of its own.
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/typednodes.h"

class CFuncCallExeNode : public COneChildExeNode {
 public:
  CParamExeNode* GetParams() const { return CParamExeNode::AsParam(m_pChild.get()); }

 protected:
  explicit CFuncCallExeNode(CExeNode* params) : COneChildExeNode(params) {}
};

class CDefaultFuncCallExeNode : public CFuncCallExeNode {
 public:
  // The body list the call runs (not owned). While its function has no body
  // yet the compiler keeps the previous pending call here; a call whose target
  // is not a statement list yields the empty value.
  CExeNode* GetTarget() const { return m_pTarget; }
  void SetTarget(CExeNode* target) { m_pTarget = target; }

 protected:
  CDefaultFuncCallExeNode(CExeNode* target, CExeNode* params) : CFuncCallExeNode(params), m_pTarget(target) {}
  // Runs the body in a new frame. structReturn: the callee returns a structure
  // of structSize bytes at resultAddress (scratch of the call when null).
  // False when there was nothing to run.
  bool RunBody(CExeNodeRuntimeInfo& info, char* resultAddress, bool structReturn, int32_t structSize);
  // Points the copy's target at the copy of this target (now or later in the walk).
  void CloneTargetInto(CDefaultFuncCallExeNode& copy, CExeNodeCloneInfo& info) const;

  CExeNode* m_pTarget;
};

// A script call returning a structure into a destination (an owned address
// node, set by the construct that uses the value).
class CParamReturnFuncCallExeNode : public CDefaultFuncCallExeNode {
 public:
  ~CParamReturnFuncCallExeNode() override;
  CExeNode* GetDest() const { return m_pDest.get(); }
  void SetDest(CExeNode* dest);
  CExeNode* TakeDest();
  // False when the destination is missing or a null pointer constant.
  bool HasDestination() const;
  int32_t GetStructSize() const { return m_nSize; }
  // Runs the call with the structure written at destination; yields it.
  virtual void* CallInto(CExeNodeRuntimeInfo* info, void* destination) = 0;

 protected:
  CParamReturnFuncCallExeNode(CExeNode* target, CExeNode* params, int32_t size)
      : CDefaultFuncCallExeNode(target, params), m_nSize(size) {}
  std::unique_ptr<CExeNode> m_pDest;
  int32_t m_nSize;
};

class CDefaultFuncCallExeNode_Void final : public CExeNode, public CDefaultFuncCallExeNode {
 public:
  CDefaultFuncCallExeNode_Void(CExeNode* target, CExeNode* params) : CDefaultFuncCallExeNode(target, params) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
};

#define EXEVO_DEFAULT_CALL(Name)                                                           \
  class CDefaultFuncCallExeNode_##Name final : public CExeNode_##Name, public CDefaultFuncCallExeNode { \
   public:                                                                                 \
    CDefaultFuncCallExeNode_##Name(CExeNode* target, CExeNode* params)                     \
        : CDefaultFuncCallExeNode(target, params) {}                                       \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                               \
    EXEVO_FOLD_WITH_FRAME_ONLY(Name)                                                       \
                                                                                           \
   protected:                                                                              \
    CExeNode_##Name::ValueType Calc##Name(CExeNodeRuntimeInfo* info) override;             \
  }

EXEVO_DEFAULT_CALL(Bool);
EXEVO_DEFAULT_CALL(Int);
EXEVO_DEFAULT_CALL(Int64);
EXEVO_DEFAULT_CALL(Double);
EXEVO_DEFAULT_CALL(Vector2d);
EXEVO_DEFAULT_CALL(Vector3d);
EXEVO_DEFAULT_CALL(Box);
EXEVO_DEFAULT_CALL(FileAddress);
EXEVO_DEFAULT_CALL(Coord3d);
EXEVO_DEFAULT_CALL(Pointer);
EXEVO_DEFAULT_CALL(Curve2d);
EXEVO_DEFAULT_CALL(Curve3d);
EXEVO_DEFAULT_CALL(Surface);
EXEVO_DEFAULT_CALL(Polygon);
EXEVO_DEFAULT_CALL(Body);
EXEVO_DEFAULT_CALL(Stream);
EXEVO_DEFAULT_CALL(String);

// Yields the destination address; with no destination the structure goes to
// scratch memory of the call and the node yields null (the value is dropped).
class CDefaultFuncCallExeNode_Struct final : public CExeNode_Pointer, public CParamReturnFuncCallExeNode {
 public:
  CDefaultFuncCallExeNode_Struct(CExeNode* target, CExeNode* params, int32_t size, bool flag)
      : CParamReturnFuncCallExeNode(target, params, size), m_bFlag(flag) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void* CallInto(CExeNodeRuntimeInfo* info, void* destination) override;
  bool GetFlag() const { return m_bFlag; }
  EXEVO_NEVER_FOLD

 protected:
  void* CalcPointer(CExeNodeRuntimeInfo* info) override;

 private:
  bool m_bFlag;
};

class CRegFuncCallExeNode : public CFuncCallExeNode {
 public:
  void* GetEntry() const { return m_pEntry; }
  void SetEntry(void* entry) { m_pEntry = entry; }
  // A dynamic native's result may change between calls with equal
  // arguments: its node is never folded (SetCalcData does nothing).
  bool IsDynamic() const { return m_bDynamic; }

 protected:
  CRegFuncCallExeNode(void* entry, CExeNode* params, bool dynamic)
      : CFuncCallExeNode(params), m_pEntry(entry), m_bDynamic(dynamic) {}
  template <class Raw>
  Raw Invoke(CExeNodeRuntimeInfo* info);

  void* m_pEntry;
  bool m_bDynamic;
};

class CRegFuncCallExeNode_Void final : public CExeNode, public CRegFuncCallExeNode {
 public:
  CRegFuncCallExeNode_Void(void* entry, CExeNode* params, bool dynamic) : CRegFuncCallExeNode(entry, params, dynamic) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
};

#define EXEVO_REG_CALL(Name)                                                               \
  class CRegFuncCallExeNode_##Name final : public CExeNode_##Name, public CRegFuncCallExeNode { \
   public:                                                                                 \
    CRegFuncCallExeNode_##Name(void* entry, CExeNode* params, bool dynamic)                \
        : CRegFuncCallExeNode(entry, params, dynamic) {}                                   \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                               \
    void SetCalcData(CExeNodeRuntimeInfo* info) override {                                 \
      if (!m_bDynamic) CExeNode_##Name::SetCalcData(info);                                 \
    }                                                                                      \
                                                                                           \
   protected:                                                                              \
    CExeNode_##Name::ValueType Calc##Name(CExeNodeRuntimeInfo* info) override;             \
  }

EXEVO_REG_CALL(Bool);
EXEVO_REG_CALL(Int);
EXEVO_REG_CALL(Int64);
EXEVO_REG_CALL(Double);
EXEVO_REG_CALL(Vector2d);
EXEVO_REG_CALL(Vector3d);
EXEVO_REG_CALL(Box);
EXEVO_REG_CALL(FileAddress);
EXEVO_REG_CALL(Coord3d);
EXEVO_REG_CALL(Pointer);
EXEVO_REG_CALL(Curve2d);
EXEVO_REG_CALL(Curve3d);
EXEVO_REG_CALL(Surface);
EXEVO_REG_CALL(Polygon);
EXEVO_REG_CALL(Body);
EXEVO_REG_CALL(Stream);
EXEVO_REG_CALL(String);
