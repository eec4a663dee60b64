// A compilation unit: what one script text compiles into, and the symbol
// tables, scopes and storage counters that the semantic actions work on
// while it is parsed.
//
// Ownership: the unit owns its type, variable, function, view, model and
// table defines, its object-slot lists and its semantic value. It does not
// own its compiler, database, tables, the include units it links (each owned
// by its database include), its libraries (owned by the compiler) nor the
// main call node (owned by the program node). Not copyable; one thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compiler/nonterminalinfo.h"
#include "compiler/tokens.h"
#include "vorn/vornexport.h"

namespace qor {

class CCompiler;
class CCompilerInfo;
class CDatabase;
class CDBField;
class CDBTable;
class CLibrary;
class CRegisterRecord;
class CRegisterRelationFunc;
class CDBRelFilterDefineExeNode;

// One object slot (a handle-typed value) in the global area or a frame.
struct VORNObjVar {
  int32_t offset;
  VORNObjVar* next;
};

struct IncludeItem {
  CCompilerInfo* unit;  // not owned
  IncludeItem* next;
};

// A table named in field paths, with its 8-byte record slot in the global
// area (kMissingSlot for a property table).
struct CTableDefine {
  CDBTable* table;
  int32_t offset;
  CTableDefine* next;
};

struct MacroFilterSlot {
  int32_t offset;
  CExeNode* define;  // a filter's define node, not owned
  MacroFilterSlot* next;
};

class VORN_API CCompilerInfo {
 public:
  // Links the database's include units, compiling those not compiled yet.
  CCompilerInfo(CCompiler* compiler, CDatabase* database, CDBTable* table, CDBField* field, bool isMacro);
  virtual ~CCompilerInfo();
  CCompilerInfo(const CCompilerInfo&) = delete;
  CCompilerInfo& operator=(const CCompilerInfo&) = delete;

  CCompiler* Compiler() const { return m_Compiler; }
  CDatabase* Database() const { return m_Database; }
  // The table field names resolve against (SetTable / RecoverTable).
  CDBTable* Table() const { return m_CurTable; }
  CDBField* Field() const { return m_Field; }
  bool IsMacro() const { return m_IsMacro; }
  bool IsGlobal() const { return m_ScopeLevel == 0; }
  int32_t ScopeLevel() const { return m_ScopeLevel; }
  uint32_t GlobalSize() const { return m_GlobalSize; }
  uint32_t StackSize() const { return m_StackSize; }
  void SetTable(CDBTable* table) { m_CurTable = table; }
  // Gives storage back: the counters of the global area and of the frame.
  void SetGlobalSize(uint32_t size) { m_GlobalSize = size; }
  void SetStackSize(uint32_t size) { m_StackSize = size; }
  void RecoverTable() { m_CurTable = m_Table; }

  CTableDefine* FirstTableDefine() const { return m_TableDefines; }
  CTableDefine* MainTableDefine() const { return m_MainTableDefine; }
  CNonterminalInfo_ViewDefine* FirstViewDefine() const { return m_ViewDefines; }
  CNonterminalInfo_ModelDefine* FirstModelDefine() const { return m_ModelDefines; }
  IncludeItem* FirstIncludeItem() const { return m_IncludeItems; }
  VORNObjVar* FirstGlobalVORNObjVar() const { return m_GlobalObjVars; }
  VORNObjVar* FirstLocalVORNObjVar() const { return m_LocalObjVars; }
  VORNObjVar* FirstParamVORNObjVar() const { return m_ParamObjVars; }
  // The main table's slot, kMissingSlot when there is none.
  int32_t MainTableOffset() const { return m_MainTableDefine ? m_MainTableDefine->offset : kMissingSlot; }

