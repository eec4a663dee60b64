// The database's answers to the compiler's schema questions: tables, fields,
// macros and filter managers of a live database, and the include units it
// keeps.
//
// The schema is installed when the library loads (a static initialiser of
// this file, which libvorn.so always contains). A program that links the
// archives instead of the library calls InstallDatabaseCompilerSchema()
// once before compiling; calling it again changes nothing.
#pragma once

#include "compiler/schema.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabaseCompilerSchema : public CCompilerSchema {
 public:
  int FindField(CDBTable* table, const char16_t* name) override;
  int RecordNoFieldIndex(CDBTable* table) override;
  int FindTable(CDatabase* database, const char16_t* name) override;
  CDBMacro* FindMacro(CDBTable* table, const char16_t* name) override;
  int FindFilterManager(CDatabase* database, const char16_t* name) override;
  bool IsPropertyTable(CDBTable* table) override;
  CDatabase* TableDatabase(CDBTable* table) override;
  int64_t TableObjectID(CDBTable* table) override;

  CDBTable* GetTable(CDatabase* database, int index) override;
  CDBField* GetField(CDBTable* table, int index) override;
  int FieldType(CDBField* field) override;
  CDBTable* ForeignKeyTable(CDBField* field) override;
  CDBTable* ParentTable(CDBTable* table) override;
  void* FilterManager(CDatabase* database, int index) override;

  // Include units: the database keeps none yet.
  CCompilerInclude* FirstInclude(CDatabase* database) override;
  CCompilerInclude* NextInclude(CCompilerInclude* include) override;
  const char16_t* IncludeName(CCompilerInclude* include) override;
  CCompilerInfo* IncludeUnit(CCompilerInclude* include) override;
  int IncludeState(CCompilerInclude* include) override;
  void SetIncludeState(CCompilerInclude* include, int state) override;
  const char16_t* MapIncludeCode(CCompilerInclude* include) override;
  void UnmapIncludeCode(CCompilerInclude* include) override;
  void SetIncludeUnit(CCompilerInclude* include, CCompilerInfo* unit) override;
};

// Installs the database's schema for the compiler (once) and returns it.
VORN_API CCompilerSchema* InstallDatabaseCompilerSchema();

}  // namespace qor
