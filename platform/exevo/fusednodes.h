// Fused nodes: a built tree rewritten so that the commonest statement and
// expression shapes run as one node each.
//
// exevo::FuseTree replaces, in every statement list of a tree, conditional
// jumps over a numeric comparison, stores into a frame or global slot, slot
// increments, and the +, -, *, /, % operators inside them by nodes that read
// their slot and constant operands directly (offset and area taken once) and
// call their operator operands through one function pointer each. Results
// are exactly those of the original nodes: the same conversions, wrapping and
// division rules, the same evaluation order.
//
// Each fused node keeps the statement or expression it replaces as its
// source, never runs it, and deletes it with itself; nodes inside the source
// stay alive, so pointers held to them stay valid. Constants are read where
// they live, so a Set<Type> on a constant still counts. Fuse once a tree is
// complete: its jumps patched and its slot offsets final. A fused node has no
// child containers, so walkers see it as a leaf; GetSource gives its source.
// Clone copies the source and fuses the copy.
#pragma once

#include <memory>

#include "platform/exevo/flownodes.h"

// Base of the fused conditional jumps: the statement list asks Taken and
// jumps by the offset without a call to Execute.
class CFusedJmpExeNode : public CExeNode, public CBaseJmpExeNode {
 public:
  ~CFusedJmpExeNode() override;
  // Whether the jump is taken with this frame.
  virtual bool Taken(CExeNodeRuntimeInfo* info) = 0;
  void Execute(CExeNodeRuntimeInfo* info) final;
  CExeNode* GetSource() const { return m_pSource.get(); }

 protected:
  CFusedJmpExeNode(int32_t offset, CExeNode* source);

 private:
  std::unique_ptr<CExeNode> m_pSource;
};

namespace exevo {

// Fuses the statements of every statement list in the tree under root (the
// root itself when it is a CSentencesExeNode or a CProgramExeNode, and the
// lists that they hold). Places that do not match keep their node. Returns
// how many places were replaced.
int32_t FuseTree(CExeNode* root);

// The fused form of one statement or value. It owns node; when no fused form
// fits, node itself is returned unchanged.
CExeNode* FuseNode(CExeNode* node);

// The node a fused node runs for (its source); node itself otherwise.
CExeNode* FusedSource(CExeNode* node);

}  // namespace exevo
