// The database schema's answers for views, models and macro calls: the
// nodes of the binding that the compiler builds through its schema, and the
// compiled units of the tables' macros.
#include <memory>
#include <set>
#include <string>

#include "compiler/compiler.h"
#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "field/field.h"
#include "platform/exevo/fusednodes.h"
#include "scriptdb/dbschema.h"
#include "scriptdb/macronodes.h"
#include "scriptdb/paramnodes.h"
#include "scriptdb/relfilter.h"
#include "scriptdb/viewnodes.h"
#include "table/macro.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {
namespace {

// Looks through a fused node to its source before the cast, so a define that was fused is still
// found. Null means the node is no filter define.
CDBRelFilterDefineExeNode* AsDefine(CExeNode* node) {
  return dynamic_cast<CDBRelFilterDefineExeNode*>(exevo::FusedSource(node));
}

// A new[] copy for a node to take over. A count of 0 still allocates one place.
CDBField** CopyPath(CDBField* const* path, int count) {
  auto* copy = new CDBField*[static_cast<size_t>(count > 0 ? count : 1)];
  for (int i = 0; i < count; ++i) copy[i] = path[i];
  return copy;
}

// The macros being compiled on this thread's compile (one at a time).
std::set<CDBMacro*>& MacrosBeingCompiled() {
  static std::set<CDBMacro*> macros;
  return macros;
}

}  // namespace

// The same offset is passed twice, so a new define begins with equal fill and slot offsets;
// SetRelFilterSlots can part them later.
CExeNode* CDatabaseCompilerSchema::NewRelFilterDefine(CDBTable* table, int32_t slotOffset, int32_t thisRecordOffset,
                                                      int32_t candidateRecordOffset, int32_t conditionSize,
                                                      CExeNode* condition) {
  auto* define = new CDBRelFilterDefineExeNode(table, slotOffset, slotOffset, thisRecordOffset,
                                               candidateRecordOffset, condition);
  // At least 16: a size of 0 or 12 becomes 16, while 40 stays 40.
  define->m_ConditionSize = conditionSize > 16 ? conditionSize : 16;
  return define;
}

bool CDatabaseCompilerSchema::RelFilterDefineSlots(CExeNode* node, int32_t& fillOffset, int32_t& slotOffset) {
  CDBRelFilterDefineExeNode* define = AsDefine(node);
  if (!define) return false;
  fillOffset = define->m_FillOffset;
  slotOffset = define->m_SlotOffset;
  return true;
}

void CDatabaseCompilerSchema::SetRelFilterSlots(CExeNode* node, int32_t fillOffset, int32_t slotOffset) {
  if (CDBRelFilterDefineExeNode* define = AsDefine(node)) {
    define->m_FillOffset = fillOffset;
    define->m_SlotOffset = slotOffset;
  }
}

CExeNode* CDatabaseCompilerSchema::NewRelFilterCount(CExeNode* define) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  return d ? new CDBRelFilterFromCountExeNode_Int(d) : nullptr;
}

// The last field of the path decides the node class: three fields ending in a FIELDTYPE_INT64
// field give CDBRelFilterExeNode_Int64, whatever the first two are. A type without a READ line
// gives null. On a null return index has not been taken or deleted, so it is still the caller's.
CExeNode* CDatabaseCompilerSchema::NewRelFilterRead(CExeNode* define, CDBField* const* path, int count,
                                                    CExeNode* index) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  // The count test must come before path[count - 1], which would otherwise read in front of the
  // array for an empty path.
  if (!d || count < 1 || !path[count - 1]) return nullptr;
  switch (path[count - 1]->GetFieldStru()->type) {
#define READ(Type, Name) \
  case Type: return new CDBRelFilterExeNode_##Name(d, CopyPath(path, count), count, index);
    READ(FIELDTYPE_INT, Int)
    READ(FIELDTYPE_DOUBLE, Double)
    READ(FIELDTYPE_MEMO, String)
    READ(FIELDTYPE_CURVE2D, Curve2d)
    READ(FIELDTYPE_CURVE3D, Curve3d)
    READ(FIELDTYPE_SURFACE, Surface)
    READ(FIELDTYPE_POLYGON, Polygon)
    READ(FIELDTYPE_BODY, Body)
    READ(FIELDTYPE_BOX, Box)
    READ(FIELDTYPE_VECTOR2D, Vector2d)
    READ(FIELDTYPE_VECTOR3D, Vector3d)
    READ(FIELDTYPE_STREAM, Stream)
    READ(FIELDTYPE_INT64, Int64)
    READ(FIELDTYPE_BOOL, Bool)
#undef READ
    default: return nullptr;
  }
}

