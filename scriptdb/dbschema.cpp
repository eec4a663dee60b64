/*
 * Answers a compiler's questions about a database and builds the expression nodes that reach its
 * data. Lookups turn a name into an index, the getters turn an index into an object, and the node
 * factories take those objects or paths of fields and return new nodes. The schema object holds no
 * state of its own in the code here; each call works on the database, table or include passed to
 * it. Loading the library registers a single shared instance through SetCompilerSchema, so no
 * explicit setup call is needed.
 */
#include "scriptdb/dbschema.h"

#include "compiler/compilerinfo.h"
#include "core/includeunits.h"
#include "field/field.h"
#include "platform/exevo/fusednodes.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/paramnodes.h"
#include "field/fieldstru.h"
#include "table/macro.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

int CDatabaseCompilerSchema::FindField(CDBTable* table, const char16_t* name) {
  return table && name ? table->FindField(name) : -1;
}

// Returns -1 both for a null table and for a table without a record number field, so a caller
// cannot tell the two apart.
int CDatabaseCompilerSchema::RecordNoFieldIndex(CDBTable* table) {
  CDBField* field = table ? table->GetRecordNoField() : nullptr;
  return field ? field->Index() : -1;
}

int CDatabaseCompilerSchema::FindTable(CDatabase* database, const char16_t* name) {
  return database && name ? database->FindTable(name) : -1;
}

// Searches the table itself first and then each parent in turn, so a macro in a derived table
// hides one of the same name further up. A null table simply skips the loop and gives null.
CDBMacro* CDatabaseCompilerSchema::FindMacro(CDBTable* table, const char16_t* name) {
  if (!name) return nullptr;
  for (CDBTable* t = table; t; t = t->ParentTable()) {
    int index = t->FindMacro(name);
    // The index belongs to t, not to the table the search began with, so the macro must be fetched
    // from t.
    if (index >= 0 && index < t->MacroCount()) return t->GetMacro(index);
  }
  return nullptr;
}

int CDatabaseCompilerSchema::FindFilterManager(CDatabase* database, const char16_t* name) {
  return database && name ? database->FindFilterManager(name) : -1;
}

bool CDatabaseCompilerSchema::IsPropertyTable(CDBTable* table) {
  return table && table->Type() == TABLETYPE_PROP;
}

CDatabase* CDatabaseCompilerSchema::TableDatabase(CDBTable* table) {
  return table ? table->Database() : nullptr;
}

int64_t CDatabaseCompilerSchema::TableObjectID(CDBTable* table) {
  return table ? table->TableObjectID() : 0;
}

// Accepts the -1 that FindTable gives for a missing name and returns null for it. With three
// tables, indexes 0 to 2 pass and 3 gives null.
CDBTable* CDatabaseCompilerSchema::GetTable(CDatabase* database, int index) {
  if (!database || index < 0 || index >= database->TableCount()) return nullptr;
  return database->GetTable(index);
}

CDBField* CDatabaseCompilerSchema::GetField(CDBTable* table, int index) {
  if (!table || index < 0 || index >= table->FieldCount()) return nullptr;
  return table->GetField(index);
}

int CDatabaseCompilerSchema::FieldType(CDBField* field) { return field ? static_cast<int>(field->Type()) : -1; }

// Null means either no field or a field of another kind; MainTable is only asked of a foreign key.
CDBTable* CDatabaseCompilerSchema::ForeignKeyTable(CDBField* field) {
  return field && field->Kind() == FIELDKIND_FOREIGNKEY ? field->MainTable() : nullptr;
}

CDBTable* CDatabaseCompilerSchema::ParentTable(CDBTable* table) { return table ? table->ParentTable() : nullptr; }

// The manager travels as an untyped pointer, and NewFilterManagerConst casts it back to
// CFilterManager. Only a pointer obtained as that type may be handed there.
void* CDatabaseCompilerSchema::FilterManager(CDatabase* database, int index) {
  return database ? static_cast<void*>(database->GetFilterManager(index)) : nullptr;
}

namespace {

// A usable path has at least one field and no null entry, since one missing field would break the
// chain. The count must match the array, because every entry up to it is read.
bool ValidPath(CDBField* const* path, int count) {
  if (!path || count < 1) return false;
  for (int i = 0; i < count; ++i) {
    if (!path[i]) return false;
  }
  return true;
}

}  // namespace

CExeNode* CDatabaseCompilerSchema::NewFieldRead(CDBField* const* path, int count, int32_t recordOffset) {
  return ValidPath(path, count) ? NewFieldReadNode(path, count, recordOffset) : nullptr;
}

// The node gets its own copy from CopyFieldPath, so the caller's array need not outlive the call.
CExeNode* CDatabaseCompilerSchema::NewFieldTableRead(CDBField* const* path, int count, int32_t recordOffset) {
  if (!ValidPath(path, count)) return nullptr;
  return new CDBFieldExeNode_GetTable(CopyFieldPath(path, count), count, recordOffset);
}

