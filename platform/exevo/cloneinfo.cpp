/*
 * Resolves references between nodes while a tree is cloned, whichever end is copied first:
 * Redirect parks a slot whose target has no copy yet, and Add fills the parked slots once the copy
 * exists.
 */
#include "platform/exevo/cloneinfo.h"

void CExeNodeCloneInfo::Add(const CExeNode* original, CExeNode* copy) {
  m_Copies[original] = copy;
  auto it = m_Waiting.find(original);
  if (it == m_Waiting.end()) return;
  for (CExeNode** slot : it->second) *slot = copy;
  m_Waiting.erase(it);
}

CExeNode* CExeNodeCloneInfo::Find(const CExeNode* original) const {
  auto it = m_Copies.find(original);
  return it == m_Copies.end() ? nullptr : it->second;
}

void CExeNodeCloneInfo::Redirect(CExeNode** slot, CExeNode* original) {
  if (!original) {
    *slot = nullptr;
    return;
  }
  if (CExeNode* copy = Find(original)) {
    *slot = copy;
    return;
  }
  *slot = original;
  m_Waiting[original].push_back(slot);
}

void CExeNodeCloneInfo::Clear() {
  m_Copies.clear();
  m_Waiting.clear();
}

ExeNodeHashItem& CExeNodeHash::FindAdd(CExeNode* node) {
  // try_emplace leaves an existing entry alone, so asking again for a node returns the value
  // stored earlier, not null.
  auto [it, added] = m_Items.try_emplace(node, ExeNodeHashItem{node, nullptr});
  (void)added;
  return it->second;
}

ExeNodeHashItem* CExeNodeHash::Find(CExeNode* node) {
  auto it = m_Items.find(node);
  return it == m_Items.end() ? nullptr : &it->second;
}
