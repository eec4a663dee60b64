// What the compiler asks of a database, its tables and its include units.
// The database layer installs the one implementation when the library loads;
// without one (or without a database in the unit) no schema names are
// recognised and no include units exist.
//
// Thread use: installed once before any compile; called on the compiling
// thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "compiler/regview.h"

class CExeNode;

namespace qor {

class CCompiler;
class CCompilerInclude;
class CCompilerInfo;
class CDatabase;
class CDBField;
class CDBMacro;
class CDBTable;
class CNonterminalInfo_ViewFieldList;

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

  // ---- tables and fields as objects (field paths) ----------------------
  // The answers without a database binding are "none".
  virtual CDBTable* GetTable(CDatabase* database, int index);
  virtual CDBField* GetField(CDBTable* table, int index);
  // The FieldType of the field; -1 when unknown.
  virtual int FieldType(CDBField* field);
  // The table a foreign key refers to; null for any other field.
  virtual CDBTable* ForeignKeyTable(CDBField* field);
  virtual CDBTable* ParentTable(CDBTable* table);
  // The filter manager of that index, as the pointer scripts pass on.
  virtual void* FilterManager(CDatabase* database, int index);

  // ---- nodes of the binding --------------------------------------------
  // The compiler stands below the binding, so it asks here for the nodes of
  // its classes. A path is copied; every entry but the last is a foreign
  // key. recordOffset is the start record's slot (kExeUnpatchedOffset: the
  // property record of the first field's table). Null when not available.

  // The typed read of the last field (by its FieldType; the types without a
  // script value read as a void node); null for a type that cannot be read.
  virtual CExeNode* NewFieldRead(CDBField* const* path, int count, int32_t recordOffset);
  // The table of the record the last field (a foreign key) refers to.
  virtual CExeNode* NewFieldTableRead(CDBField* const* path, int count, int32_t recordOffset);
  // The table of the record in the slot; without a slot (a property
  // table's script) the table itself.
  virtual CExeNode* NewRecordTableRead(int32_t recordOffset, CDBTable* table);
  // Constant pointers to a database object.
  virtual CExeNode* NewDatabaseConst(CDatabase* database);
  virtual CExeNode* NewTableConst(CDBTable* table);
  virtual CExeNode* NewFilterManagerConst(void* manager);
  // The hidden leading arguments of "ThisFieldRecord_" (one place) and
  // "Field_" (two places) natives, in front of the chain next (taken).
  virtual CExeNode* NewThisFieldRecordParam(CExeNode* next, CDBField* const* path, int count,
                                            int32_t recordOffset);
  virtual CExeNode* NewFieldRecordParam(CExeNode* next, CDBField* const* path, int count, int32_t recordOffset);
  // The path of a field read node (or a parameter node built on one):
  // false for any other node. The array stays the node's.
  virtual bool FieldPathOf(CExeNode* node, CDBField* const*& path, int& count, int32_t& recordOffset);
  // Replaces the path of a field read node with a copy of path; false for
  // any other node.
  virtual bool SetFieldPath(CExeNode* node, CDBField* const* path, int count);

  // ---- views, models and macro calls -------------------------------------
  // Null (or false) when not available, like the nodes above. Nodes given
  // as arguments are taken only when a node is returned.

  // The define node of a view: its filter slot (24 bytes of the declaring
  // unit's global area), the condition's two record slots in the condition's
  // own frame, the global size the condition needs, and the condition.
  virtual CExeNode* NewRelFilterDefine(CDBTable* table, int32_t slotOffset, int32_t thisRecordOffset,
                                       int32_t candidateRecordOffset, int32_t conditionSize,
                                       CExeNode* condition);
  // The define node's slot offsets; false for any other node.
  virtual bool RelFilterDefineSlots(CExeNode* node, int32_t& fillOffset, int32_t& slotOffset);
  virtual void SetRelFilterSlots(CExeNode* node, int32_t fillOffset, int32_t slotOffset);
  virtual CExeNode* NewRelFilterCount(CExeNode* define);
  // The typed read of the last field of the index-th listed record (index
  // taken); null for a field type without a read.
  virtual CExeNode* NewRelFilterRead(CExeNode* define, CDBField* const* path, int count, CExeNode* index);
  virtual CExeNode* NewRelFilterTableRead(CExeNode* define, CExeNode* index);
  virtual CExeNode* NewRelFilterFieldView(CExeNode* define, CDBField* const* path, int count);
  // The hidden field and record of a "Field_" call on the index-th listed
  // record, in front of the chain next; next and index are taken.
  virtual CExeNode* NewFilterRecordParam(CExeNode* next, CExeNode* define, CDBField* const* path, int count,
                                         CExeNode* index);
  // A view of a filter's records (define) or of the current record
  // (define null; recordOffset its slot), with one column per entry.
  virtual CExeNode* NewView(CExeNode* define, int32_t recordOffset, const CNonterminalInfo_ViewFieldList& columns);
  // A registered record's view of the current record: the host's callbacks
  // make the object the native receives.
  virtual CExeNode* NewRegisteredRecordView(RegRecordCreateFunc create, RegReleaseFunc release, int32_t recordOffset,
                                            const CNonterminalInfo_ViewFieldList& columns);
  // A registered view over the filter of define: the host's callbacks make
  // the object the native receives; each record node (a registered
  // record's view, taken) comes with the path its iterator follows.
  virtual CExeNode* NewRegisteredView(RegViewCreateFunc create, RegReleaseFunc release, const char16_t* name,
                                      CExeNode* define, const CNonterminalInfo_ViewFieldList& columns,
                                      const std::vector<CExeNode*>& recordNodes,
                                      const std::vector<std::vector<CDBField*>>& recordPaths);
  // The argument of a field view, view, model, registered view or record
  // parameter (dataType a CompilerDataType) over value (taken) in front of
  // next (taken); null, taking nothing, when value makes no such object.
  virtual CExeNode* NewObjectParam(int dataType, CExeNode* value, CExeNode* next);
  virtual bool IsObjectArgument(int dataType, CExeNode* value);
  virtual CExeNode* NewModel(int capacity);
  // Appends a view node (taken) under name (copied; null: none).
  virtual void AddModelView(CExeNode* model, const char16_t* name, CExeNode* view);

  // A new compiled unit of the macro for the caller to delete (compiled at
  // each call: the tables it reads may have changed since); null without
  // text or while the macro itself is being compiled (it calls itself).
  virtual CCompilerInfo* MacroUnit(CCompiler* compiler, CDBMacro* macro);
  // The call node of a macro returning dataType (a CompilerDataType) over
  // its cloned body (taken); null for a type without a call node.
  virtual CExeNode* NewMacroCall(int dataType, int mappingCount, int32_t frameSize, CExeNode* body);
  virtual void SetMacroSlotMapping(CExeNode* call, int index, int32_t callerOffset, int32_t calleeOffset);
  virtual void SetMacroRecordMapping(CExeNode* call, int32_t callerOffset, int32_t calleeOffset);
  virtual bool IsMacroCall(CExeNode* node);
  // Gives a macro's record-handle parameter (a "ThisFieldRecord_" call's
  // hidden argument) that names no field yet the field of the script that
  // calls the macro; false for any other node.
  virtual bool BindRecordParam(CExeNode* node, CDBField* field);
};

// Installs the schema (null: none) and returns the previous one.
CCompilerSchema* SetCompilerSchema(CCompilerSchema* schema);
CCompilerSchema* CompilerSchema();

}  // namespace qor