CExeNode* CDatabaseCompilerSchema::NewRelFilterTableRead(CExeNode* define, CExeNode* index) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  return d ? new CDBRelFilterRecordGetTableExeNode(d, index) : nullptr;
}

CExeNode* CDatabaseCompilerSchema::NewRelFilterFieldView(CExeNode* define, CDBField* const* path, int count) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  if (!d || count < 1) return nullptr;
  return new CDBRelFilterExeNode_FieldView(d, CopyPath(path, count), count);
}

CExeNode* CDatabaseCompilerSchema::NewFilterRecordParam(CExeNode* next, CExeNode* define, CDBField* const* path,
                                                        int count, CExeNode* index) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  if (!d || count < 1) return nullptr;
  return new CFieldRecordParamExeNode_Filter(next, d, CopyPath(path, count), count, index);
}

namespace {

// The columns of a view node, one per entry of the list; the caller passes
// them to a node constructor, which takes them over.
struct ViewColumns {
  explicit ViewColumns(const CNonterminalInfo_ViewFieldList& columns) : count(columns.EntryCount()) {
    const std::vector<std::vector<CDBField*>> split = columns.SplitFields();
    const size_t places = static_cast<size_t>(count > 0 ? count : 1);
    // The trailing () zeroes the places. Free relies on it: when a copy fails at column 2 of 5,
    // the later places are null and deleting them does nothing.
    paths.reset(new CDBField**[places]());
    names.reset(new WChar*[places]());
    lengths.reset(new int32_t[places]());
    try {
      for (int32_t i = 0; i < count; ++i) {
        const auto& path = split[static_cast<size_t>(i)];
        lengths[i] = static_cast<int32_t>(path.size());
        paths[i] = CopyPath(path.data(), lengths[i]);
        // An unnamed entry keeps its null, which FieldViewName hands on as null, so it stays
        // distinct from an entry with an empty name.
        if (columns.EntryHasName()[static_cast<size_t>(i)])
          names[i] = DuplicateViewName(columns.EntryNames()[static_cast<size_t>(i)].c_str());
      }
    } catch (...) {
      // A constructor that throws does not get its destructor run, so the copies made so far are
      // deleted here. The three outer arrays are finished members and free themselves.
      Free();
      throw;
    }
  }
  // After Release paths is null, which marks the copies as the node's and keeps them from being
  // deleted twice.
  ~ViewColumns() {
    if (paths) Free();
  }
  void Free() {
    for (int32_t i = 0; i < count; ++i) {
      delete[] paths[i];
      delete[] names[i];
    }
  }
  // The node holds the arrays now.
  void Release() {
    paths.release();
    names.release();
    lengths.release();
  }
  int32_t count;
  std::unique_ptr<CDBField**[]> paths;
  std::unique_ptr<WChar*[]> names;
  std::unique_ptr<int32_t[]> lengths;
};

}  // namespace

CExeNode* CDatabaseCompilerSchema::NewView(CExeNode* define, int32_t recordOffset,
                                           const CNonterminalInfo_ViewFieldList& columns) {
  // A null define asks for a this-record view made with recordOffset. A node that is given but is
  // no define is refused, and must not fall through to that form. With a define, recordOffset is
  // not used.
  CDBRelFilterDefineExeNode* d = define ? AsDefine(define) : nullptr;
  if (define && !d) return nullptr;
  ViewColumns c(columns);
  // c gives up its arrays after the node exists; if the node cannot be allocated, c still owns and
  // frees them. The cast is there because the two view classes have no common pointer type for the
  // conditional.
  CExeNode* node =
      d ? static_cast<CExeNode*>(new CDBRelFilterExeNode_View(d, c.paths.get(), c.names.get(), c.lengths.get(), c.count))
        : new CThisRecordExeNode_View(recordOffset, c.paths.get(), c.names.get(), c.lengths.get(), c.count);
  c.Release();
  return node;
}

