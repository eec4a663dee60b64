/*
 * Cuts names to the 127 characters that are stored and checks new table names in that form, so
 * names that differ only beyond it count as used.
 */
#include "table/tablename.h"

#include "platform/utilon/dbnameindex.h"
#include "table/tablestru.h"

namespace qor {

WString BoundedName(const WChar* name) {
  if (name == nullptr) return {};
  const int n = WideLength(name);
  return WString(name, static_cast<size_t>(n < kMaxNameLength ? n : kMaxNameLength));
}

int CanAddTableName(const WChar* name, const CDBNameIndex* tableNames) {
  if (name == nullptr) return kNameMissing;
  if (name[0] == 0) return kNameEmpty;
  if (tableNames != nullptr && tableNames->Find(BoundedName(name)) >= 0) return kNameUsed;
  return kNameAllowed;
}

}  // namespace qor
