// Views, models and macro calls in scripts.
//
// A view declaration compiles its condition as a query of its own and
// reserves a 24-byte filter slot; the expressions over the view (its count,
// indexed reads, field views, views and models handed to natives) become
// nodes of the binding, which the compiler asks its schema for. A macro call
// clones the macro's compiled program under a call node and maps the macro's
// filter slots and record slot into the caller's frame.
#include <memory>
#include <string>
#include <vector>

#include "compiler/actionkit.h"
#include "compiler/compiler.h"
#include "compiler/regview.h"
#include "compiler/schema.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/flownodes.h"
#include "platform/exevo/fusednodes.h"
#include "vorn/vorndef.h"

namespace qor::actions {
namespace {

// Turns reduced grammar productions about views, models and macros into expression nodes. Operands
// are peeked from the parser stack and taken only once a step can no longer fail, so ownership
// moves from stack to value or from sub-unit to node. View conditions, record field lists and
// iterator paths are compiled as sub-units, and what they yield is moved into the calling unit
// before they are destroyed. Filter defines collect on the unit until PlaceViewDefines puts them
// at the front of its program. Macro calls work on clones, and pass filter slots and record
// handles on to the next caller when the caller is itself a macro.
constexpr std::u16string_view kNoField = u"字段不存在";
constexpr std::u16string_view kBadIndex = u"非法的下标访问";
constexpr std::u16string_view kNotForeignKey = u"只有外键字段才支持该操作";
constexpr std::u16string_view kNoDerivation = u"只有存在继承关系时才能强转";
constexpr int32_t kFilterSlotBytes = 24;

// A unit whose compile failed or gave no value.
bool IsErrorUnit(CCompilerInfo* unit) {
  // A null unit and a unit without a value both count as failed, so a caller that gets false may
  // use the value without another null test.
  CNonterminalInfo* info = unit ? unit->GetNonterminalInfo(false) : nullptr;
  return !info || info->Kind() == InfoKind::Error;
}

const std::u16string* Name(CCompilerStack* stack, int k) {
  if (auto* s = PeekAs<CNonterminalInfo_String>(stack, k)) return &s->Text();
  return nullptr;
}

// The cast is unchecked, unlike PeekAs, so k has to be the stack position of a VIEWNAME token. The
// pointer can still be null, which the callers test.
CNonterminalInfo_ViewDefine* ViewAt(CCompilerStack* stack, int k) {
  return static_cast<CNonterminalInfo_ViewDefine*>(stack->Peek(k).GetPointer());
}

// The field of that name of the table; "VRDRecNo" names its row-number
// field when rowNumber is allowed.
CDBField* TableField(CCompilerSchema* schema, CDBTable* table, const std::u16string& name, bool rowNumber) {
  int index = schema->FindField(table, name.c_str());
  // The fallback runs only after the ordinary lookup misses, so a real field called VRDRecNo wins.
  // RecordNoFieldIndex may also answer with a negative index, which ends as null.
  if (index < 0 && rowNumber && name == u"VRDRecNo") index = schema->RecordNoFieldIndex(table);
  return index < 0 ? nullptr : schema->GetField(table, index);
}

// Walks up the parent chain from table. A table counts as derived from itself, so a cast to the
// key's own main table passes. A null table gives false.
bool DerivesFrom(CCompilerSchema* schema, CDBTable* table, CDBTable* ancestor) {
  // The depth limit ends the walk even if the parent links form a loop.
  for (int depth = 0; table && depth < 1024; ++depth, table = schema->ParentTable(table)) {
    if (table == ancestor) return true;
  }
  return false;
}

// A plain bool, int or int64 index.
bool IsIndex(CNonterminalInfo_Expr* value) {
  // The node test matters as well as the type: callers move this node into a path or a read, so a
  // value without one can't serve as an index.
  return value && IsPlain(value->DataType()) && IsIntegerKind(KindOf(value->DataType())) &&
         value->GetExeNode(false);
}

// The script type of a field read from a listed record; null for a type
// without a read.
const CNonterminalInfo_TypeDefine* ListedFieldType(CCompilerInfo* unit, int fieldType) {
  switch (fieldType) {
    case FIELDTYPE_FILEADDRESS:
    case FIELDTYPE_VIEWDATA:
    case FIELDTYPE_PROCEDURE:
    case FIELDTYPE_DISPLAY:
    case FIELDTYPE_COORD3D: return nullptr;
    default: return FieldValueType(unit, fieldType);
  }
}

// Follows the last field of a view path (a foreign key) to name, looked up
// on lookupTable (the key's main table or a table derived from it).
CNonterminalInfo* ExtendViewPath(CCompilerSchema* schema, CNonterminalInfo_ViewFieldVisitor* path,
                                 CDBTable* cast, const std::u16string& name, int32_t keyAt, int32_t castAt,
                                 int32_t nameAt) {
  // The key to follow is the last field of the path so far. An empty path and a last field that
  // isn't a foreign key both end in the same error, placed at keyAt.
  CDBTable* target = path->Path().empty() ? nullptr : schema->ForeignKeyTable(path->Path().back());
  if (!target) return Fail(keyAt, kNotForeignKey);
  if (cast) {
    // The cast may only narrow the key's main table to one derived from it. With a key to T and a
    // cast to D derived from T, name is looked up on D, so fields that only D has can be reached.
    if (!DerivesFrom(schema, cast, target)) return Fail(castAt, kNoDerivation);
    target = cast;
  }
  CDBField* field = TableField(schema, target, name, true);
  if (!field) return Fail(nameAt, kNoField);
  // The path grows in place and only after each check has passed, so a failed step leaves it as it
  // was. Null means success here, and the caller then takes the path off the stack itself.
  path->AddField(field);
  return nullptr;
}

void AppendPath(CNonterminalInfo_ViewFieldList* list, CNonterminalInfo_FieldVisitor* path) {
  for (CDBField* field : path->Path()) list->AddField(field);
}

}  // namespace

// Returns null on success too: the view is handed over through AddViewDefine and has no value of
// its own. Stack positions are 6 for the name, 4 for the table index and 2 for the condition text.
CNonterminalInfo* ReduceViewDefine(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema || !unit->Database()) return nullptr;
  CDBTable* table = schema->GetTable(unit->Database(), static_cast<int>(stack->Peek(4).GetInt()));
  if (!table) return nullptr;
  const std::u16string name(stack->Peek(6).DescriptionView());
  const std::u16string text(stack->Peek(2).DescriptionView());
  const int32_t literalAt = Pos(stack, 2);
  // The condition is compiled with the script's table as its main table, in a unit with a frame of
  // its own. Its slots are therefore offsets in that frame, not in the script's.
  std::unique_ptr<CCompilerInfo> condition(
      unit->Compiler()->Compile(text.c_str(), unit->Database(), unit->Table(), nullptr, START_QUERY));
  // The error is taken out of the sub-unit, since the sub-unit is destroyed on return.
  if (IsErrorUnit(condition.get())) return condition->GetNonterminalInfo(true);
  auto* expr = dynamic_cast<CNonterminalInfo_Expr*>(condition->GetNonterminalInfo(false));
  if (!expr || !expr->GetExeNode(false)) return nullptr;
  // Stays kMissingSlot when the condition never reads a record of the viewed table, which is
  // allowed.
  int32_t candidate = kMissingSlot;
  // Looks for the slot where the condition expects the record under test. A define of another
  // table passes only while it has no slot. Once it has one, the condition would read a record
  // that the filter doesn't supply, so the declaration is refused.
  for (CTableDefine* d = condition->FirstTableDefine(); d; d = d->next) {
    if (d->table == table) {
      candidate = d->offset;
    } else if (d->offset != kMissingSlot) {
      return Fail(literalAt, u"过滤器表达式不能使用其他表中的数据");
    }
  }
  const int32_t self = condition->MainTableOffset();
  // Reserved in the script's frame only after the condition is accepted, so a rejected condition
  // uses no frame space.
  const int32_t slot = unit->GlobalAlloc(kFilterSlotBytes);
  // Gets both frames' data: slot lies in the script's frame, while self, candidate and the size
  // describe the condition's frame.
  CExeNode* node = schema->NewRelFilterDefine(table, slot, self, candidate,
                                              static_cast<int32_t>(condition->GlobalSize()), expr->GetExeNode(false));
  if (!node) return nullptr;
  expr->GetExeNode(true);  // the define node holds the condition now
  auto* define = new CNonterminalInfo_ViewDefine(name);
  define->m_Table = table;
  define->SetExeNode(node);
  unit->AddViewDefine(define);
  return nullptr;
}