  // The compiler's shared built-in types.
  const CNonterminalInfo_TypeDefine* VoidTypeDefine() const;
  const CNonterminalInfo_TypeDefine* IntTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Int64TypeDefine() const;
  const CNonterminalInfo_TypeDefine* DoubleTypeDefine() const;
  const CNonterminalInfo_TypeDefine* BoolTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Vector2dTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Vector3dTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Coord3dTypeDefine() const;
  const CNonterminalInfo_TypeDefine* BoxTypeDefine() const;
  const CNonterminalInfo_TypeDefine* FileAddressTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Curve2dTypeDefine() const;
  const CNonterminalInfo_TypeDefine* Curve3dTypeDefine() const;
  const CNonterminalInfo_TypeDefine* SurfaceTypeDefine() const;
  const CNonterminalInfo_TypeDefine* PolygonTypeDefine() const;
  const CNonterminalInfo_TypeDefine* BodyTypeDefine() const;
  const CNonterminalInfo_TypeDefine* StringTypeDefine() const;
  const CNonterminalInfo_TypeDefine* StreamTypeDefine() const;
  const CNonterminalInfo_TypeDefine* FieldViewTypeDefine() const;
  const CNonterminalInfo_TypeDefine* ViewTypeDefine() const;
  const CNonterminalInfo_TypeDefine* ModelTypeDefine() const;

  // Scopes: leaving one deletes the types, variables and functions added in it.
  void EnterScope() { ++m_ScopeLevel; }
  void LeaveScope();

  // Symbols. Adders take ownership and stamp the current level.
  void AddTypeDefine(CNonterminalInfo_TypeDefine* define);
  void AddVarDefine(CNonterminalInfo_VarDefine* define);
  // Pushes the current function (CurFunc) and clears it.
  void AddFuncDefine();
  CNonterminalInfo_FuncDefine* CurFunc() const { return m_CurFunc; }
  // The filed functions, newest first (linked through m_Next).
  CNonterminalInfo_FuncDefine* FirstFuncDefine() const { return m_FuncDefines; }
  void SetCurFunc(CNonterminalInfo_FuncDefine* func) { m_CurFunc = func; }
  CNonterminalInfo_TypeDefine* FindSelfTypeDefine(std::u16string_view name, int32_t level) const;
  // The unit's own types (every level), then its include units, each once.
  const CNonterminalInfo_TypeDefine* FindTypeDefine(std::u16string_view name) const;
  CNonterminalInfo_VarDefine* FindVarDefine(std::u16string_view name, int32_t low, int32_t high) const;
  CNonterminalInfo_VarDefine* FindVarDefine(std::u16string_view name) const {
    return FindVarDefine(name, -1, m_ScopeLevel);
  }
  // Overloads of a name one after another: CurFunc, then the function list.
  CNonterminalInfo_FuncDefine* FindSelfFuncDefine(std::u16string_view name,
                                                  const CNonterminalInfo_FuncDefine* after) const;
  void AddTableDefine(CTableDefine* define);  // takes ownership
  CTableDefine* FindTableDefine(const CDBTable* table) const;
  void SetMainTableDefine(CTableDefine* define);  // takes ownership
  void AddViewDefine(CNonterminalInfo_ViewDefine* define);
  CNonterminalInfo_ViewDefine* FindViewDefine(std::u16string_view name) const;
  void AddModelDefine(CNonterminalInfo_ModelDefine* define);
  CNonterminalInfo_ModelDefine* FindModelDefine(std::u16string_view name) const;

  // Natives and registries.
  // The compiler takes ownership of the library; the unit keeps it listed.
  void AddLibrary(CLibrary* library);
  // Lists a library the compiler already owns.
  void LinkLibrary(CLibrary* library);
  void* FindProcAddress(std::u16string_view name) const;
  void* FindRegFunc(std::u16string_view name) const;
  CRegisterRecord* FindRegRecord(std::u16string_view name) const;
  CRegisterRelationFunc* FindRelationFunc(std::u16string_view fullName) const;

