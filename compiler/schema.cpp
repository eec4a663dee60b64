#include "compiler/schema.h"

namespace qor {
namespace {
CCompilerSchema* g_schema = nullptr;
}  // namespace

CCompilerSchema* SetCompilerSchema(CCompilerSchema* schema) {
  CCompilerSchema* prev = g_schema;
  g_schema = schema;
  return prev;
}

CCompilerSchema* CompilerSchema() { return g_schema; }

CDBTable* CCompilerSchema::GetTable(CDatabase*, int) { return nullptr; }
CDBField* CCompilerSchema::GetField(CDBTable*, int) { return nullptr; }
int CCompilerSchema::FieldType(CDBField*) { return -1; }
CDBTable* CCompilerSchema::ForeignKeyTable(CDBField*) { return nullptr; }
CDBTable* CCompilerSchema::ParentTable(CDBTable*) { return nullptr; }
void* CCompilerSchema::FilterManager(CDatabase*, int) { return nullptr; }
CExeNode* CCompilerSchema::NewFieldRead(CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewFieldTableRead(CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewRecordTableRead(int32_t, CDBTable*) { return nullptr; }
CExeNode* CCompilerSchema::NewDatabaseConst(CDatabase*) { return nullptr; }
CExeNode* CCompilerSchema::NewTableConst(CDBTable*) { return nullptr; }
CExeNode* CCompilerSchema::NewFilterManagerConst(void*) { return nullptr; }
CExeNode* CCompilerSchema::NewThisFieldRecordParam(CExeNode*, CDBField* const*, int, int32_t) { return nullptr; }
CExeNode* CCompilerSchema::NewFieldRecordParam(CExeNode*, CDBField* const*, int, int32_t) { return nullptr; }
bool CCompilerSchema::FieldPathOf(CExeNode*, CDBField* const*&, int&, int32_t&) { return false; }
bool CCompilerSchema::SetFieldPath(CExeNode*, CDBField* const*, int) { return false; }

}  // namespace qor