CExeNode* CDatabaseCompilerSchema::NewRecordTableRead(int32_t recordOffset, CDBTable* table) {
  return new CGetTableExeNode(recordOffset, table);
}

CExeNode* CDatabaseCompilerSchema::NewDatabaseConst(CDatabase* database) { return new CDatabaseExeNode(database); }

CExeNode* CDatabaseCompilerSchema::NewTableConst(CDBTable* table) { return new CTableExeNode(table); }

CExeNode* CDatabaseCompilerSchema::NewFilterManagerConst(void* manager) {
  return new CFilterManagerExeNode(static_cast<CFilterManager*>(manager));
}

CExeNode* CDatabaseCompilerSchema::NewThisFieldRecordParam(CExeNode* next, CDBField* const* path, int count,
                                                           int32_t recordOffset) {
  // A macro's handle has no field until a call gives it the caller's.
  const bool macroHandle = path && count == 1 && !path[0];
  // Only a path of exactly one null entry gets past the check this way. A path of two entries with
  // a null in either place is still refused, and so is a null path.
  if (!macroHandle && !ValidPath(path, count)) return nullptr;
  return new CThisFieldRecordParamExeNode(next, CopyFieldPath(path, count), count, recordOffset);
}

CExeNode* CDatabaseCompilerSchema::NewFieldRecordParam(CExeNode* next, CDBField* const* path, int count,
                                                       int32_t recordOffset) {
  if (!ValidPath(path, count)) return nullptr;
  return new CFieldRecordParamExeNode_Field(next, CopyFieldPath(path, count), count, recordOffset);
}

// On success path points at the node's own array, not a copy, so it must not be used after the
// node is gone or its fields are replaced. On failure the three outputs are left untouched.
bool CDatabaseCompilerSchema::FieldPathOf(CExeNode* node, CDBField* const*& path, int& count,
                                          int32_t& recordOffset) {
  // The cast tests the node that FusedSource returns rather than the one passed in, and
  // SetFieldPath does the same, so both act on the same read node.
  auto* read = dynamic_cast<CDBFieldExeNode*>(exevo::FusedSource(node));
  if (!read) return false;
  path = read->m_Fields;
  count = read->m_FieldCount;
  recordOffset = read->m_RecordOffset;
  return true;
}

// Replaces the fields and leaves the record offset alone. An invalid path or another kind of node
// returns false before anything changes.
bool CDatabaseCompilerSchema::SetFieldPath(CExeNode* node, CDBField* const* path, int count) {
  auto* read = dynamic_cast<CDBFieldExeNode*>(exevo::FusedSource(node));
  if (!read || !ValidPath(path, count)) return false;
  read->SetFields(path, count);
  return true;
}

CCompilerInclude* CDatabaseCompilerSchema::FirstInclude(CDatabase* database) {
  return database ? database->FirstCompilerInclude() : nullptr;
}
CCompilerInclude* CDatabaseCompilerSchema::NextInclude(CCompilerInclude* include) {
  return include ? include->Next() : nullptr;
}
const char16_t* CDatabaseCompilerSchema::IncludeName(CCompilerInclude* include) {
  return include ? include->Name() : nullptr;
}
CCompilerInfo* CDatabaseCompilerSchema::IncludeUnit(CCompilerInclude* include) {
  return include ? include->GetCompilerInfo() : nullptr;
}
int CDatabaseCompilerSchema::IncludeState(CCompilerInclude* include) { return include ? include->State() : 1; }
void CDatabaseCompilerSchema::SetIncludeState(CCompilerInclude* include, int state) {
  if (include) include->SetState(state);
}
// A null include yields an empty text rather than null, unlike IncludeName.
const char16_t* CDatabaseCompilerSchema::MapIncludeCode(CCompilerInclude* include) {
  return include ? include->MapCode() : u"";
}
void CDatabaseCompilerSchema::UnmapIncludeCode(CCompilerInclude* include) {
  if (include) include->UnmapCode();
}
// The unit is handed over by the caller: without an include to take it, it is deleted here, so the
// caller must not use or free it afterwards.
void CDatabaseCompilerSchema::SetIncludeUnit(CCompilerInclude* include, CCompilerInfo* unit) {
  if (include) {
    include->SetCompilerInfo(unit);
  } else {
    delete unit;
  }
}

// Both statics are initialised on the first call only, so repeated calls register once and return
// the same object. Being local, the schema is constructed before its address is registered,
// whatever the order in which other globals initialise.
CCompilerSchema* InstallDatabaseCompilerSchema() {
  static CDatabaseCompilerSchema schema;
  static const bool installed = (SetCompilerSchema(&schema), true);
  (void)installed;
  return &schema;
}

namespace {
// libvorn.so holds every object of the part, so this runs when it loads.
const bool g_installed = (InstallDatabaseCompilerSchema(), true);
}  // namespace

}  // namespace qor
