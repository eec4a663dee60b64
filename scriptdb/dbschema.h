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

// Declares no data members: the database, table, field or node a question concerns comes in as an
// argument. Each method is an override, so a signature changed in CCompilerSchema without the same
// change here stops the build instead of quietly leaving the base version in use.
class CDatabaseCompilerSchema : public CCompilerSchema {
 public:
  // The answer is a position, not an object. GetField turns a position in the same table into the
  // field, as GetTable does for a position in a database, so a position means nothing without the
  // table or database it was asked of.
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
  // The manager travels as an untyped pointer and goes back in the same form to
  // NewFilterManagerConst, so the compiler needs no knowledge of its class.
  void* FilterManager(CDatabase* database, int index) override;

  // The path lists its fields in walking order: all but the last are foreign keys to follow, the
  // last is the field wanted. With count 2, path[0] is read on the start record and path[1] on the
  // record it refers to.
  CExeNode* NewFieldRead(CDBField* const* path, int count, int32_t recordOffset) override;
  CExeNode* NewFieldTableRead(CDBField* const* path, int count, int32_t recordOffset) override;
  CExeNode* NewRecordTableRead(int32_t recordOffset, CDBTable* table) override;
  CExeNode* NewDatabaseConst(CDatabase* database) override;
  CExeNode* NewTableConst(CDBTable* table) override;
  CExeNode* NewFilterManagerConst(void* manager) override;
  CExeNode* NewThisFieldRecordParam(CExeNode* next, CDBField* const* path, int count,
                                    int32_t recordOffset) override;
  CExeNode* NewFieldRecordParam(CExeNode* next, CDBField* const* path, int count, int32_t recordOffset) override;
  // The results come back through the reference parameters. For a CDBFieldExeNode, SetFields
  // deletes the old array, so a pointer to its m_Fields must not be used after the path has been
  // replaced.
  bool FieldPathOf(CExeNode* node, CDBField* const*& path, int& count, int32_t& recordOffset) override;
  bool SetFieldPath(CExeNode* node, CDBField* const* path, int count) override;

  // Include units: the database's list (core/includeunits.h).
  CCompilerInclude* FirstInclude(CDatabase* database) override;
  CCompilerInclude* NextInclude(CCompilerInclude* include) override;
  const char16_t* IncludeName(CCompilerInclude* include) override;
  CCompilerInfo* IncludeUnit(CCompilerInclude* include) override;
  int IncludeState(CCompilerInclude* include) override;
  void SetIncludeState(CCompilerInclude* include, int state) override;
  // UnmapIncludeCode is the counterpart of this call. Copy whatever part of the text is needed
  // after the unmap.
  const char16_t* MapIncludeCode(CCompilerInclude* include) override;
  void UnmapIncludeCode(CCompilerInclude* include) override;
  void SetIncludeUnit(CCompilerInclude* include, CCompilerInfo* unit) override;

  // Views, models and macro calls (scriptdb/viewschema.cpp).
  CExeNode* NewRelFilterDefine(CDBTable* table, int32_t slotOffset, int32_t thisRecordOffset,
                               int32_t candidateRecordOffset, int32_t conditionSize, CExeNode* condition) override;
  bool RelFilterDefineSlots(CExeNode* node, int32_t& fillOffset, int32_t& slotOffset) override;
  // NewRelFilterDefine takes a slot offset but no fill offset; this call takes both, in the same
  // order in which RelFilterDefineSlots hands them out.
  void SetRelFilterSlots(CExeNode* node, int32_t fillOffset, int32_t slotOffset) override;
  CExeNode* NewRelFilterCount(CExeNode* define) override;
  CExeNode* NewRelFilterRead(CExeNode* define, CDBField* const* path, int count, CExeNode* index) override;
  CExeNode* NewRelFilterTableRead(CExeNode* define, CExeNode* index) override;
  CExeNode* NewRelFilterFieldView(CExeNode* define, CDBField* const* path, int count) override;
  CExeNode* NewFilterRecordParam(CExeNode* next, CExeNode* define, CDBField* const* path, int count,
                                 CExeNode* index) override;
  CExeNode* NewView(CExeNode* define, int32_t recordOffset, const CNonterminalInfo_ViewFieldList& columns) override;
  CExeNode* NewRegisteredRecordView(RegRecordCreateFunc create, RegReleaseFunc release, int32_t recordOffset,
                                    const CNonterminalInfo_ViewFieldList& columns) override;
  CExeNode* NewRegisteredView(RegViewCreateFunc create, RegReleaseFunc release, const char16_t* name,
                              CExeNode* define, const CNonterminalInfo_ViewFieldList& columns,
                              const std::vector<CExeNode*>& recordNodes,
                              const std::vector<std::vector<CDBField*>>& recordPaths) override;
  CExeNode* NewObjectParam(int dataType, CExeNode* value, CExeNode* next) override;
  bool IsObjectArgument(int dataType, CExeNode* value) override;
  CExeNode* NewModel(int capacity) override;
  void AddModelView(CExeNode* model, const char16_t* name, CExeNode* view) override;
  CCompilerInfo* MacroUnit(CCompiler* compiler, CDBMacro* macro) override;
  // The number of mappings is given here and SetMacroSlotMapping then sets them by index, so an
  // index has to stay below mappingCount.
  CExeNode* NewMacroCall(int dataType, int mappingCount, int32_t frameSize, CExeNode* body) override;
  // The two offsets belong to different frames, first the caller's and then the callee's. Both are
  // plain int32_t, so the compiler does not notice when they are swapped.
  void SetMacroSlotMapping(CExeNode* call, int index, int32_t callerOffset, int32_t calleeOffset) override;
  void SetMacroRecordMapping(CExeNode* call, int32_t callerOffset, int32_t calleeOffset) override;
  bool IsMacroCall(CExeNode* node) override;
  bool BindRecordParam(CExeNode* node, CDBField* field) override;
};

// Installs the database's schema for the compiler (once) and returns it.
VORN_API CCompilerSchema* InstallDatabaseCompilerSchema();

}  // namespace qor
