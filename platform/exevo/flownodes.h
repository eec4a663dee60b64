// Statements and control flow: statement lists, the program root, jumps,
// returns, frame set-up and handle slots.
//
// A function body is one flat CSentencesExeNode. A jump at position i with
// offset d continues the list at position i + 1 + d; position n (the count)
// ends the list, and so does any target outside 0..n, the unpatched marker
// kExeUnpatchedOffset included. Jumps, breaks, continues and returns act on
// the statement list that runs them directly.
#pragma once

#include "platform/exevo/childnodes.h"
#include "platform/exevo/exenode.h"
#include "vorn/vornexport.h"

// Executes its children in order (empty places are skipped), following jumps.
class CSentencesExeNode final : public CExeNode, public CMultiChildExeNode {
 public:
  explicit CSentencesExeNode(int32_t capacity = 1)
      : CExeNode(ExeNodeClass::Sentences), CMultiChildExeNode(capacity) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
};

// The root of a compiled program: filter definitions, the start list (at the
// start index) and the function bodies that calls target. Execute runs the
// start list only.
class VORN_API CProgramExeNode final : public CExeNode, public CMultiChildExeNode {
 public:
  explicit CProgramExeNode(int32_t capacity = 16, int32_t startIndex = kExeUnpatchedOffset)
      : CExeNode(ExeNodeClass::Program), CMultiChildExeNode(capacity), m_nStartIndex(startIndex) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;

  int32_t GetStartIndex() const { return m_nStartIndex; }
  void SetStartIndex(int32_t index) { m_nStartIndex = index; }
  // The start list, or null when there is none.
  CSentencesExeNode* GetStartFunc() const;

 private:
  int32_t m_nStartIndex;
};

// Offset holder of every jumping node.
class CBaseJmpExeNode {
 public:
  virtual ~CBaseJmpExeNode() = default;
  int32_t GetOffset() const { return m_nOffset; }
  void SetOffset(int32_t offset) { m_nOffset = offset; }
  bool IsPatched() const { return m_nOffset != kExeUnpatchedOffset; }

 protected:
  explicit CBaseJmpExeNode(int32_t offset) : m_nOffset(offset) {}
  int32_t m_nOffset;
};

#define EXEVO_PLAIN_JUMP(Class, Tag)                                                     \
  class Class final : public CExeNode, public CBaseJmpExeNode {                          \
   public:                                                                               \
    explicit Class(int32_t offset = kExeUnpatchedOffset) : CExeNode(Tag), CBaseJmpExeNode(offset) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                             \
    void Execute(CExeNodeRuntimeInfo* info) override;                                    \
  }

EXEVO_PLAIN_JUMP(CJmpExeNode, ExeNodeClass::Jmp);
EXEVO_PLAIN_JUMP(CBreakExeNode, ExeNodeClass::Break);
EXEVO_PLAIN_JUMP(CContinueExeNode, ExeNodeClass::Continue);

// Conditional jumps: the child is the bool condition.
#define EXEVO_COND_JUMP(Class, Tag)                                                      \
  class Class final : public CExeNode, public CBaseJmpExeNode, public COneChildExeNode { \
   public:                                                                               \
    Class(int32_t offset, CExeNode* condition)                                           \
        : CExeNode(Tag), CBaseJmpExeNode(offset), COneChildExeNode(condition) {}         \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                             \
    void Execute(CExeNodeRuntimeInfo* info) override;                                    \
  }

EXEVO_COND_JUMP(CTrueJmpExeNode, ExeNodeClass::TrueJmp);
EXEVO_COND_JUMP(CFalseJmpExeNode, ExeNodeClass::FalseJmp);

// Runs its store (the child, may be absent), then jumps (to the end of the
// body: the frame's handle slots are released by the call when it ends).
class CReturnExeNode final : public CExeNode, public CBaseJmpExeNode, public COneChildExeNode {
 public:
  CReturnExeNode(int32_t offset, CExeNode* store)
      : CExeNode(ExeNodeClass::Return), CBaseJmpExeNode(offset), COneChildExeNode(store) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
};

// Computes the child and makes it the running call's result (the run's
// return register). The numeric forms convert from any numeric child.
#define EXEVO_SET_RETURN(Name)                                                     \
  class CSetReturnExeNode_##Name final : public CExeNode, public COneChildExeNode { \
   public:                                                                         \
    explicit CSetReturnExeNode_##Name(CExeNode* value) : COneChildExeNode(value) {} \
    CExeNode* Clone(CExeNodeCloneInfo& info) const override;                       \
    void Execute(CExeNodeRuntimeInfo* info) override;                              \
  }

EXEVO_SET_RETURN(Bool);
EXEVO_SET_RETURN(Int);
EXEVO_SET_RETURN(Int64);
EXEVO_SET_RETURN(Double);
EXEVO_SET_RETURN(Vector2d);
EXEVO_SET_RETURN(Vector3d);
EXEVO_SET_RETURN(Box);
EXEVO_SET_RETURN(FileAddress);
EXEVO_SET_RETURN(Coord3d);
EXEVO_SET_RETURN(Pointer);
EXEVO_SET_RETURN(Curve2d);
EXEVO_SET_RETURN(Curve3d);
EXEVO_SET_RETURN(Surface);
EXEVO_SET_RETURN(Polygon);
EXEVO_SET_RETURN(Body);
EXEVO_SET_RETURN(Stream);
EXEVO_SET_RETURN(String);

// Reserves and zeroes the running function's locals (size bytes from 0 up).
// Outside a function it does nothing.
class CStackPushExeNode final : public CExeNode {
 public:
  explicit CStackPushExeNode(int32_t size) : CExeNode(ExeNodeClass::StackPush), m_nSize(size) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  int32_t GetSize() const { return m_nSize; }
  void SetSize(int32_t size) { m_nSize = size; }

 private:
  int32_t m_nSize;
};

// Handle slot set-up: sets the 8-byte slot (frame or global area) to no
// object and registers it, so the run releases it on every way out.
class CInitVORNObjPtrExeNode final : public CExeNode {
 public:
  explicit CInitVORNObjPtrExeNode(int32_t offset, bool global = false) : m_nOffset(offset), m_bGlobal(global) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  int32_t GetOffset() const { return m_nOffset; }
  bool IsGlobal() const { return m_bGlobal; }

 private:
  int32_t m_nOffset;
  bool m_bGlobal;
};

// Releases the slot's object and leaves the slot empty.
class CFreeVORNObjPtrExeNode final : public CExeNode {
 public:
  explicit CFreeVORNObjPtrExeNode(int32_t offset, bool global = false) : m_nOffset(offset), m_bGlobal(global) {}
  CExeNode* Clone(CExeNodeCloneInfo& info) const override;
  void Execute(CExeNodeRuntimeInfo* info) override;
  int32_t GetOffset() const { return m_nOffset; }
  bool IsGlobal() const { return m_bGlobal; }

 private:
  int32_t m_nOffset;
  bool m_bGlobal;
};
