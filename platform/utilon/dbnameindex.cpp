/*
 * Finds, adds, renames and renumbers entries in one hash map keyed by name. Lookups by name go
 * straight to the entry, while work that starts from an index has to scan the map. Both UpdateName
 * forms end in Rename, which checks the new name.
 */
#include "platform/utilon/dbnameindex.h"

int CDBNameIndex::Find(const char16_t* name) const {
  if (name == nullptr) return -1;
  return Find(std::u16string_view(name));
}

int CDBNameIndex::Find(std::u16string_view name) const {
  auto it = map_.find(std::u16string(name));
  return it == map_.end() ? -1 : it->second;
}

bool CDBNameIndex::Add(const char16_t* name, int index) {
  if (name == nullptr || name[0] == 0) return false;
  // emplace leaves an existing entry untouched, so a duplicate name keeps its old index and gives
  // false.
  return map_.emplace(std::u16string(name), index).second;
}

bool CDBNameIndex::Delete(const char16_t* name) {
  if (name == nullptr) return false;
  return map_.erase(std::u16string(name)) != 0;
}

bool CDBNameIndex::Delete(int index) {
  bool any = false;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second == index) {
      it = map_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  return any;
}

// Run this before Add for the inserted index: with from 2 and delta 1, indexes 1, 2, 3 become 1,
// 3, 4, leaving 2 free.
void CDBNameIndex::IncIndex(int from, int delta) {
  for (auto& entry : map_) {
    if (entry.second >= from) entry.second += delta;
  }
}

void CDBNameIndex::DecIndex(int from, int delta) {
  for (auto& entry : map_) {
    if (entry.second >= from) entry.second -= delta;
  }
}

bool CDBNameIndex::Rename(const std::u16string& oldName, const char16_t* newName) {
  if (newName == nullptr || newName[0] == 0) return false;
  auto it = map_.find(oldName);
  if (it == map_.end()) return false;
  std::u16string fresh(newName);
  // Must come before the count check, which would find the entry itself and refuse.
  if (fresh == oldName) return true;
  if (map_.count(fresh) != 0) return false;
  int index = it->second;
  // oldName may refer to the key inside this entry, as the index form of UpdateName passes it, so
  // nothing may read it after the erase.
  map_.erase(it);
  map_.emplace(std::move(fresh), index);
  return true;
}

bool CDBNameIndex::UpdateName(const char16_t* oldName, const char16_t* newName) {
  if (oldName == nullptr) return false;
  return Rename(std::u16string(oldName), newName);
}

bool CDBNameIndex::UpdateName(int index, const char16_t* newName) {
  for (const auto& entry : map_) {
    if (entry.second == index) return Rename(entry.first, newName);
  }
  return false;
}

std::u16string CDBNameIndex::GetName(int index) const {
  for (const auto& entry : map_) {
    if (entry.second == index) return entry.first;
  }
  return {};
}
