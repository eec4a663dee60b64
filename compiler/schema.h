// What the compiler asks of a database, its tables and its include units.
// The database layer installs the one implementation when the library loads;
// without one (or without a database in the unit) no schema names are
// recognised and no include units exist.
//
// Thread use: installed once before any compile; called on the compiling
// thread only.
#pragma once

#include <cstdint>

namespace qor {

class CCompilerInclude;
class CCompilerInfo;
class CDatabase;
class CDBMacro;
class CDBTable;

class CCompilerSchema {
 public:
  virtual ~CCompilerSchema() = default;

  // Index of the table's field of that exact name, -1 when none.
  virtual int FindField(CDBTable* table, const char16_t* name) = 0;
  // Index of the table's row-number field, -1 when it has none.
  virtual int RecordNoFieldIndex(CDBTable* table) = 0;
  // Index of the database's table of that name, -1 when none.
  virtual int FindTable(CDatabase* database, const char16_t* name) = 0;
  // The macro of that name of the table, else of its parent, and so on up
  // the derivation chain; null when none.
  virtual CDBMacro* FindMacro(CDBTable* table, const char16_t* name) = 0;
  // Index of the database's filter manager of that name, -1 when none.
  virtual int FindFilterManager(CDatabase* database, const char16_t* name) = 0;
  // A property table holds a single record and needs no record slot.
  virtual bool IsPropertyTable(CDBTable* table) = 0;
  // The database a table belongs to.
  virtual CDatabase* TableDatabase(CDBTable* table) = 0;
  // An ID unique to the table object for the life of the process.
  virtual int64_t TableObjectID(CDBTable* table) = 0;

  // The database's include units in their build order.
  virtual CCompilerInclude* FirstInclude(CDatabase* database) = 0;
  virtual CCompilerInclude* NextInclude(CCompilerInclude* include) = 0;
  virtual const char16_t* IncludeName(CCompilerInclude* include) = 0;
  // The compiled unit the include owns, or null.
  virtual CCompilerInfo* IncludeUnit(CCompilerInclude* include) = 0;
  // 0 not compiled, 2 being compiled, 1 compiled (with or without success).
  virtual int IncludeState(CCompilerInclude* include) = 0;
  virtual void SetIncludeState(CCompilerInclude* include, int state) = 0;
  // The include's code text (NUL-terminated); every map is matched by an unmap.
  virtual const char16_t* MapIncludeCode(CCompilerInclude* include) = 0;
  virtual void UnmapIncludeCode(CCompilerInclude* include) = 0;
  // Deletes the unit the include held and keeps the new one (may be null).
  virtual void SetIncludeUnit(CCompilerInclude* include, CCompilerInfo* unit) = 0;
};

// Installs the schema (null: none) and returns the previous one.
CCompilerSchema* SetCompilerSchema(CCompilerSchema* schema);
CCompilerSchema* CompilerSchema();

}  // namespace qor
