/*
 * Implements owning child slots for nodes, as fixed sets of one to three or as a growing list.
 * Setting a slot deletes the previous child, taking one leaves null in its place, and a bad index
 * is ignored or yields null. List insertion opens null places first and then moves the node in.
 */
#include "platform/exevo/childnodes.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <utility>

#include "platform/exevo/exenode.h"

// Defined here because unique_ptr needs the complete CExeNode to delete it, and the header only
// declares that class.
COneChildExeNode::~COneChildExeNode() = default;

void COneChildExeNode::SetChild(CExeNode* child) {
  // Setting the same child again must do nothing, as reset would delete the node it is to keep.
  if (child != m_pChild.get()) m_pChild.reset(child);
}

CExeNode* COneChildExeNode::TakeChild() { return m_pChild.release(); }

CTwoChildExeNode::~CTwoChildExeNode() = default;

CExeNode* CTwoChildExeNode::GetChild(int index) const {
  if (index == 0) return m_pLeft.get();
  if (index == 1) return m_pRight.get();
  return nullptr;
}

void CTwoChildExeNode::SetChild(int index, CExeNode* child) {
  // Any index but 0 or 1 selects no slot, and the child then stays with the caller.
  std::unique_ptr<CExeNode>* slot = index == 0 ? &m_pLeft : index == 1 ? &m_pRight : nullptr;
  if (slot != nullptr && slot->get() != child) slot->reset(child);
}

CExeNode* CTwoChildExeNode::TakeChild(int index) {
  std::unique_ptr<CExeNode>* slot = index == 0 ? &m_pLeft : index == 1 ? &m_pRight : nullptr;
  return slot != nullptr ? slot->release() : nullptr;
}

void CTwoChildExeNode::SwapChildren() { std::swap(m_pLeft, m_pRight); }

CThreeChildExeNode::~CThreeChildExeNode() = default;

CExeNode* CThreeChildExeNode::GetChild(int index) const {
  return index >= 0 && index < 3 ? m_pChilds[index].get() : nullptr;
}

void CThreeChildExeNode::SetChild(int index, CExeNode* child) {
  if (index < 0 || index >= 3 || m_pChilds[index].get() == child) return;
  m_pChilds[index].reset(child);
}

CExeNode* CThreeChildExeNode::TakeChild(int index) {
  return index >= 0 && index < 3 ? m_pChilds[index].release() : nullptr;
}

// A capacity of 0 or -3 still reserves one place.
CMultiChildExeNode::CMultiChildExeNode(int32_t capacity) { Reserve(std::max(capacity, 1)); }

CMultiChildExeNode::~CMultiChildExeNode() = default;

void CMultiChildExeNode::Reserve(int32_t capacity) {
  if (capacity > 0) m_ppChilds.reserve(static_cast<size_t>(capacity));
}

CExeNode* CMultiChildExeNode::GetChild(int32_t index) const {
  return index >= 0 && index < GetChildCount() ? m_ppChilds[static_cast<size_t>(index)].get() : nullptr;
}

void CMultiChildExeNode::SetChild(int32_t index, CExeNode* child) {
  if (index < 0 || index >= GetChildCount()) return;
  std::unique_ptr<CExeNode>& slot = m_ppChilds[static_cast<size_t>(index)];
  if (slot.get() != child) slot.reset(child);
}

CExeNode* CMultiChildExeNode::TakeChild(int32_t index) {
  if (index < 0 || index >= GetChildCount()) return nullptr;
  // The place stays in the list as null, so the count and later indices do not change.
  return m_ppChilds[static_cast<size_t>(index)].release();
}

int32_t CMultiChildExeNode::AddChild(CExeNode* node) {
  InsertChild(GetChildCount(), node);
  return GetChildCount() - 1;
}

void CMultiChildExeNode::InsertChild(int32_t index, CExeNode* node) {
  // Owned from here, so that a failed allocation does not lose it.
  std::unique_ptr<CExeNode> owned(node);
  // Out-of-range positions are clamped: with 3 children, -1 inserts at the front and 9 appends.
  index = std::clamp(index, 0, GetChildCount());
  InsertChilds(index, 1);
  m_ppChilds[static_cast<size_t>(index)] = std::move(owned);
}

void CMultiChildExeNode::InsertChilds(int32_t index, int32_t count) {
  if (count <= 0) return;
  index = std::clamp(index, 0, GetChildCount());
  // Doubling, as the list has always grown, keeps appends amortised.
  const size_t need = m_ppChilds.size() + static_cast<size_t>(count);
  // At size and capacity 4, adding 1 reserves 8, while adding 6 reserves the 10 needed.
  if (need > m_ppChilds.capacity()) m_ppChilds.reserve(std::max(m_ppChilds.capacity() * 2, need));
  const size_t old = m_ppChilds.size();
  m_ppChilds.resize(need);
  // Moves the new null places from the end to index. For A B C with index 1 and count 2, A B C _ _
  // becomes A _ _ B C.
  std::rotate(m_ppChilds.begin() + index, m_ppChilds.begin() + static_cast<std::ptrdiff_t>(old),
              m_ppChilds.end());
}

void CMultiChildExeNode::Pack() { m_ppChilds.shrink_to_fit(); }

void CMultiChildExeNode::Clear(bool deleteChildren) {
  if (!deleteChildren) {
    // Each pointer is released first, because clear would delete nodes that now belong to others.
    // This path keeps the storage; the deleting one gives it back.
    for (std::unique_ptr<CExeNode>& child : m_ppChilds) static_cast<void>(child.release());
    m_ppChilds.clear();
    return;
  }
  m_ppChilds.clear();
  m_ppChilds.shrink_to_fit();
}

void CMultiChildExeNode::CloneChildrenInto(CMultiChildExeNode& copy, CExeNodeCloneInfo& info) const {
  copy.Reserve(GetChildCount());
  // Copies are appended in order, so indices match only if copy starts out empty.
  for (const std::unique_ptr<CExeNode>& child : m_ppChilds) copy.AddChild(CloneExeNode(child.get(), info));
}
