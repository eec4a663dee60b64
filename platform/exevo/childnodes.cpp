#include "platform/exevo/childnodes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/exevo/exenode.h"

COneChildExeNode::~COneChildExeNode() { delete m_pChild; }

void COneChildExeNode::SetChild(CExeNode* child) {
  if (child == m_pChild) return;
  delete m_pChild;
  m_pChild = child;
}

CExeNode* COneChildExeNode::TakeChild() {
  CExeNode* c = m_pChild;
  m_pChild = nullptr;
  return c;
}

CTwoChildExeNode::~CTwoChildExeNode() {
  delete m_pLeft;
  delete m_pRight;
}

CExeNode* CTwoChildExeNode::GetChild(int index) const {
  if (index == 0) return m_pLeft;
  if (index == 1) return m_pRight;
  return nullptr;
}

void CTwoChildExeNode::SetChild(int index, CExeNode* child) {
  CExeNode** slot = index == 0 ? &m_pLeft : index == 1 ? &m_pRight : nullptr;
  if (!slot || *slot == child) return;
  delete *slot;
  *slot = child;
}

CExeNode* CTwoChildExeNode::TakeChild(int index) {
  CExeNode** slot = index == 0 ? &m_pLeft : index == 1 ? &m_pRight : nullptr;
  if (!slot) return nullptr;
  CExeNode* c = *slot;
  *slot = nullptr;
  return c;
}

void CTwoChildExeNode::SwapChildren() { std::swap(m_pLeft, m_pRight); }

CThreeChildExeNode::~CThreeChildExeNode() {
  for (CExeNode* c : m_pChilds) delete c;
}

CExeNode* CThreeChildExeNode::GetChild(int index) const {
  return index >= 0 && index < 3 ? m_pChilds[index] : nullptr;
}

void CThreeChildExeNode::SetChild(int index, CExeNode* child) {
  if (index < 0 || index >= 3 || m_pChilds[index] == child) return;
  delete m_pChilds[index];
  m_pChilds[index] = child;
}

CExeNode* CThreeChildExeNode::TakeChild(int index) {
  if (index < 0 || index >= 3) return nullptr;
  CExeNode* c = m_pChilds[index];
  m_pChilds[index] = nullptr;
  return c;
}

CMultiChildExeNode::CMultiChildExeNode(int32_t capacity) { Reserve(std::max(capacity, 1)); }

CMultiChildExeNode::~CMultiChildExeNode() { Clear(true); }

void CMultiChildExeNode::Reserve(int32_t capacity) {
  if (capacity <= m_nCapacity) return;
  CExeNode** fresh = new CExeNode*[static_cast<size_t>(capacity)];
  if (m_nCount > 0) std::memcpy(fresh, m_ppChilds, sizeof(CExeNode*) * static_cast<size_t>(m_nCount));
  delete[] m_ppChilds;
  m_ppChilds = fresh;
  m_nCapacity = capacity;
}

CExeNode* CMultiChildExeNode::GetChild(int32_t index) const {
  return index >= 0 && index < m_nCount ? m_ppChilds[index] : nullptr;
}

void CMultiChildExeNode::SetChild(int32_t index, CExeNode* child) {
  if (index < 0 || index >= m_nCount || m_ppChilds[index] == child) return;
  delete m_ppChilds[index];
  m_ppChilds[index] = child;
}

CExeNode* CMultiChildExeNode::TakeChild(int32_t index) {
  if (index < 0 || index >= m_nCount) return nullptr;
  CExeNode* c = m_ppChilds[index];
  m_ppChilds[index] = nullptr;
  return c;
}

int32_t CMultiChildExeNode::AddChild(CExeNode* node) {
  InsertChild(m_nCount, node);
  return m_nCount - 1;
}

void CMultiChildExeNode::InsertChild(int32_t index, CExeNode* node) {
  index = std::clamp(index, 0, m_nCount);
  InsertChilds(index, 1);
  m_ppChilds[index] = node;
}

void CMultiChildExeNode::InsertChilds(int32_t index, int32_t count) {
  if (count <= 0) return;
  index = std::clamp(index, 0, m_nCount);
  if (m_nCount + count > m_nCapacity) Reserve(std::max(m_nCapacity * 2, m_nCount + count));
  std::memmove(m_ppChilds + index + count, m_ppChilds + index,
               sizeof(CExeNode*) * static_cast<size_t>(m_nCount - index));
  for (int32_t i = 0; i < count; ++i) m_ppChilds[index + i] = nullptr;
  m_nCount += count;
}

void CMultiChildExeNode::Pack() {
  if (m_nCount == m_nCapacity || m_nCount == 0) return;
  CExeNode** fresh = new CExeNode*[static_cast<size_t>(m_nCount)];
  std::memcpy(fresh, m_ppChilds, sizeof(CExeNode*) * static_cast<size_t>(m_nCount));
  delete[] m_ppChilds;
  m_ppChilds = fresh;
  m_nCapacity = m_nCount;
}

void CMultiChildExeNode::Clear(bool deleteChildren) {
  if (deleteChildren) {
    for (int32_t i = 0; i < m_nCount; ++i) delete m_ppChilds[i];
  }
  m_nCount = 0;
  if (m_nCapacity == 0) return;
  if (!deleteChildren) return;
  delete[] m_ppChilds;
  m_ppChilds = nullptr;
  m_nCapacity = 0;
}

void CMultiChildExeNode::CloneChildrenInto(CMultiChildExeNode& copy, CExeNodeCloneInfo& info) const {
  copy.Reserve(m_nCount);
  for (int32_t i = 0; i < m_nCount; ++i) copy.AddChild(CloneExeNode(m_ppChilds[i], info));
}