CNonterminalInfo* ReduceViewFields(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema) return nullptr;
  switch (production) {
    case 0:    // VIEWNAME "." ID
    case 1: {  // VIEWNAME "[" Expr "]" "." ID
      // Counted from the top of the stack: for v.ID the view is third, and for v[Expr].ID the
      // index and its brackets push it down to sixth.
      const int viewAt = production == 0 ? 3 : 6;
      CNonterminalInfo_ViewDefine* view = ViewAt(stack, viewAt);
      const std::u16string* name = Name(stack, 1);
      if (!view || !name || !view->m_Table) return nullptr;
      CNonterminalInfo_Expr* index = nullptr;
      if (production == 1) {
        index = PeekAs<CNonterminalInfo_Expr>(stack, 4);
        if (!IsIndex(index)) return Fail(Pos(stack, 4), kBadIndex);
      }
      // The row-number name is accepted only without an index. After v[i]. it is looked up as an
      // ordinary field name and normally ends in the missing-field error.
      CDBField* field = TableField(schema, view->m_Table, *name, production == 0);
      if (!field) return Fail(Pos(stack, 1), kNoField);
      auto* path = new CNonterminalInfo_ViewFieldVisitor();
      path->m_View = view;
      path->AddField(field);
      // The index node rides on the path. Later reductions tell a read of one listed record from a
      // view of a whole column by whether the path has a node.
      if (index) path->SetExeNode(index->GetExeNode(true));
      return path;
    }
    case 2: {  // ViewFields "~" "." ID
      auto* path = PeekAs<CNonterminalInfo_ViewFieldVisitor>(stack, 4);
      const std::u16string* name = Name(stack, 1);
      if (!path || !name) return nullptr;
      if (CNonterminalInfo* error = ExtendViewPath(schema, path, nullptr, *name, Pos(stack, 3), 0, Pos(stack, 1)))
        return error;
      // The same path object goes back on the stack one field longer, so keys can be chained: a
      // path [a] followed by ~.b becomes [a, b].
      return stack->Peek(4).GetInfo(true);
    }
    case 3: {  // TABLE "(" ViewFields "~" ")" "." ID
      auto* path = PeekAs<CNonterminalInfo_ViewFieldVisitor>(stack, 5);
      const std::u16string* name = Name(stack, 1);
      // The cast table's index is resolved in the database of the view's own table. A path without
      // a view or table leaves cast null and ends the reduction without a value.
      CDBTable* cast = path && path->m_View && path->m_View->m_Table
                           ? schema->GetTable(schema->TableDatabase(path->m_View->m_Table),
                                              static_cast<int>(stack->Peek(7).GetInt()))
                           : nullptr;
      if (!path || !name || !cast) return nullptr;
      if (CNonterminalInfo* error =
              ExtendViewPath(schema, path, cast, *name, Pos(stack, 3), Pos(stack, 7), Pos(stack, 1)))
        return error;
      return stack->Peek(5).GetInfo(true);
    }
    default: return nullptr;
  }
}

