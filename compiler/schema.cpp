/*
 * Holds the process-wide pointer to the schema in use and gives CCompilerSchema's own answers to
 * the compiler's questions about tables, fields, views and macros. These answers know no database:
 * lookups and node factories return null, tests return false and setters do nothing. A schema is
 * installed with SetCompilerSchema and reached through CompilerSchema.
 */
#include "compiler/schema.h"

namespace qor {
namespace {
// A plain, unsynchronised pointer that is not owned here; the installed object must outlive its
// use.
CCompilerSchema* g_schema = nullptr;
}  // namespace

// Returns the schema that was set before, so a caller can install one for a while and put the old
// one back. Passing null uninstalls it.
CCompilerSchema* SetCompilerSchema(CCompilerSchema* schema) {
  CCompilerSchema* prev = g_schema;
  g_schema = schema;
  return prev;
}

// Null until a schema has been set.
CCompilerSchema* CompilerSchema() { return g_schema; }

CDBTable* CCompilerSchema::GetTable(CDatabase*, int) { return nullptr; }
CDBField* CCompilerSchema::GetField(CDBTable*, int) { return nullptr; }
// -1 stands for no type here, as 0 could be mistaken for a real one.
int CCompilerSchema::FieldType(CDBField*) { return -1; }
CDBTable* CCompilerSchema::ForeignKeyTable(CDBField*) { return nullptr; }
CDBTable* CCompilerSchema::ParentTable(CDBTable*) { return nullptr; }
void* CCompilerSchema::FilterManager(CDatabase*, int) { return nullptr; }
// Null from this and the other node factories means that no node was made, so callers need to test
// the result before using it.
CExeNode* CCompilerSchema::NewFieldRead(CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewFieldTableRead(CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewRecordTableRead(int32_t, CDBTable*) { return nullptr; }
CExeNode* CCompilerSchema::NewDatabaseConst(CDatabase*) { return nullptr; }
CExeNode* CCompilerSchema::NewTableConst(CDBTable*) { return nullptr; }
CExeNode* CCompilerSchema::NewFilterManagerConst(void*) { return nullptr; }
CExeNode* CCompilerSchema::NewThisFieldRecordParam(CExeNode*, CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewFieldRecordParam(CExeNode*, CDBField* const*, int, int32_t) { return nullptr; }
// On false the three output references are left untouched, so their values must not be read.
bool CCompilerSchema::FieldPathOf(CExeNode*, CDBField* const*&, int&, int32_t&) { return false; }
bool CCompilerSchema::SetFieldPath(CExeNode*, CDBField* const*, int) { return false; }
CExeNode* CCompilerSchema::NewRelFilterDefine(CDBTable*, int32_t, int32_t, int32_t, int32_t, CExeNode*) { return nullptr; }
// As with FieldPathOf, neither slot is written when the answer is false.
bool CCompilerSchema::RelFilterDefineSlots(CExeNode*, int32_t&, int32_t&) { return false; }
void CCompilerSchema::SetRelFilterSlots(CExeNode*, int32_t, int32_t) {}
CExeNode* CCompilerSchema::NewRelFilterCount(CExeNode*) { return nullptr; }
CExeNode* CCompilerSchema::NewRelFilterRead(CExeNode*, CDBField* const*, int, CExeNode*) { return nullptr; }
CExeNode* CCompilerSchema::NewRelFilterTableRead(CExeNode*, CExeNode*) { return nullptr; }
CExeNode* CCompilerSchema::NewRelFilterFieldView(CExeNode*, CDBField* const*, int) { return nullptr; }
CExeNode* CCompilerSchema::NewFilterRecordParam(CExeNode*, CExeNode*, CDBField* const*, int, CExeNode*) {
  return nullptr;
}
CExeNode* CCompilerSchema::NewView(CExeNode*, int32_t, const CNonterminalInfo_ViewFieldList&) { return nullptr; }
CExeNode* CCompilerSchema::NewRegisteredRecordView(RegRecordCreateFunc, RegReleaseFunc, int32_t,
                                                   const CNonterminalInfo_ViewFieldList&) {
  return nullptr;
}
CExeNode* CCompilerSchema::NewRegisteredView(RegViewCreateFunc, RegReleaseFunc, const char16_t*, CExeNode*,
                                             const CNonterminalInfo_ViewFieldList&, const std::vector<CExeNode*>&,
                                             const std::vector<std::vector<CDBField*>>&) {
  return nullptr;
}
CExeNode* CCompilerSchema::NewObjectParam(int, CExeNode*, CExeNode*) { return nullptr; }
bool CCompilerSchema::IsObjectArgument(int, CExeNode*) { return false; }
CExeNode* CCompilerSchema::NewModel(int) { return nullptr; }
// Nothing is stored and no node is taken over.
void CCompilerSchema::AddModelView(CExeNode*, const char16_t*, CExeNode*) {}
// Null means the macro has no compiled unit in this schema.
CCompilerInfo* CCompilerSchema::MacroUnit(CCompiler*, CDBMacro*) { return nullptr; }
CExeNode* CCompilerSchema::NewMacroCall(int, int, int32_t, CExeNode*) { return nullptr; }
void CCompilerSchema::SetMacroSlotMapping(CExeNode*, int, int32_t, int32_t) {}
void CCompilerSchema::SetMacroRecordMapping(CExeNode*, int32_t, int32_t) {}
bool CCompilerSchema::IsMacroCall(CExeNode*) { return false; }
// False reports that no binding took place; the node is unchanged.
bool CCompilerSchema::BindRecordParam(CExeNode*, CDBField*) { return false; }

}  // namespace qor