CExeNode* CDatabaseCompilerSchema::NewRegisteredRecordView(RegRecordCreateFunc create, RegReleaseFunc release,
                                                           int32_t recordOffset,
                                                           const CNonterminalInfo_ViewFieldList& columns) {
  ViewColumns c(columns);
  CExeNode* node = new CThisRecordExeNode_Register(create, release, recordOffset, c.paths.get(), c.names.get(),
                                                   c.lengths.get(), c.count);
  c.Release();
  return node;
}

// recordNodes[i] and recordPaths[i] belong together, hence the equal sizes. The refusals come
// before the first allocation and before any node is taken over, so after null the record nodes
// are still the caller's.
CExeNode* CDatabaseCompilerSchema::NewRegisteredView(RegViewCreateFunc create, RegReleaseFunc release,
                                                     const char16_t* name, CExeNode* define,
                                                     const CNonterminalInfo_ViewFieldList& columns,
                                                     const std::vector<CExeNode*>& recordNodes,
                                                     const std::vector<std::vector<CDBField*>>& recordPaths) {
  CDBRelFilterDefineExeNode* d = AsDefine(define);
  if (!d || recordNodes.size() != recordPaths.size()) return nullptr;
  for (CExeNode* node : recordNodes) {
    // This check is what permits the plain static_cast further down.
    if (!dynamic_cast<CThisRecordExeNode_Register*>(node)) return nullptr;
  }
  const size_t n = recordNodes.size();
  const size_t places = n > 0 ? n : 1;
  ViewColumns c(columns);
  std::unique_ptr<CDBField**[]> paths(new CDBField**[places]());
  std::unique_ptr<int32_t[]> lengths(new int32_t[places]());
  std::unique_ptr<CThisRecordExeNode_Register*[]> nodes(new CThisRecordExeNode_Register*[places]());
  try {
    for (size_t i = 0; i < n; ++i) {
      // An iterator without a path (its records are the view's own) keeps a null path.
      lengths[i] = static_cast<int32_t>(recordPaths[i].size());
      if (lengths[i] > 0) paths[i] = CopyPath(recordPaths[i].data(), lengths[i]);
    }
  } catch (...) {
    // The unique_ptr frees the outer array but knows nothing of the path copies in it; places not
    // reached are null. The columns are freed by c.
    for (size_t i = 0; i < n; ++i) delete[] paths[i];
    throw;
  }
  for (size_t i = 0; i < n; ++i) nodes[i] = static_cast<CThisRecordExeNode_Register*>(recordNodes[i]);
  // With no record nodes a null array is passed and the spare place stays with nodes to be freed,
  // while paths and lengths are handed over even then.
  auto* node = new CDBRelFilterExeNode_RegisterDBView(create, release, name, d, c.paths.get(), c.names.get(),
                                                      c.lengths.get(), c.count, static_cast<int32_t>(n),
                                                      n ? nodes.release() : nullptr, paths.release(),
                                                      lengths.release());
  c.Release();
  return node;
}

// The three view kinds share one test, so a plain view node passes for DATATYPE_REGVIEW too.
// CDBViewExeNode sits beside CExeNode as a base of the view nodes, so the cast goes across and has
// to be dynamic.
bool CDatabaseCompilerSchema::IsObjectArgument(int dataType, CExeNode* value) {
  CExeNode* node = exevo::FusedSource(value);
  switch (dataType) {
    case DATATYPE_FIELDVIEW: return dynamic_cast<CDBRelFilterExeNode_FieldView*>(node) != nullptr;
    case DATATYPE_VIEW:
    case DATATYPE_REGVIEW:
    case DATATYPE_REGRECORD: return dynamic_cast<CDBViewExeNode*>(node) != nullptr;
    case DATATYPE_MODEL: return dynamic_cast<CDBModelExeNode*>(node) != nullptr;
    default: return false;
  }
}

// The parameter node gets value itself, not the source found behind a fused node. IsObjectArgument
// has already turned away other types, so default stands for the three view kinds.
CExeNode* CDatabaseCompilerSchema::NewObjectParam(int dataType, CExeNode* value, CExeNode* next) {
  if (!IsObjectArgument(dataType, value)) return nullptr;
  switch (dataType) {
    case DATATYPE_FIELDVIEW: return new CFieldViewParamExeNode(value, next);
    case DATATYPE_MODEL: return new CModelParamExeNode(value, next);
    default: return new CViewParamExeNode(value, next);
  }
}