CNonterminalInfo* ReduceViewFuncFactor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema) return nullptr;
  switch (production) {
    case 0: {  // VIEWNAME "." ID "(" ")"
      CNonterminalInfo_ViewDefine* view = ViewAt(stack, 5);
      const std::u16string* name = Name(stack, 3);
      if (!view || !name) return nullptr;
      if (*name != u"Count") return Fail(Pos(stack, 3), u"view不支持该函数");
      // The count refers to the define node without owning it. The define stays with the view, so
      // one view can serve many expressions.
      CExeNode* node = schema->NewRelFilterCount(view->GetExeNode(false));
      return node ? NewValue(unit->IntTypeDefine(), node) : nullptr;
    }
    case 1: {  // ViewFields
      auto* path = PeekAs<CNonterminalInfo_ViewFieldVisitor>(stack, 1);
      if (!path || !path->m_View || path->Path().empty()) return nullptr;
      CExeNode* define = const_cast<CNonterminalInfo_ViewDefine*>(path->m_View)->GetExeNode(false);
      const auto& fields = path->Path();
      const int count = static_cast<int>(fields.size());
      // An index on the path means one field of one listed record, typed by the last field of the
      // path. Without an index the result is a field view over the listed records.
      if (CExeNode* index = path->GetExeNode(false)) {
        const CNonterminalInfo_TypeDefine* type = ListedFieldType(unit, schema->FieldType(fields.back()));
        // A field type without a read skips the node altogether, so an unreadable type and a node
        // the schema refuses end in the same message. The path still owns the index at that point.
        CExeNode* node = type ? schema->NewRelFilterRead(define, fields.data(), count, index) : nullptr;
        if (!node) return Fail(Pos(stack, 1), u"暂不支持该字段类型");
        path->GetExeNode(true);  // the read holds the index now
        return NewValue(type, node);
      }
      CExeNode* node = schema->NewRelFilterFieldView(define, fields.data(), count);
      return node ? NewValue(unit->FieldViewTypeDefine(), node) : nullptr;
    }
    case 2:
    case 3: {  // "Field_" calls on a listed record
      // Production 3 has an argument list between the parentheses, which moves the path from
      // position 5 to 6. The function name is two below the path's number in both.
      const int pathAt = production == 2 ? 5 : 6;
      auto* path = PeekAs<CNonterminalInfo_ViewFieldVisitor>(stack, pathAt);
      const std::u16string* name = Name(stack, pathAt - 2);
      if (!path || !name || !path->m_View) return nullptr;
      CExeNode* index = path->GetExeNode(false);
      // The hidden parameters describe a field of one listed record, so a path without an index
      // has nothing to pass and the call is refused.
      if (!index) return Fail(Pos(stack, pathAt), u"不支持函数访问");
      auto* args = production == 3 ? PeekAs<CNonterminalInfo_ExprList>(stack, 2) : nullptr;
      if (production == 3 && !args) return nullptr;
      CExeNode* define = const_cast<CNonterminalInfo_ViewDefine*>(path->m_View)->GetExeNode(false);
      const auto& fields = path->Path();
      // Each parameter node gets an index of its own; the path keeps its.
      auto hidden = [&](CExeNode* chain) {
        CExeNodeCloneInfo walk;
        std::unique_ptr<CExeNode> copy(index->Clone(walk));
        CExeNode* param = schema->NewFilterRecordParam(chain, define, fields.data(), static_cast<int>(fields.size()),
                                                       copy.get());
        // The copy is released only when the parameter node was made and took it. Otherwise the
        // unique_ptr frees it.
        if (param) copy.release();
        return param;
      };
      // A nonzero state is reported as an illegal call at the function name, while a zero state
      // without a call node ends without a value or a message.
      PrefixedCall built = BuildPrefixedCall(*name, 2, args, unit, hidden);
      if (built.state != 0) return Fail(Pos(stack, pathAt - 2), u"非法的函数调用");
      if (!built.call) return nullptr;
      auto* result = new CNonterminalInfo_Expr(CopyType(built.returnType));
      result->SetExeNode(built.call);
      result->m_ReadOnly = true;
      return result;
    }
    case 4: {  // VIEWNAME "[" Expr "]" "." "GetTable" "(" ")"
      CNonterminalInfo_ViewDefine* view = ViewAt(stack, 8);
      auto* index = PeekAs<CNonterminalInfo_Expr>(stack, 6);
      if (!view) return nullptr;
      if (!IsIndex(index)) return Fail(Pos(stack, 6), kBadIndex);
      CExeNode* node = schema->NewRelFilterTableRead(view->GetExeNode(false), index->GetExeNode(false));
      if (!node) return nullptr;
      // Ownership of the index moves only after the read node exists. On a failure before this,
      // the index still belongs to the expression on the stack.
      index->GetExeNode(true);
      return NewValue(unit->VoidTypeDefine(), node, 1);
    }
    default: return nullptr;
  }
}

