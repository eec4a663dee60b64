// Name -> index map of tables, fields, macros and filter managers. Names
// compare code unit by code unit (case-sensitive); each name maps to one
// index. Not thread-safe: the schema changes on one thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "vorn/vornexport.h"

class VORN_API CDBNameIndex {
 public:
  CDBNameIndex() = default;

  // Index of name, -1 when absent (also for a null name).
  int Find(const char16_t* name) const;
  int Find(std::u16string_view name) const;
  // Records name -> index; false when the name is null, empty or present.
  bool Add(const char16_t* name, int index);
  // Removes the name; false when absent.
  bool Delete(const char16_t* name);
  // Removes every name mapped to index; false when none.
  bool Delete(int index);
  // Every index >= from grows by delta (making room for an insert).
  void IncIndex(int from, int delta = 1);
  // Every index >= from shrinks by delta (closing the gap of a deleted one:
  // Delete the name first, then DecIndex with its index).
  void DecIndex(int from, int delta = 1);
  // Renames the entry of oldName (keeping its index); false when oldName is
  // absent, or newName is empty or held by another entry.
  bool UpdateName(const char16_t* oldName, const char16_t* newName);
  // Renames the entry holding index; false as above.
  bool UpdateName(int index, const char16_t* newName);

  // Name held by index (empty when none).
  std::u16string GetName(int index) const;
  int GetCount() const { return static_cast<int>(map_.size()); }
  void Clear() { map_.clear(); }

 private:
  bool Rename(const std::u16string& oldName, const char16_t* newName);
  std::unordered_map<std::u16string, int> map_;
};
