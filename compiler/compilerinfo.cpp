/*
 * Holds what one compile gathers while the reduce actions run: scoped types, variables and
 * functions, storage offsets, linked includes and libraries, and the semantic value. Definitions
 * sit in linked lists that grow at the head, so newer ones hide older ones and a scope closes by
 * popping from the front. Type and entry-point lookups try the unit itself, then walk into its
 * includes. Construction already links the database's includes and may compile them through the
 * same compiler, so compiles can nest. Allocation by type also records where objects lie inside
 * the reserved storage.
 */
#include "compiler/compilerinfo.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/library.h"
#include "compiler/schema.h"
#include "platform/os/text.h"

namespace qor {

// Units already searched by one lookup.
struct CCompilerInfo::VisitedUnits {
  std::vector<const CCompilerInfo*> units;
  // False when the unit was visited already.
  bool Enter(const CCompilerInfo* unit) {
    if (std::find(units.begin(), units.end(), unit) != units.end()) return false;
    units.push_back(unit);
    return true;
  }
};

namespace {

template <class T>
void DeleteList(T*& head) {
  // The link is read before the node is deleted, and head ends null, so a second call does
  // nothing.
  while (head) {
    T* next = head->m_Next;
    delete head;
    head = next;
  }
}

template <class T>
void FreeChain(T*& head) {
  while (head) {
    T* next = head->next;
    delete head;
    head = next;
  }
}

// Sizes of 4, 8 and 0 stay as they are; 5 becomes (5 / 4) * 4 + 4 = 8.
int32_t RoundUp4(int32_t bytes) { return bytes % 4 == 0 ? bytes : (bytes / 4) * 4 + 4; }

// The product of the dimensions: [2][3] gives 6, no dimensions give 1. It is 64-bit so that large
// arrays don't overflow int32_t while multiplying.
int64_t ElementCount(const CNonterminalInfo_DataType* type) {
  int64_t n = 1;
  for (int32_t d : type->Dimensions()) n *= d;
  return n;
}

}  // namespace

CCompilerInfo::CCompilerInfo(CCompiler* compiler, CDatabase* database, CDBTable* table, CDBField* field,
                             bool isMacro)
    : m_Compiler(compiler), m_Database(database), m_Table(table), m_CurTable(table), m_Field(field),
      m_IsMacro(isMacro) {
  LinkDatabaseIncludes();
}

// Variables, functions and views go before the type list because their data types can point at its
// entries. For includes and libraries only the link nodes are freed: a unit belongs to its
// include, a library to the compiler.
CCompilerInfo::~CCompilerInfo() {
  FreeChain(m_MacroFilterSlots);
  FreeChain(m_IncludeItems);
  delete m_MainReturnType;
  delete m_NonterminalInfo;
  FreeChain(m_ParamObjVars);
  FreeChain(m_GlobalObjVars);
  FreeChain(m_LocalObjVars);
  DeleteList(m_ViewDefines);
  DeleteList(m_ModelDefines);
  FreeChain(m_TableDefines);
  delete m_MainTableDefine;
  DeleteList(m_FuncDefines);
  delete m_CurFunc;  // a function whose definition never ended
  DeleteList(m_VarDefines);
  DeleteList(m_TypeDefines);
  FreeChain(m_Libraries);
}

// The built-in types are the compiler's own objects, so units of one compiler get the same
// pointers and must not delete them.
#define VORN_BUILTIN_ACCESSOR(name) \
  const CNonterminalInfo_TypeDefine* CCompilerInfo::name() const { return m_Compiler->name(); }
VORN_BUILTIN_ACCESSOR(VoidTypeDefine)
VORN_BUILTIN_ACCESSOR(IntTypeDefine)
VORN_BUILTIN_ACCESSOR(Int64TypeDefine)
VORN_BUILTIN_ACCESSOR(DoubleTypeDefine)
VORN_BUILTIN_ACCESSOR(BoolTypeDefine)
VORN_BUILTIN_ACCESSOR(Vector2dTypeDefine)
VORN_BUILTIN_ACCESSOR(Vector3dTypeDefine)
VORN_BUILTIN_ACCESSOR(Coord3dTypeDefine)
VORN_BUILTIN_ACCESSOR(BoxTypeDefine)
VORN_BUILTIN_ACCESSOR(FileAddressTypeDefine)
VORN_BUILTIN_ACCESSOR(Curve2dTypeDefine)
VORN_BUILTIN_ACCESSOR(Curve3dTypeDefine)
VORN_BUILTIN_ACCESSOR(SurfaceTypeDefine)
VORN_BUILTIN_ACCESSOR(PolygonTypeDefine)
VORN_BUILTIN_ACCESSOR(BodyTypeDefine)
VORN_BUILTIN_ACCESSOR(StringTypeDefine)
VORN_BUILTIN_ACCESSOR(StreamTypeDefine)
VORN_BUILTIN_ACCESSOR(FieldViewTypeDefine)
VORN_BUILTIN_ACCESSOR(ViewTypeDefine)
VORN_BUILTIN_ACCESSOR(ModelTypeDefine)
#undef VORN_BUILTIN_ACCESSOR

void CCompilerInfo::LeaveScope() {
  // The innermost scope's definitions form the front of each list, since a definition gets the
  // current level when it is pushed. With levels 2, 2, 1, 0 and m_ScopeLevel 2, the loop deletes
  // two entries and stops at the 1.
  while (m_TypeDefines && m_TypeDefines->m_Level == m_ScopeLevel) {
    CNonterminalInfo_TypeDefine* next = m_TypeDefines->m_Next;
    delete m_TypeDefines;
    m_TypeDefines = next;
  }
  while (m_VarDefines && m_VarDefines->m_Level == m_ScopeLevel) {
    CNonterminalInfo_VarDefine* next = m_VarDefines->m_Next;
    delete m_VarDefines;
    m_VarDefines = next;
  }
  while (m_FuncDefines && m_FuncDefines->m_Level == m_ScopeLevel) {
    CNonterminalInfo_FuncDefine* next = m_FuncDefines->m_Next;
    delete m_FuncDefines;
    m_FuncDefines = next;
  }
  // Must come last, as the loops above compare against the level being closed.
  --m_ScopeLevel;
}

void CCompilerInfo::AddTypeDefine(CNonterminalInfo_TypeDefine* define) {
  define->m_Level = m_ScopeLevel;
  define->m_Next = m_TypeDefines;
  m_TypeDefines = define;
}

void CCompilerInfo::AddVarDefine(CNonterminalInfo_VarDefine* define) {
  define->m_Level = m_ScopeLevel;
  define->m_Next = m_VarDefines;
  m_VarDefines = define;
}

// Moves the finished function from m_CurFunc to the list, stamped with the level in force now, not
// the one at its start. Clearing m_CurFunc leaves the list as sole owner; otherwise the destructor
// would delete the function twice.
void CCompilerInfo::AddFuncDefine() {
  if (!m_CurFunc) return;
  m_CurFunc->m_Level = m_ScopeLevel;
  m_CurFunc->m_Next = m_FuncDefines;
  m_FuncDefines = m_CurFunc;
  m_CurFunc = nullptr;
}

// Looks only at this unit's scopes from level inward and ignores includes. Passing the current
// scope level asks whether the name is already taken in the innermost scope.
CNonterminalInfo_TypeDefine* CCompilerInfo::FindSelfTypeDefine(std::u16string_view name, int32_t level) const {
  for (CNonterminalInfo_TypeDefine* t = m_TypeDefines; t && t->m_Level >= level; t = t->m_Next) {
    if (t->m_Name == name) return t;
  }
  return nullptr;
}

const CNonterminalInfo_TypeDefine* CCompilerInfo::FindTypeDefine(std::u16string_view name) const {
  VisitedUnits seen;
  return FindTypeDefineIn(name, seen);
}

// Own definitions win over included ones; includes are then searched depth first, the latest
// linked first.
const CNonterminalInfo_TypeDefine* CCompilerInfo::FindTypeDefineIn(std::u16string_view name,
                                                                   VisitedUnits& seen) const {
  for (const CNonterminalInfo_TypeDefine* t = m_TypeDefines; t; t = t->m_Next) {
    if (t->m_Name == name) return t;
  }
  for (const IncludeItem* item = m_IncludeItems; item; item = item->next) {
    // The set is shared by the whole recursion, so includes that link each other in a cycle, or a
    // unit linked twice, can't make the search run forever.
    if (!item->unit || !seen.Enter(item->unit)) continue;
    if (const CNonterminalInfo_TypeDefine* t = item->unit->FindTypeDefineIn(name, seen)) return t;
  }
  return nullptr;
}

// Finds the innermost match whose level lies in low..high, both included. Levels fall along the
// list, so deeper entries are skipped first and the walk ends below low: with levels 3, 2, 2, 0
// and the range 1..2, only the two at level 2 are compared.
CNonterminalInfo_VarDefine* CCompilerInfo::FindVarDefine(std::u16string_view name, int32_t low,
                                                         int32_t high) const {
  CNonterminalInfo_VarDefine* v = m_VarDefines;
  while (v && v->m_Level > high) v = v->m_Next;
  for (; v && v->m_Level >= low; v = v->m_Next) {
    if (v->m_Name == name) return v;
  }
  return nullptr;
}

// Steps through functions of the same name: start with a null after, then pass the previous result
// to get the next one.
CNonterminalInfo_FuncDefine* CCompilerInfo::FindSelfFuncDefine(std::u16string_view name,
                                                                const CNonterminalInfo_FuncDefine* after) const {
  CNonterminalInfo_FuncDefine* from = nullptr;
  if (!after) {
    // The function being defined isn't in the list yet, so it is tested separately; this lets a
    // body find its own function.
    if (m_CurFunc && m_CurFunc->m_Name == name) return m_CurFunc;
    from = m_FuncDefines;
  } else if (after == m_CurFunc) {
    // The current function's m_Next isn't linked yet, so the search goes on from the list head.
    from = m_FuncDefines;
  } else {
    from = after->m_Next;
  }
  for (CNonterminalInfo_FuncDefine* f = from; f; f = f->m_Next) {
    if (f->m_Name == name) return f;
  }
  return nullptr;
}

void CCompilerInfo::AddTableDefine(CTableDefine* define) {
  define->next = m_TableDefines;
  m_TableDefines = define;
}

// Matches by table pointer. The main table define is kept apart and isn't found here.
CTableDefine* CCompilerInfo::FindTableDefine(const CDBTable* table) const {
  for (CTableDefine* t = m_TableDefines; t; t = t->next) {
    if (t->table == table) return t;
  }
  return nullptr;
}

// Takes ownership and deletes the previous define. The same object must not also be in
// m_TableDefines, since the destructor frees both.
void CCompilerInfo::SetMainTableDefine(CTableDefine* define) {
  if (define == m_MainTableDefine) return;
  delete m_MainTableDefine;
  m_MainTableDefine = define;
}

// Views and models carry no scope level here, so LeaveScope doesn't remove them and they last as
// long as the unit.
void CCompilerInfo::AddViewDefine(CNonterminalInfo_ViewDefine* define) {
  define->m_Next = m_ViewDefines;
  m_ViewDefines = define;
}

CNonterminalInfo_ViewDefine* CCompilerInfo::FindViewDefine(std::u16string_view name) const {
  for (CNonterminalInfo_ViewDefine* v = m_ViewDefines; v; v = v->m_Next) {
    if (v->m_Name == name) return v;
  }
  return nullptr;
}

void CCompilerInfo::AddModelDefine(CNonterminalInfo_ModelDefine* define) {
  define->m_Next = m_ModelDefines;
  m_ModelDefines = define;
}

CNonterminalInfo_ModelDefine* CCompilerInfo::FindModelDefine(std::u16string_view name) const {
  for (CNonterminalInfo_ModelDefine* m = m_ModelDefines; m; m = m->m_Next) {
    if (m->m_Name == name) return m;
  }
  return nullptr;
}

// For a library nobody owns yet: the unit keeps a link and the compiler takes ownership.
void CCompilerInfo::AddLibrary(CLibrary* library) {
  if (!library) return;
  m_Libraries = new LibraryItem{library, m_Libraries};
  m_Compiler->AddLibrary(library);
}

// For a library that already has an owner, so only the link is added. Passing it to AddLibrary
// instead would give it a second owner.
void CCompilerInfo::LinkLibrary(CLibrary* library) {
  if (library) m_Libraries = new LibraryItem{library, m_Libraries};
}

void* CCompilerInfo::FindProcAddress(std::u16string_view name) const {
  VisitedUnits seen;
  return FindProcAddressIn(name, seen);
}

// Searches just the libraries linked to this unit, newest first, and then those of its includes,
// so a library that only an unrelated unit uses isn't found.
void* CCompilerInfo::FindProcAddressIn(std::u16string_view name, VisitedUnits& seen) const {
  // Module lookups take a narrow name of at most 255 bytes.
  std::string narrow = os::Utf16ToUtf8Lossy(name);
  if (narrow.size() > 255) narrow.resize(255);
  for (const LibraryItem* l = m_Libraries; l; l = l->next) {
    if (void* entry = l->library->FindProc(narrow.c_str())) return entry;
  }
  for (const IncludeItem* item = m_IncludeItems; item; item = item->next) {
    if (!item->unit || !seen.Enter(item->unit)) continue;
    if (void* entry = item->unit->FindProcAddressIn(name, seen)) return entry;
  }
  return nullptr;
}

void* CCompilerInfo::FindRegFunc(std::u16string_view name) const { return m_Compiler->FindRegFunc(name); }

CRegisterRecord* CCompilerInfo::FindRegRecord(std::u16string_view name) const {
  return m_Compiler->FindRegRecord(name);
}

CRegisterRelationFunc* CCompilerInfo::FindRelationFunc(std::u16string_view fullName) const {
  return m_Compiler->FindRelationFunc(fullName);
}

// Returns the offset before growing. Sizes are rounded up, so offsets stay multiples of 4: from an
// empty frame, 1 byte and then 8 bytes get offsets 0 and 4 and leave m_StackSize at 12. An 8-byte
// value can thus start at a multiple of 4 only.
int32_t CCompilerInfo::StackAlloc(int32_t bytes) {
  int32_t offset = static_cast<int32_t>(m_StackSize);
  m_StackSize += static_cast<uint32_t>(RoundUp4(bytes));
  return offset;
}

int32_t CCompilerInfo::GlobalAlloc(int32_t bytes) {
  int32_t offset = static_cast<int32_t>(m_GlobalSize);
  m_GlobalSize += static_cast<uint32_t>(RoundUp4(bytes));
  return offset;
}

// Besides reserving the bytes, notes each object slot inside the value in the local list; the
// overload taking a byte count records nothing.
int32_t CCompilerInfo::StackAlloc(const CNonterminalInfo_DataType* type) {
  int32_t offset = StackAlloc(type->Size());
  AddVORNObjVar(m_LocalObjVars, offset, type);
  return offset;
}

int32_t CCompilerInfo::GlobalAlloc(const CNonterminalInfo_DataType* type) {
  int32_t offset = GlobalAlloc(type->Size());
  AddVORNObjVar(m_GlobalObjVars, offset, type);
  return offset;
}

// A property table takes no global storage and gets kMissingSlot, which callers must tell apart
// from a real offset. Without a schema, or for a null table, a slot is still reserved.
int32_t CCompilerInfo::AllocTableOffset(CDBTable* table) {
  CCompilerSchema* schema = CompilerSchema();
  if (schema && table && schema->IsPropertyTable(table)) return kMissingSlot;
  return GlobalAlloc(8);
}

// Resets the frame so the next function's offsets start at 0 again. The local and parameter lists
// are gone afterwards, so they must be read before this call; global storage is kept.
void CCompilerInfo::EndFunc() {
  FreeChain(m_LocalObjVars);
  FreeChain(m_ParamObjVars);
  m_StackSize = 0;
}

// Flattens a value into the offsets of the objects it contains. References and pointers are
// skipped, as they only refer to an object stored elsewhere.
void CCompilerInfo::AddVORNObjVar(VORNObjVar*& list, int32_t offset, const CNonterminalInfo_DataType* type) {
  if (!type || type->IsReference() || type->HasPointerLevel() || !type->Base()) return;
  const CNonterminalInfo_TypeDefine* base = type->Base();
  int64_t elements = type->DimensionCount() > 0 ? ElementCount(type) : 1;
  int32_t elementSize = type->ElementSize();
  if (base->m_Kind == DATATYPE_STRUCT) {
    for (int64_t i = 0; i < elements; ++i) {
      for (const CNonterminalInfo_VarDefine* m : base->m_Members) {
        // For two 16-byte structs at offset 32 with an object member at 8, this records 32 + 0 + 8
        // = 40 and 32 + 16 + 8 = 56. Members that are structs or arrays themselves are resolved by
        // the recursion.
        AddVORNObjVar(list, offset + static_cast<int32_t>(i) * elementSize + m->m_Offset, m->m_Type);
      }
    }
    return;
  }
  if (!IsObjectDataType(base->m_Kind)) return;
  for (int64_t i = 0; i < elements; ++i) {
    list = new VORNObjVar{offset + static_cast<int32_t>(i) * elementSize, list};
  }
}

// Undoes AddVORNObjVar by count alone: it pops as many entries as the type would have added and
// never compares offsets. It is therefore only correct for the value recorded last, with the same
// type; several values must be removed in reverse order.
void CCompilerInfo::RemoveVORNObjVar(VORNObjVar*& list, const CNonterminalInfo_DataType* type) {
  if (!type || type->IsReference() || type->HasPointerLevel() || !type->Base()) return;
  const CNonterminalInfo_TypeDefine* base = type->Base();
  int64_t elements = type->DimensionCount() > 0 ? ElementCount(type) : 1;
  if (base->m_Kind == DATATYPE_STRUCT) {
    for (int64_t i = 0; i < elements; ++i) {
      for (const CNonterminalInfo_VarDefine* m : base->m_Members) RemoveVORNObjVar(list, m->m_Type);
    }
    return;
  }
  if (!IsObjectDataType(base->m_Kind)) return;
  for (int64_t i = 0; i < elements && list; ++i) {
    VORNObjVar* next = list->next;
    delete list;
    list = next;
  }
}

void CCompilerInfo::AddParamVORNObjVar(int32_t offset, const CNonterminalInfo_DataType* type) {
  AddVORNObjVar(m_ParamObjVars, offset, type);
}

// Drops only the object entries; the bytes stay reserved and m_GlobalSize doesn't shrink.
void CCompilerInfo::RemoveGlobalVORNObjVar(const CNonterminalInfo_DataType* type) {
  RemoveVORNObjVar(m_GlobalObjVars, type);
}

void CCompilerInfo::RemoveLocalVORNObjVar(const CNonterminalInfo_DataType* type) {
  RemoveVORNObjVar(m_LocalObjVars, type);
}

// Takes ownership and deletes the old value. Setting the value already held must do nothing, or it
// would be deleted and then kept.
void CCompilerInfo::SetNonterminalInfo(CNonterminalInfo* info) {
  if (info == m_NonterminalInfo) return;
  delete m_NonterminalInfo;
  m_NonterminalInfo = info;
}

// With take, ownership passes to the caller and the unit forgets the value; without it, the
// pointer is good only until the next SetNonterminalInfo or the unit's end.
CNonterminalInfo* CCompilerInfo::GetNonterminalInfo(bool take) {
  CNonterminalInfo* info = m_NonterminalInfo;
  if (take) m_NonterminalInfo = nullptr;
  return info;
}

void CCompilerInfo::LinkInclude(CCompilerInfo* unit) { m_IncludeItems = new IncludeItem{unit, m_IncludeItems}; }

namespace {

bool IsErrorUnit(CCompilerInfo* unit) {
  // Only borrows the value. A unit without one gives a null cast and doesn't count as an error.
  return dynamic_cast<CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false)) != nullptr;
}