CNonterminalInfo* ReduceViewTitle(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  CNonterminalInfo_ViewDefine* view = ViewAt(stack, 1);
  if (!view) return nullptr;
  // Points name lookup at the view's table, so the column names that follow resolve there.
  // ReduceView undoes this with RecoverTable, so the two have to stay paired.
  if (view->m_Table) unit->SetTable(view->m_Table);
  return new CNonterminalInfo_ViewTitle(view);
}

// Productions 0 and 1 start a list, 2 and 3 extend one, and the odd ones carry a name. With a name
// the stack holds path 1, name 3 and list 5; without one the list is at 3.
CNonterminalInfo* ReduceViewFieldList(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  auto* path = PeekAs<CNonterminalInfo_FieldVisitor>(stack, 1);
  if (!path) return nullptr;
  if (!path->m_AllowMacro) return Fail(Pos(stack, 1), u"非法的视图字段");
  const bool named = production == 1 || production == 3;
  const std::u16string* name = named ? Name(stack, 3) : nullptr;
  if (named && !name) return nullptr;
  CNonterminalInfo_ViewFieldList* list = nullptr;
  if (production >= 2) {
    // The list is taken only after the path and name checks, so an error on a later column leaves
    // it with the stack.
    list = TakeAs<CNonterminalInfo_ViewFieldList>(stack, named ? 5 : 3);
    if (!list) return nullptr;
  } else {
    list = new CNonterminalInfo_ViewFieldList();
  }
  // The entry is opened before its fields are appended, since AppendPath passes the fields one by
  // one with no mark of the column they belong to. An unnamed entry gets empty text and named as
  // false.
  list->AddEntry(name ? std::u16string_view(*name) : std::u16string_view(), named);
  AppendPath(list, path);
  return list;
}

CNonterminalInfo* ReduceView(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  // Done before the operands are checked, so that even a failed view leaves the unit on its own
  // table.
  if (production == 0) unit->RecoverTable();  // the columns are read; names resolve on the own table again
  auto* list = PeekAs<CNonterminalInfo_ViewFieldList>(stack, 2);
  if (!schema || !list) return nullptr;
  CExeNode* node = nullptr;
  if (production == 0) {
    auto* title = PeekAs<CNonterminalInfo_ViewTitle>(stack, 4);
    if (!title || !title->m_View) return nullptr;
    node = schema->NewView(const_cast<CNonterminalInfo_ViewDefine*>(title->m_View)->GetExeNode(false), kMissingSlot, *list);
  } else {
    // Without a title there is no filter: the columns are read from the script's current record
    // through its main table slot.
    node = schema->NewView(nullptr, MainTableSlot(unit), *list);
  }
  return node ? NewValue(unit->ViewTypeDefine(), node) : nullptr;
}

// Adds one view to a model, creating the model for the first view. As in the field list, odd
// productions are named and those from 2 up extend the model already on the stack.
CNonterminalInfo* ReduceViewList(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo*) {
  CCompilerSchema* schema = CompilerSchema();
  auto* view = PeekAs<CNonterminalInfo_Expr>(stack, 2);
  if (!schema || !view || !view->GetExeNode(false)) return nullptr;
  const bool named = production == 1 || production == 3;
  const std::u16string* name = named ? Name(stack, 4) : nullptr;
  if (named && !name) return nullptr;
  CNonterminalInfo_ModelDefine* model = nullptr;
  if (production >= 2) {
    model = TakeAs<CNonterminalInfo_ModelDefine>(stack, named ? 5 : 3);
    if (!model) return nullptr;
  } else {
    CExeNode* node = schema->NewModel(16);
    if (!node) return nullptr;
    model = new CNonterminalInfo_ModelDefine(u"");
    model->SetExeNode(node);
  }
  // The view's node is moved out of its expression here, after the model is known to exist.
  // Unnamed views are passed with a null name.
  schema->AddModelView(model->GetExeNode(false), name ? name->c_str() : nullptr, view->GetExeNode(true));
  return model;
}

