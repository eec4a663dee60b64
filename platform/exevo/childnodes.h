// Child holders mixed into nodes: one, two, three or a list of owned children.
//
// They are not nodes themselves; a node class derives from a node base and from
// one of these. Walkers find the children through dynamic_cast to these bases.
// Set* deletes the child it replaces; Take* hands the child to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CExeNode;
class CExeNodeCloneInfo;

class COneChildExeNode {
 public:
  COneChildExeNode(const COneChildExeNode&) = delete;
  COneChildExeNode& operator=(const COneChildExeNode&) = delete;
  virtual ~COneChildExeNode();

  CExeNode* GetChild() const { return m_pChild.get(); }
  void SetChild(CExeNode* child);
  CExeNode* TakeChild();

 protected:
  explicit COneChildExeNode(CExeNode* child = nullptr) : m_pChild(child) {}
  std::unique_ptr<CExeNode> m_pChild;
};

class CTwoChildExeNode {
 public:
  CTwoChildExeNode(const CTwoChildExeNode&) = delete;
  CTwoChildExeNode& operator=(const CTwoChildExeNode&) = delete;
  virtual ~CTwoChildExeNode();

  CExeNode* GetLeft() const { return m_pLeft.get(); }
  CExeNode* GetRight() const { return m_pRight.get(); }
  // index 0 is the left (first) child, 1 the right (second) one.
  CExeNode* GetChild(int index) const;
  void SetChild(int index, CExeNode* child);
  CExeNode* TakeChild(int index);
  // Exchanges the two children (mirroring a comparison).
  void SwapChildren();

 protected:
  CTwoChildExeNode(CExeNode* left, CExeNode* right) : m_pLeft(left), m_pRight(right) {}
  std::unique_ptr<CExeNode> m_pLeft;
  std::unique_ptr<CExeNode> m_pRight;
};

class CThreeChildExeNode {
 public:
  CThreeChildExeNode(const CThreeChildExeNode&) = delete;
  CThreeChildExeNode& operator=(const CThreeChildExeNode&) = delete;
  virtual ~CThreeChildExeNode();

  CExeNode* GetChild(int index) const;
  void SetChild(int index, CExeNode* child);
  CExeNode* TakeChild(int index);

 protected:
  CThreeChildExeNode(CExeNode* a, CExeNode* b, CExeNode* c) {
    m_pChilds[0].reset(a);
    m_pChilds[1].reset(b);
    m_pChilds[2].reset(c);
  }
  std::unique_ptr<CExeNode> m_pChilds[3];
};

// A growable array of owned children; empty places hold null.
class CMultiChildExeNode {
 public:
  CMultiChildExeNode(const CMultiChildExeNode&) = delete;
  CMultiChildExeNode& operator=(const CMultiChildExeNode&) = delete;
  virtual ~CMultiChildExeNode();

  int32_t GetChildCount() const { return static_cast<int32_t>(m_ppChilds.size()); }
  CExeNode* GetChild(int32_t index) const;
  void SetChild(int32_t index, CExeNode* child);
  CExeNode* TakeChild(int32_t index);

  // Appends node; returns its index.
  int32_t AddChild(CExeNode* node);
  // Inserts node before index (0..count).
  void InsertChild(int32_t index, CExeNode* node);
  // Inserts count empty places before index (0..count).
  void InsertChilds(int32_t index, int32_t count);
  // Shrinks the storage to the children held.
  void Pack();
  // Empties the list; deletes the children when deleteChildren is set,
  // otherwise leaves them to whoever took them over.
  void Clear(bool deleteChildren);

 protected:
  explicit CMultiChildExeNode(int32_t capacity);
  void CloneChildrenInto(CMultiChildExeNode& copy, CExeNodeCloneInfo& info) const;
  void Reserve(int32_t capacity);

  std::vector<std::unique_ptr<CExeNode>> m_ppChilds;
};
