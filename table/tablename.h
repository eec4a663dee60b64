// Checks of new names of tables, fields and macros. Codes: 0 allowed,
// 1 name already used, 2 the type FIELDTYPE_ID (never added as a field),
// 15 no name, 16 empty name.
#pragma once

#include "vorn/vorndef.h"

class CDBNameIndex;

namespace qor {

inline constexpr int kNameAllowed = 0;
inline constexpr int kNameUsed = 1;
inline constexpr int kNameIsIDType = 2;
inline constexpr int kNameMissing = 15;
inline constexpr int kNameEmpty = 16;

// The name as it is stored: cut at 127 characters. Checks and name indexes
// take this form, so that a name and its stored copy never differ.
WString BoundedName(const WChar* name);

// A new table name against the database's table name index (null: none).
int CanAddTableName(const WChar* name, const CDBNameIndex* tableNames);

}  // namespace qor