namespace {

// The message of a failed sub-unit, empty when it gave another value.
std::u16string UnitError(CCompilerInfo* unit) {
  auto* error = dynamic_cast<CNonterminalInfo_Error*>(unit ? unit->GetNonterminalInfo(false) : nullptr);
  return error ? error->Message() : std::u16string();
}

// Kept apart from UnitError because an error may have an empty message, which the text alone
// couldn't tell from no error.
bool IsUnitError(CCompilerInfo* unit) {
  return dynamic_cast<CNonterminalInfo_Error*>(unit ? unit->GetNonterminalInfo(false) : nullptr) != nullptr;
}

// The type define of a registered name, made on first use.
const CNonterminalInfo_TypeDefine* RegisteredType(CCompilerInfo* unit, std::u16string_view name,
                                                  CompilerDataType kind) {
  // The name alone decides. If it is already registered, the existing define is returned as it is
  // and kind is ignored.
  if (const CNonterminalInfo_TypeDefine* type = unit->FindTypeDefine(name)) return type;
  auto* added = new CNonterminalInfo_TypeDefine(name, kind, 8);
  unit->AddTypeDefine(added);
  return added;
}

// A text that holds only blanks has no token.
bool HasToken(const char16_t* text) {
  for (; text && *text; ++text) {
    if (*text != u' ' && *text != u'\t' && *text != u'\r' && *text != u'\n') return true;
  }
  return false;
}

// A registered record's view of the current record, its field list compiled
// against the unit's current table.
CNonterminalInfo* BuildRecordView(int32_t at, const CRegisterRecord* record, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema || !unit->Database() || !record || !record->Name()) return nullptr;
  std::unique_ptr<CCompilerInfo> fields(
      unit->Compiler()->Compile(record->Text().c_str(), unit->Database(), unit->Table(), nullptr, START_RECORD));
  auto* list = dynamic_cast<CNonterminalInfo_ViewFieldList*>(fields->GetNonterminalInfo(false));
  // Anything other than a field list fails here. The sub-unit's own message is appended, so the
  // script's author sees the cause inside the registered text.
  if (!list) return Fail(at, u"视图编译失败：" + UnitError(fields.get()));
  const CNonterminalInfo_TypeDefine* type = RegisteredType(unit, record->Name(), DATATYPE_REGRECORD);
  // The list is passed while its sub-unit still owns it. The slot is that of the unit's own
  // current record, even when the unit's table has been switched for an iterator.
  CExeNode* node = schema->NewRegisteredRecordView(record->Create(), record->Release(), MainTableSlot(unit), *list);
  return node ? NewValue(type, node) : nullptr;
}

// The record views of a registered view's iterators, each with the path
// its iterator follows from the view's records.
struct IteratorNodes {
  // Frees the nodes still listed when a later step fails. The list is emptied once the registered
  // view holds them, so nothing is deleted twice.
  ~IteratorNodes() {
    for (CExeNode* node : nodes) delete node;
  }
  std::vector<CExeNode*> nodes;
  std::vector<std::vector<CDBField*>> paths;
};

// Fills out.nodes and out.paths in step: entry i of each belongs to the view's iterator i. Null
// means success, including for a view without iterators. After an error, out keeps the nodes built
// so far and frees them.
CNonterminalInfo* BuildIterators(const CRegisterDBView& view, int32_t at, CCompilerInfo* unit, IteratorNodes& out) {
  CCompilerSchema* schema = CompilerSchema();
  CDBTable* table = nullptr;
  if (int index = schema->FindTable(unit->Database(), view.m_Table); index >= 0)
    table = schema->GetTable(unit->Database(), index);
  // The records' views read the current record of the script, whose slot
  // belongs to the script's own table.
  if (!view.m_Iterators.empty()) MainTableSlot(unit);
  // Puts the unit back on its own table on every way out, including the error returns between
  // SetTable and the end of the loop body.
  struct Recover {
    CCompilerInfo* unit;
    ~Recover() { unit->RecoverTable(); }
  } recover{unit};
  for (const RegViewIterator& it : view.m_Iterators) {
    const std::u16string name = it.iteratorName ? it.iteratorName : u"";
    std::vector<CDBField*> path;
    // A blank path means that the iterator runs on the view's own records, so path stays empty and
    // the record is compiled against the view's table.
    if (!HasToken(it.fieldPath)) {
      unit->SetTable(table);
    } else {
      std::unique_ptr<CCompilerInfo> sub(
          unit->Compiler()->Compile(it.fieldPath, unit->Database(), table, nullptr, START_FIELDPATH));
      auto* visitor = dynamic_cast<CNonterminalInfo_RecordVisitor*>(sub->GetNonterminalInfo(false));
      if (!visitor || !visitor->m_Visitor) {
        if (IsUnitError(sub.get()))
          return Fail(at, u"迭代器地址编译失败：" + name + u"：" + UnitError(sub.get()));
        return Fail(at, u"迭代器地址编译失败：" + name);
      }
      // Copied, because the sub-unit that owns the visitor is destroyed at the end of this block.
      path = visitor->m_Visitor->Path();
      // The record's fields have to resolve on the table the path leads to, which is the key's
      // target or its cast, not the view's table.
      unit->SetTable(visitor->m_Table);
    }
    // An unknown record name gives no built value and ends in the short message below, without a
    // cause.
    const CRegisterRecord* record = it.recordName ? unit->FindRegRecord(it.recordName) : nullptr;
    std::unique_ptr<CNonterminalInfo> built(record ? BuildRecordView(at, record, unit) : nullptr);
    auto* value = dynamic_cast<CNonterminalInfo_Expr*>(built.get());
    if (!value || !value->GetExeNode(false)) {
      auto* error = dynamic_cast<CNonterminalInfo_Error*>(built.get());
      if (error) return Fail(at, u"迭代器对象编译失败：" + name + u"：" + error->Message());
      return Fail(at, u"迭代器对象编译失败：" + name);
    }
    out.nodes.push_back(value->GetExeNode(true));
    // Pushed right after its node and before the next iterator starts, which keeps the two vectors
    // aligned.
    out.paths.push_back(std::move(path));
    unit->RecoverTable();
  }
  return nullptr;
}

}  // namespace