CExeNode* CDatabaseCompilerSchema::NewModel(int capacity) { return new CDBModelExeNode(capacity); }

// The view is taken over either way: added to the model, or deleted when model is no model node.
// The name is copied, so the caller's text may go afterwards.
void CDatabaseCompilerSchema::AddModelView(CExeNode* model, const char16_t* name, CExeNode* view) {
  auto* m = dynamic_cast<CDBModelExeNode*>(model);
  if (!m) {
    delete view;
    return;
  }
  m->AddView(DuplicateViewName(name), view);
}

CCompilerInfo* CDatabaseCompilerSchema::MacroUnit(CCompiler* compiler, CDBMacro* macro) {
  if (!compiler || !macro || !macro->Table()) return nullptr;
  // Stops endless recursion: if macro A calls B and B calls A, the inner request for A finds it in
  // the set and gets null.
  if (MacrosBeingCompiled().count(macro)) return nullptr;
  const WChar* code = macro->MapCode();
  if (!code) return nullptr;
  // The text is copied so that the mapping is given back before the compile starts and is not held
  // while it runs.
  const std::u16string text(code);
  macro->UnmapCode();
  MacrosBeingCompiled().insert(macro);
  // The destructor takes the macro out again however Compile ends; left in after an exception, it
  // would be refused on each later request.
  struct Done {
    CDBMacro* macro;
    ~Done() { MacrosBeingCompiled().erase(macro); }
  } done{macro};
  return compiler->Compile(text.c_str(), TableDatabase(macro->Table()), macro->Table(), nullptr, START_MACRO);
}

// The result type picks the class; for a type without a CALL line the answer is null and body is
// not deleted.
CExeNode* CDatabaseCompilerSchema::NewMacroCall(int dataType, int mappingCount, int32_t frameSize, CExeNode* body) {
  switch (dataType) {
#define CALL(Kind, Name) \
  case Kind: return new CExecuteMacroExeNode_##Name(mappingCount, frameSize, body);
    CALL(DATATYPE_VOID, Void)
    CALL(DATATYPE_BOOL, Bool)
    CALL(DATATYPE_INT, Int)
    CALL(DATATYPE_INT64, Int64)
    CALL(DATATYPE_DOUBLE, Double)
    CALL(DATATYPE_VECTOR2D, Vector2d)
    CALL(DATATYPE_VECTOR3D, Vector3d)
    CALL(DATATYPE_BOX, Box)
    CALL(DATATYPE_FILEADDRESS, FileAddress)
    CALL(DATATYPE_CURVE2D, Curve2d)
    CALL(DATATYPE_CURVE3D, Curve3d)
    CALL(DATATYPE_SURFACE, Surface)
    CALL(DATATYPE_POLYGON, Polygon)
    CALL(DATATYPE_BODY, Body)
    CALL(DATATYPE_STREAM, Stream)
    CALL(DATATYPE_STRING, String)
    CALL(DATATYPE_COORDINATES3D, Coord3d)
#undef CALL
    default: return nullptr;
  }
}

void CDatabaseCompilerSchema::SetMacroSlotMapping(CExeNode* call, int index, int32_t callerOffset,
                                                  int32_t calleeOffset) {
  if (auto* m = dynamic_cast<CExecuteMacroExeNode*>(call)) m->SetFilterDefineOffsetMapping(index, callerOffset, calleeOffset);
}

void CDatabaseCompilerSchema::SetMacroRecordMapping(CExeNode* call, int32_t callerOffset, int32_t calleeOffset) {
  if (auto* m = dynamic_cast<CExecuteMacroExeNode*>(call)) m->SetRecordOffsetMapping(callerOffset, calleeOffset);
}

// Fills the blank of a parameter node built before its field was known: one place, still null.
// Once filled the place is not null, so a second call returns false and leaves the first field.
bool CDatabaseCompilerSchema::BindRecordParam(CExeNode* node, CDBField* field) {
  auto* param = dynamic_cast<CThisFieldRecordParamExeNode*>(exevo::FusedSource(node));
  if (!param || param->m_FieldCount != 1 || param->m_Fields[0]) return false;
  param->m_Fields[0] = field;
  return true;
}

bool CDatabaseCompilerSchema::IsMacroCall(CExeNode* node) {
  return dynamic_cast<CExecuteMacroExeNode*>(exevo::FusedSource(node)) != nullptr;
}

}  // namespace qor