// Compiles an include in state 0; the include keeps the unit (or none).
CCompilerInfo* CompileInclude(CCompiler* compiler, CCompilerSchema* schema, CDatabase* database,
                              CCompilerInclude* include) {
  // State 2 marks the include as being compiled. Both callers start a compile only in state 0, so
  // a nested compile that meets this include again skips it instead of recursing.
  schema->SetIncludeState(include, 2);
  const char16_t* code = schema->MapIncludeCode(include);
  CCompilerInfo* unit = nullptr;
  try {
    unit = compiler->Compile(code, database, nullptr, nullptr, START_INCLUDE);
  } catch (...) {
    // The code must be unmapped and state 2 left even when the compile throws, or the include
    // would look as if it were still compiling.
    schema->UnmapIncludeCode(include);
    schema->SetIncludeState(include, 1);
    throw;
  }
  schema->UnmapIncludeCode(include);
  if (IsErrorUnit(unit)) {
    // A failed unit isn't stored, yet the state still becomes 1. No unit together with state 1
    // means tried and failed, so these callers won't compile it again.
    delete unit;
    unit = nullptr;
  } else {
    schema->SetIncludeUnit(include, unit);
  }
  schema->SetIncludeState(include, 1);
  return unit;
}

}  // namespace

void CCompilerInfo::LinkDatabaseIncludes() {
  CCompilerSchema* schema = CompilerSchema();
  if (!m_Database || !schema) return;
  // Links each include that has a unit or compiles now; one that fails is passed over silently. As
  // LinkInclude adds at the head, later includes of the database are searched first.
  for (CCompilerInclude* inc = schema->FirstInclude(m_Database); inc; inc = schema->NextInclude(inc)) {
    if (CCompilerInfo* unit = schema->IncludeUnit(inc)) {
      LinkInclude(unit);
      continue;
    }
    if (schema->IncludeState(inc) != 0) continue;
    if (CCompilerInfo* unit = CompileInclude(m_Compiler, schema, m_Database, inc)) LinkInclude(unit);
  }
}