CNonterminalInfo* ReduceRegisterRecord(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  return BuildRecordView(Pos(stack, 1), static_cast<CRegisterRecord*>(stack->Peek(1).GetPointer()), unit);
}

// Builds the iterators first, then compiles the view's text, and then joins both in one node. The
// text's filter define is born in the sub-unit and has to be moved to this unit, or it would be
// destroyed with the sub-unit while the new node refers to it.
CNonterminalInfo* ReduceRegisterDBView(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  auto* view = static_cast<CRegisterDBView*>(stack->Peek(1).GetPointer());
  if (!schema || !unit->Database() || !view || !view->m_Name) return nullptr;
  const int32_t at = Pos(stack, 1);
  IteratorNodes iterators;
  if (CNonterminalInfo* error = BuildIterators(*view, at, unit, iterators)) return error;

  std::unique_ptr<CCompilerInfo> sub(
      unit->Compiler()->Compile(view->m_Text.c_str(), unit->Database(), unit->Table(), nullptr, START_VIEWDEFINE));
  auto* list = dynamic_cast<CNonterminalInfo_ViewFieldList*>(sub->GetNonterminalInfo(false));
  CNonterminalInfo_ViewDefine* subDefine = sub->FirstViewDefine();
  // The text has to yield both a field list and a filter define with a node. Either one missing is
  // reported with the sub-unit's message, which can be empty.
  if (!list || !subDefine || !subDefine->GetExeNode(false))
    return Fail(at, u"迭代器属性编译失败：" + UnitError(sub.get()));
  const CNonterminalInfo_TypeDefine* type = RegisteredType(unit, view->m_Name, DATATYPE_REGVIEW);

  // The view's filter is filled in this unit's frame.
  CExeNode* define = subDefine->GetExeNode(false);
  CExeNode* node = schema->NewRegisteredView(view->m_Create, view->m_Release, view->m_Name, define, *list,
                                             iterators.nodes, iterators.paths);
  if (!node) return nullptr;
  iterators.nodes.clear();  // the node holds them now
  const int32_t slot = unit->GlobalAlloc(kFilterSlotBytes);
  // The define's offsets came from the sub-unit's frame and mean nothing here. Both the slot it
  // fills and the slot it is read from become the one just reserved.
  schema->SetRelFilterSlots(define, slot, slot);
  auto* moved = new CNonterminalInfo_ViewDefine(subDefine->m_Name);
  moved->m_Table = subDefine->m_Table;
  moved->SetExeNode(subDefine->GetExeNode(true));
  // Once it is on the unit's list, the define is placed in the program by PlaceViewDefines, like a
  // view declared in the script.
  unit->AddViewDefine(moved);
  return NewValue(type, node);
}

// Puts the unit back on its own table before handing out the field list. The view define stays on
// the unit, where ReduceRegisterDBView finds it with FirstViewDefine.
CNonterminalInfo* ViewDefineProgram(CCompilerStack* stack, CCompilerInfo* unit) {
  unit->RecoverTable();
  return TakeAs<CNonterminalInfo_ViewFieldList>(stack, 3);
}

// Yields the table that a path ends on together with the path. Production 0 is a path ending in
// "~", and production 1 wraps it in a cast, with the table name at position 5.
CNonterminalInfo* FieldPathProgram(CCompilerStack* stack, int production, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  const int pathAt = production == 0 ? 2 : 3;
  auto* path = PeekAs<CNonterminalInfo_FieldVisitor>(stack, pathAt);
  if (!schema || !path || path->Path().empty()) return nullptr;
  const int32_t keyAt = Pos(stack, 1);  // the "~" or the ")"
  if (path->m_Macro) return Fail(keyAt, u"宏不支持该操作");
  CDBTable* target = schema->ForeignKeyTable(path->Path().back());
  if (!target) return Fail(keyAt, kNotForeignKey);
  if (production == 1) {
    CDBTable* cast = schema->GetTable(unit->Database(), static_cast<int>(stack->Peek(5).GetInt()));
    if (!cast || !DerivesFrom(schema, cast, target)) return Fail(Pos(stack, 5), kNoDerivation);
    target = cast;
  }
  // The path is taken only here. The checks above merely peek, so after a failure it stays with
  // the stack.
  return new CNonterminalInfo_RecordVisitor(target, TakeAs<CNonterminalInfo_FieldVisitor>(stack, pathAt));
}

CNonterminalInfo* ReduceModel(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  auto* model = TakeAs<CNonterminalInfo_ModelDefine>(stack, 2);
  if (!model) return nullptr;
  // The model was built without a name while its views were reduced. It gets its name here, before
  // the unit takes it over.
  model->m_Name = std::u16string(stack->Peek(4).DescriptionView());
  unit->AddModelDefine(model);
  return nullptr;
}

