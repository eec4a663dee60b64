// Bookkeeping of one clone walk, and a node-keyed hash for tree walks.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <vector>

class CExeNode;

// Maps every node met by one clone walk to its copy. Nodes that refer to
// another node of the tree without owning it (a call's target body, a filter
// definition) ask for the copy through Redirect: when the referred node is
// copied later in the same walk, the reference is patched then. So a cloned
// tree refers only to its own nodes wherever the referred node lies inside it.
// Not thread-safe; one walk at a time.
class CExeNodeCloneInfo {
 public:
  CExeNodeCloneInfo() = default;
  CExeNodeCloneInfo(const CExeNodeCloneInfo&) = delete;
  CExeNodeCloneInfo& operator=(const CExeNodeCloneInfo&) = delete;

  // Records (original, copy) and patches the references waiting for it.
  void Add(const CExeNode* original, CExeNode* copy);
  // The copy of original made by this walk, or null.
  CExeNode* Find(const CExeNode* original) const;
  // Sets *slot to the copy of original when there is one, else to original,
  // and patches *slot if original is copied later in this walk. The slot must
  // stay valid until the walk ends (Clear or destruction).
  void Redirect(CExeNode** slot, CExeNode* original);
  void Clear();

 private:
  std::unordered_map<const CExeNode*, CExeNode*> m_Copies;
  std::unordered_map<const CExeNode*, std::vector<CExeNode**>> m_Waiting;
};

struct ExeNodeHashItem {
  CExeNode* node;
  CExeNode* value;
};

// Node-keyed table used by tree walks (one entry per node, value null at first).
class CExeNodeHash {
 public:
  ExeNodeHashItem& FindAdd(CExeNode* node);
  ExeNodeHashItem* Find(CExeNode* node);
  void Clear() { m_Items.clear(); }
  size_t Count() const { return m_Items.size(); }

 private:
  std::unordered_map<CExeNode*, ExeNodeHashItem> m_Items;
};