  // Storage: offsets in allocation order, every request rounded up to 4.
  int32_t StackAlloc(int32_t bytes);
  int32_t GlobalAlloc(int32_t bytes);
  // Allocates the type's size and registers its object slots.
  int32_t StackAlloc(const CNonterminalInfo_DataType* type);
  int32_t GlobalAlloc(const CNonterminalInfo_DataType* type);
  // kMissingSlot for a property table, else 8 bytes of the global area.
  int32_t AllocTableOffset(CDBTable* table);
  void EndFunc();

  void AddParamVORNObjVar(int32_t offset, const CNonterminalInfo_DataType* type);
  void RemoveGlobalVORNObjVar(const CNonterminalInfo_DataType* type);
  void RemoveLocalVORNObjVar(const CNonterminalInfo_DataType* type);

  // The program's semantic value; the unit owns it.
  void SetNonterminalInfo(CNonterminalInfo* info);
  CNonterminalInfo* GetNonterminalInfo(bool take = false);

  // Links the database include of that name; false when it is missing or
  // cannot be compiled.
  bool AddInclude(std::u16string_view name);

  // Equal types: true. Both numeric (bool < int < int64 < double): a takes
  // the larger and b the smaller, true. Else false.
  static bool MergeDataType(CompilerDataType& a, CompilerDataType& b);

  // Fields the program and call actions fill in.
  CNonterminalInfo_DataType* m_MainReturnType = nullptr;  // owned
  int32_t m_MainReturnOffset = kMissingSlot;
  CExeNode* m_MainCall = nullptr;  // owned by the program node
  // Script functions declared without a body so far; while there are none,
  // a reduced body has no earlier declaration to bind.
  int32_t m_BodilessDeclarations = 0;
  int32_t m_BreakDepth = 0;
  int32_t m_ContinueDepth = 0;
  // A macro's record-handle parameters as built (not owned; only whether
  // there are any is of use once the program is finished).
  std::vector<CExeNode*> m_MacroRecordParams;
  MacroFilterSlot* m_MacroFilterSlots = nullptr;                // owned entries

 private:
  struct VisitedUnits;
  const CNonterminalInfo_TypeDefine* FindTypeDefineIn(std::u16string_view name, VisitedUnits& seen) const;
  void* FindProcAddressIn(std::u16string_view name, VisitedUnits& seen) const;
  void LinkInclude(CCompilerInfo* unit);
  void LinkDatabaseIncludes();
  static void AddVORNObjVar(VORNObjVar*& list, int32_t offset, const CNonterminalInfo_DataType* type);
  static void RemoveVORNObjVar(VORNObjVar*& list, const CNonterminalInfo_DataType* type);

  CCompiler* m_Compiler;
  CDatabase* m_Database;
  CDBTable* m_Table;
  CDBTable* m_CurTable;
  CDBField* m_Field;
  bool m_IsMacro;
  int32_t m_ScopeLevel = 0;
  CNonterminalInfo_TypeDefine* m_TypeDefines = nullptr;
  CNonterminalInfo_VarDefine* m_VarDefines = nullptr;
  CNonterminalInfo_FuncDefine* m_FuncDefines = nullptr;
  CTableDefine* m_TableDefines = nullptr;
  CTableDefine* m_MainTableDefine = nullptr;
  CNonterminalInfo_ViewDefine* m_ViewDefines = nullptr;
  CNonterminalInfo_ModelDefine* m_ModelDefines = nullptr;
  struct LibraryItem {
    CLibrary* library;
    LibraryItem* next;
  };
  LibraryItem* m_Libraries = nullptr;
  CNonterminalInfo* m_NonterminalInfo = nullptr;
  VORNObjVar* m_GlobalObjVars = nullptr;
  VORNObjVar* m_LocalObjVars = nullptr;
  VORNObjVar* m_ParamObjVars = nullptr;
  IncludeItem* m_IncludeItems = nullptr;
  uint32_t m_StackSize = 0;
  uint32_t m_GlobalSize = 0;
  CNonterminalInfo_FuncDefine* m_CurFunc = nullptr;
};

}  // namespace qor