CNonterminalInfo* ModelValue(CCompilerStack* stack, CCompilerInfo* unit) {
  auto* model = static_cast<CNonterminalInfo_ModelDefine*>(stack->Peek(1).GetPointer());
  if (!model || !model->GetExeNode(false)) return nullptr;
  CExeNodeCloneInfo walk;
  // Each use gets its own copy of the model's node, so the declared model stays whole and can be
  // passed more than once.
  CNonterminalInfo_Expr* value = NewValue(unit->ModelTypeDefine(), model->GetExeNode(false)->Clone(walk));
  value->DataType()->SetReference(true);
  return value;
}

// Moves the unit's filter defines into the program ahead of the statements that use them. To be
// called once the declarations are complete, since defines added later aren't placed.
void PlaceViewDefines(CProgramExeNode* program, CCompilerInfo* unit) {
  int32_t placed = 0;
  // The list is newest first; each goes to the front, so declaration order results.
  for (CNonterminalInfo_ViewDefine* v = unit->FirstViewDefine(); v; v = v->m_Next) {
    if (CExeNode* node = v->GetExeNode(false)) {
      program->InsertChild(0, node);
      // Gives up the view's hold on the node now that the program has it. The view then has no
      // node, so a second call would skip it.
      v->GetExeNode(true);
      ++placed;
    }
  }
  // Inserting at the front shifts every child. With a start index of 2 and three views placed, the
  // same statement is now at 5. A negative start index is left alone.
  if (placed && program->GetStartIndex() >= 0) program->SetStartIndex(program->GetStartIndex() + placed);
}

// ---- macro calls ----------------------------------------------------------------

namespace {

// Visits every node of a tree (looking through fused nodes), root first.
template <class F>
void ForEachNode(CExeNode* node, F&& visit) {
  if (!node) return;
  node = exevo::FusedSource(node);
  visit(node);
  if (auto* one = dynamic_cast<COneChildExeNode*>(node)) ForEachNode(one->GetChild(), visit);
  if (auto* two = dynamic_cast<CTwoChildExeNode*>(node)) {
    ForEachNode(two->GetLeft(), visit);
    ForEachNode(two->GetRight(), visit);
  }
  if (auto* three = dynamic_cast<CThreeChildExeNode*>(node)) {
    for (int i = 0; i < 3; ++i) ForEachNode(three->GetChild(i), visit);
  }
  if (auto* many = dynamic_cast<CMultiChildExeNode*>(node)) {
    for (int32_t i = 0; i < many->GetChildCount(); ++i) ForEachNode(many->GetChild(i), visit);
  }
}

}  // namespace

// Puts prefix before each field path in the tree: with prefix [a, b], a node reading [c] reads [a,
// b, c]. Returns the number of macro call nodes, the root included. An empty prefix changes
// nothing but still counts.
int32_t RebaseMacroFieldPaths(CExeNode* node, const std::vector<CDBField*>& prefix) {
  CCompilerSchema* schema = CompilerSchema();
  if (!node || !schema) return 0;
  int32_t calls = 0;
  ForEachNode(node, [&](CExeNode* n) {
    if (schema->IsMacroCall(n)) ++calls;
    CDBField* const* path = nullptr;
    int count = 0;
    int32_t slot = 0;
    if (!prefix.empty() && schema->FieldPathOf(n, path, count, slot)) {
      // Built in a new vector, because path points at data of the node that SetFieldPath is about
      // to change.
      std::vector<CDBField*> rebased(prefix);
      rebased.insert(rebased.end(), path, path + count);
      schema->SetFieldPath(n, rebased.data(), static_cast<int>(rebased.size()));
    }
  });
  return calls;
}