// Links the first include of that name, compiling it if needed. False means no database or schema,
// an unknown name, a failed compile, or an include still being compiled, as in a circular include.
bool CCompilerInfo::AddInclude(std::u16string_view name) {
  CCompilerSchema* schema = CompilerSchema();
  if (!m_Database || !schema) return false;
  for (CCompilerInclude* inc = schema->FirstInclude(m_Database); inc; inc = schema->NextInclude(inc)) {
    const char16_t* incName = schema->IncludeName(inc);
    // The null test has to come first, because a string view can't be built from a null pointer.
    if (!incName || name != std::u16string_view(incName)) continue;
    if (CCompilerInfo* unit = schema->IncludeUnit(inc)) {
      LinkInclude(unit);
      return true;
    }
    if (schema->IncludeState(inc) != 0) return false;
    CCompilerInfo* unit = CompileInclude(m_Compiler, schema, m_Database, inc);
    if (!unit) return false;
    LinkInclude(unit);
    return true;
  }
  return false;
}

// Equal types always merge; different ones only if both lie in DATATYPE_BOOL..DATATYPE_DOUBLE, so
// the enum's order decides which is wider. BOOL in a and DOUBLE in b come back as DOUBLE in a and
// BOOL in b. On false both are unchanged.
bool CCompilerInfo::MergeDataType(CompilerDataType& a, CompilerDataType& b) {
  if (a == b) return true;
  auto numeric = [](CompilerDataType t) { return t >= DATATYPE_BOOL && t <= DATATYPE_DOUBLE; };
  if (!numeric(a) || !numeric(b)) return false;
  // The larger type goes to a; the smaller is left in b.
  if (a < b) std::swap(a, b);
  return true;
}

}  // namespace qor
