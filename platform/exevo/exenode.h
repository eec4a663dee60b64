// The execution node: one operation of a compiled script tree.
//
// A node computes its value through the typed getter of the wanted type and
// runs as a statement through Execute. Getters take the run's frame (null when
// a value is folded while compiling or planning: constants and operators over
// constants must answer without one). Nodes own their children; deleting a
// root deletes its tree. Nodes take no locks: a tree is used by one thread at
// a time (worker threads run clones).
#pragma once

#include <cstdint>

#include "platform/exevo/values.h"
#include "vorn/vornexport.h"

class CExeNodeRuntimeInfo;
class CExeNodeCloneInfo;

// The offset given to jumps not yet patched and to missing frame slots.
inline constexpr int32_t kExeUnpatchedOffset = -111111111;

// Class tags of the nodes that the runtime dispatches on without a virtual
// call, and of the families that the compiler and the optimizer look for.
// Everything else is Other; RTTI (dynamic_cast) works on every node as well.
enum class ExeNodeClass : uint16_t {
  Other,
  ConstBool,
  ConstInt,
  ConstInt64,
  ConstDouble,
  ConstPointer,
  ConstOther,
  VarOffset,
  GetPointerValueBool,
  GetPointerValueInt,
  GetPointerValueInt64,
  GetPointerValueDouble,
  GetPointerValueOther,
  // Arithmetic read by the operand fetch with a direct call.
  AddInt,
  SubInt,
  MulInt,
  AddInt64,
  SubInt64,
  MulInt64,
  AddDouble,
  SubDouble,
  MulDouble,
  // Numeric comparisons, six kinds per type in CmpType() order.
  EqualInt, NotEqualInt, GreaterInt, GreaterEqualInt, LessInt, LessEqualInt,
  EqualInt64, NotEqualInt64, GreaterInt64, GreaterEqualInt64, LessInt64, LessEqualInt64,
  EqualDouble, NotEqualDouble, GreaterDouble, GreaterEqualDouble, LessDouble, LessEqualDouble,
  // Statements a statement list runs without a virtual call.
  SetPointerValueInt,
  SetPointerValueInt64,
  SetPointerValueDouble,
  PreIncInt,
  PostIncInt,
  PreIncInt64,
  PostIncInt64,
  Jmp,
  TrueJmp,
  FalseJmp,
  Break,
  Continue,
  Return,
  Sentences,
  Program,
  StackPush,
  Param,
  // Fused nodes (see fusednodes.h): statements that never jump, conditional
  // jumps, and values.
  FusedStatement,
  FusedJmp,
  FusedValue,
};

class VORN_API CExeNode {
 public:
  CExeNode(const CExeNode&) = delete;
  CExeNode& operator=(const CExeNode&) = delete;

  virtual ~CExeNode();
  // Deep copy; the pairs (node, copy) are entered in the clone info.
  virtual CExeNode* Clone(CExeNodeCloneInfo& info) const = 0;
  virtual void Execute(CExeNodeRuntimeInfo* info);

  virtual bool GetBool(CExeNodeRuntimeInfo* info);
  virtual int32_t GetInt(CExeNodeRuntimeInfo* info);
  virtual int64_t GetInt64(CExeNodeRuntimeInfo* info);
  virtual double GetDouble(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetString(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetStream(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetCurve2d(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetCurve3d(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetPolygon(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetSurface(CExeNodeRuntimeInfo* info);
  virtual exevo::ObjRef GetBody(CExeNodeRuntimeInfo* info);
  virtual exevo::Vec2d GetVector2d(CExeNodeRuntimeInfo* info);
  virtual exevo::Vec3d GetVector3d(CExeNodeRuntimeInfo* info);
  virtual exevo::Coord3d GetCoord3d(CExeNodeRuntimeInfo* info);
  virtual exevo::Box3d GetBox(CExeNodeRuntimeInfo* info);
  virtual void* GetPointer(CExeNodeRuntimeInfo* info);
  virtual FileAddress GetFileAddress(CExeNodeRuntimeInfo* info);

  // False when the node holds its value (a constant, or a value cached by
  // SetCalcData); true for a node computed at run time.
  virtual bool GetNull();
  // Drops a cached value: the node computes again at every read.
  virtual void SetNull();
  // Computes the value once with the given frame (may be null) and caches it.
  virtual void SetCalcData(CExeNodeRuntimeInfo* info);

  virtual void SetBool(bool value);
  virtual void SetInt(int32_t value);
  virtual void SetInt64(int64_t value);
  virtual void SetDouble(double value);
  virtual void SetString(const exevo::ObjRef& value);
  virtual void SetCurve2d(const exevo::ObjRef& value);
  virtual void SetCurve3d(const exevo::ObjRef& value);
  virtual void SetPolygon(const exevo::ObjRef& value);
  virtual void SetBody(const exevo::ObjRef& value);
  virtual void SetVector2d(const exevo::Vec2d& value);
  virtual void SetVector3d(const exevo::Vec3d& value);
  virtual void SetCoord3d(const exevo::Coord3d& value);
  virtual void SetBox(const exevo::Box3d& value);
  virtual void SetPointer(void* value);
  virtual void SetFileAddress(const FileAddress& value);

  // Sign of the value: -1, 0 or 1 (0 for NaN and for non-numeric nodes).
  virtual int CompareZero(CExeNodeRuntimeInfo* info);

  ExeNodeClass GetClassTag() const { return m_Tag; }
  // The query optimizer's classification: 0 depends on the tested record,
  // 1 evaluated at query time, 2 compile-time constant. Not used at run time.
  int32_t GetConstType() const { return m_ConstType; }
  void SetConstType(int32_t type) { m_ConstType = type; }

 protected:
  explicit CExeNode(ExeNodeClass tag = ExeNodeClass::Other) : m_Tag(tag) {}
  // Copies the state every node shares (used by Clone).
  void CopyNodeState(const CExeNode& from) { m_ConstType = from.m_ConstType; }

  ExeNodeClass m_Tag;
  int32_t m_ConstType = 0;
};

// Clone of a node that may be absent.
CExeNode* CloneExeNode(const CExeNode* node, CExeNodeCloneInfo& info);