// Wraps a copy of the callee's program in a call node and links the two frames. The callee is only
// read, so its unit may be destroyed afterwards. The caller changes: it gains frame space and, if
// it is a macro, entries in its own lists.
CNonterminalInfo* BuildMacroCall(CCompilerInfo* callee, CCompilerInfo* caller, int32_t position) {
  CCompilerSchema* schema = CompilerSchema();
  CNonterminalInfo* program = callee->GetNonterminalInfo(false);
  auto* programNode = dynamic_cast<CProgramExeNode*>(program ? program->GetExeNode(false) : nullptr);
  if (!schema || !programNode || !callee->m_MainReturnType) return Fail(position, u"宏编译错误");
  // The node is told up front how many mappings to expect: the callee's own views plus the slots
  // left over from macros it calls. The map calls below fill them from index 0.
  int32_t mappings = 0;
  for (const CNonterminalInfo_ViewDefine* v = callee->FirstViewDefine(); v; v = v->m_Next) ++mappings;
  for (const MacroFilterSlot* s = callee->m_MacroFilterSlots; s; s = s->next) ++mappings;

  // The walk has to outlive the clone step, since it later translates the callee's nodes into
  // their copies through Find.
  CExeNodeCloneInfo walk;
  std::unique_ptr<CExeNode> body(programNode->Clone(walk));
  CExeNode* call = schema->NewMacroCall(KindOf(callee->m_MainReturnType), mappings,
                                        static_cast<int32_t>(callee->GlobalSize()), body.get());
  if (!call) return Fail(position, u"宏返回值类型非法");
  // The call owns the body from here on. On the failure just above, the unique_ptr still frees it.
  body.release();
  auto* value = new CNonterminalInfo_Expr(CopyType(callee->m_MainReturnType));
  value->SetExeNode(call);
  value->m_ReadOnly = true;

  // The macro's record handles (those of the macros it calls too) name the
  // caller's field; in a macro they wait for the next call out. The finished
  // program holds copies of the bodies, so the handles are found in the clone.
  if (!callee->m_MacroRecordParams.empty()) {
    ForEachNode(call, [&](CExeNode* n) {
      if (schema->BindRecordParam(n, caller->Field()) && caller->IsMacro()) caller->m_MacroRecordParams.push_back(n);
    });
  }

  // Each filter slot the macro reads is filled in the caller's frame and
  // copied into the macro's when it runs.
  auto* clone = static_cast<CProgramExeNode*>(walk.Find(programNode));
  int32_t mapping = 0;
  // Gives one define a fresh 24-byte slot in the caller's frame. Its fill offset is redirected
  // there, while the offset it is read from stays. A negative calleeOffset means the copy goes to
  // that read offset.
  auto map = [&](CExeNode* define, int32_t calleeOffset) {
    int32_t fill = 0, slot = 0;
    if (!define || !schema->RelFilterDefineSlots(define, fill, slot)) return;
    const int32_t offset = caller->GlobalAlloc(kFilterSlotBytes);
    schema->SetRelFilterSlots(define, offset, slot);
    schema->SetMacroSlotMapping(call, mapping++, offset, calleeOffset < 0 ? slot : calleeOffset);
    // In a macro the caller's slot is itself only a stop on the way: the define is noted with its
    // new offset, so that the next call out can map it again.
    if (caller->IsMacro()) caller->m_MacroFilterSlots = new MacroFilterSlot{offset, define, caller->m_MacroFilterSlots};
  };
  // The callee's own views are direct children of its program, as PlaceViewDefines leaves them, so
  // there is no need to search deeper.
  for (int32_t i = 0; clone && i < clone->GetChildCount(); ++i) {
    int32_t fill = 0, slot = 0;
    if (schema->RelFilterDefineSlots(clone->GetChild(i), fill, slot)) map(clone->GetChild(i), -1);
  }
  // Slots from deeper calls. Say B called A and reserved offset 48 for A's filter. When a script
  // calls B and reserves 96, the define now fills 96 and this call copies 96 to 48, from where A's
  // call copies it on to A's own slot.
  for (const MacroFilterSlot* s = callee->m_MacroFilterSlots; s; s = s->next) map(walk.Find(s->define), s->offset);

  // Only a macro that uses its main record needs one. Its slot is then supplied from the caller's
  // main table slot.
  if (callee->MainTableDefine()) {
    schema->SetMacroRecordMapping(call, MainTableSlot(caller), callee->MainTableOffset());
  }
  return value;
}

CNonterminalInfo* ReduceMacroVisitorFactor(CCompilerStack* stack, int, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  auto* macro = static_cast<CDBMacro*>(stack->Peek(1).GetPointer());
  if (!schema || !macro) return nullptr;
  // The unit is owned here and freed on return. That works because BuildMacroCall keeps only
  // clones of its nodes.
  std::unique_ptr<CCompilerInfo> callee(schema->MacroUnit(unit->Compiler(), macro));
  if (!callee || IsErrorUnit(callee.get())) return Fail(Pos(stack, 1), u"宏编译错误");
  return BuildMacroCall(callee.get(), unit, Pos(stack, 1));
}

// Calls a macro on the record at the end of a foreign key path, by cloning it and prefixing its
// field reads with the path. What can't be expressed by a longer path is refused: calls from
// within a macro, macros that assign to a field, and macros with views.
CNonterminalInfo* BuildPathMacroCall(CNonterminalInfo_FieldVisitor* path, CCompilerInfo* unit, int32_t position) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema || !path || !path->m_Macro) return nullptr;
  std::unique_ptr<CCompilerInfo> owned(schema->MacroUnit(unit->Compiler(), path->m_Macro));
  CCompilerInfo* callee = owned.get();
  if (!callee || IsErrorUnit(callee)) return Fail(position, u"宏编译错误");
  if (unit->IsMacro()) return Fail(position, u"宏中不支持该宏调用方式");
  if (!callee->m_MacroRecordParams.empty()) return Fail(position, u"不能调用给字段赋值的宏");
  if (callee->FirstViewDefine() || callee->m_MacroFilterSlots) return Fail(position, u"不能调用带视图的宏");
  CNonterminalInfo* value = BuildMacroCall(callee, unit, position);
  if (value->Kind() == InfoKind::Error) return value;
  // The new call node itself counts as one, so a count of 2 means the body calls another macro. By
  // then the paths have been rewritten, but only in the clone, which is deleted with the value.
  if (RebaseMacroFieldPaths(value->GetExeNode(false), path->Path()) > 1) {
    delete value;
    return Fail(position, u"不能调用带宏的宏");
  }
  return value;
}

}  // namespace qor::actions
