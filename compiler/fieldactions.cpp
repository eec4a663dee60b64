// Field access: paths through the schema (a field of the current record, a
// field of a named table, "~" following a foreign key, a cast of the
// record a key refers to) and what a script does with one: read the field,
// take a member of the value, ask for the table of the referenced record.
// The nodes belong to the database binding; the schema makes them.
#include <memory>
#include <string>

#include "compiler/actionkit.h"
#include "compiler/schema.h"
#include "platform/exevo/pointernodes.h"
#include "vorn/vorndef.h"

namespace qor::actions {
namespace {

constexpr char16_t kNoField[] = u"字段不存在";
constexpr char16_t kIllegalCall[] = u"非法的函数调用";

// The text of the ID k symbols down from the top of the stack, where 1 is the last symbol of the
// production. It is null when that entry is not a string node. The pointer leads into the node
// itself, so use it only while the node lives.
const std::u16string* IdText(CCompilerStack* stack, int k) {
  if (auto* s = PeekAs<CNonterminalInfo_String>(stack, k)) return &s->Text();
  return nullptr;
}

// The field of that name of the table: its own or inherited field, or, for
// "VRDRecNo", its row-number field.
CDBField* FindTableField(CCompilerSchema* schema, CDBTable* table, const std::u16string& name) {
  int index = schema->FindField(table, name.c_str());
  // Tried only after the ordinary lookup has failed, so a real field called VRDRecNo wins over the
  // row number. The second lookup can fail too, hence the range test on the next line.
  if (index < 0 && name == u"VRDRecNo") index = schema->RecordNoFieldIndex(table);
  return index >= 0 ? schema->GetField(table, index) : nullptr;
}

// Walks from table up through its parents, counting the table itself, so a cast to the key's own
// table passes. With B derived from A, (B, A) visits B then A and gives true, while (A, B) runs
// out of parents and gives false. A null table gives false.
bool DerivesFrom(CCompilerSchema* schema, CDBTable* table, CDBTable* base) {
  for (CDBTable* t = table; t; t = schema->ParentTable(t)) {
    if (t == base) return true;
  }
  return false;
}

// Appends the name looked up on target to the path: a field, else a macro
// (only for paths that start at the current record). Null, or the error.
CNonterminalInfo* Extend(CCompilerSchema* schema, CNonterminalInfo_FieldVisitor* path, CDBTable* target,
                         const std::u16string& name, int32_t at) {
  // A field hides a macro of the same name on the same table, because macros are looked up only
  // when no field was found.
  if (CDBField* field = FindTableField(schema, target, name)) {
    path->AddField(field);
    return nullptr;
  }
  if (CDBMacro* macro = schema->FindMacro(target, name.c_str())) {
    if (!path->m_AllowMacro) return Fail(at, u"此处不能使用宏");
    // The macro is kept beside the field path, not in it. It can only be the last step: once it is
    // set, KeyTarget refuses any further "~".
    path->m_Macro = macro;
    return nullptr;
  }
  return Fail(at, kNoField);
}

// The checks of a path followed through "~"; the key's table, or the error.
CNonterminalInfo* KeyTarget(CCompilerSchema* schema, CNonterminalInfo_FieldVisitor* path, int32_t at,
                            CDBTable*& target) {
  // This test has to come first. The macro is not in Path(), so back() would still give the field
  // before it, and a "~" after the macro would follow the wrong key.
  if (path->m_Macro) return Fail(at, u"宏不支持该操作");
  // back() on an empty path is undefined, so an empty path is turned into a null target and gets
  // the same error as a field that is no foreign key.
  target = path->Path().empty() ? nullptr : schema->ForeignKeyTable(path->Path().back());
  if (!target) return Fail(at, u"只有外键字段才支持该操作");
  return nullptr;
}

// The record slot a path starts at: the current record's, or the named
// table's, made on first use.
int32_t PathSlot(CCompilerInfo* unit, CNonterminalInfo_FieldVisitor* path) {
  // m_AllowMacro doubles as the mark of a path that starts at the current record; the FIELD
  // production sets it. Such paths share the main table's slot and ignore m_StartTable.
  if (path->m_AllowMacro) return MainTableSlot(unit);
  CDBTable* table = path->m_StartTable;
  // A table that already has a define keeps its offset, so several paths starting at the same
  // named table read from one slot.
  if (CTableDefine* define = unit->FindTableDefine(table)) return define->offset;
  const int32_t offset = unit->AllocTableOffset(table);
  unit->AddTableDefine(new CTableDefine{table, offset, nullptr});
  return offset;
}

// Member reads of the built-in structured values.
CNonterminalInfo* ValueMember(CCompilerStack* stack) {
  auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 3);
  const std::u16string* name = IdText(stack, 1);
  if (!value || !name) return nullptr;
  const int32_t at = Pos(stack, 2);
  const CNonterminalInfo_DataType* type = value->DataType();
  if (!type || type->Levels() != 0 || !type->Base()) return Fail(at, u"非法的操作符");
  // The name is looked up in the members of the type's definition, and the offset found there
  // tells the node which component to read. The node class itself depends on the type of the whole
  // value.
  const CNonterminalInfo_VarDefine* member = type->Base()->FindMember(*name);
  if (!member) return Fail(at, u"非法的操作符");
  const int32_t offset = member->m_Offset;
  CExeNode* node;
  switch (KindOf(type)) {
    case DATATYPE_VECTOR2D: node = new CGetVector2dMember_Double(offset, value->GetExeNode(true)); break;
    case DATATYPE_VECTOR3D: node = new CGetVector3dMember_Double(offset, value->GetExeNode(true)); break;
    case DATATYPE_BOX: node = new CGetBoxMember_Vector3d(offset, value->GetExeNode(true)); break;
    case DATATYPE_FILEADDRESS: node = new CGetFileAddressMember_Int(offset, value->GetExeNode(true)); break;
    case DATATYPE_COORDINATES3D: node = new CGetCoord3dMember_Vector3d(offset, value->GetExeNode(true)); break;
    default: return Fail(at, u"非法的操作符");
  }
  auto* out = new CNonterminalInfo_Expr(CopyType(member->m_Type));
  out->SetExeNode(node);
  out->m_ReadOnly = true;
  return out;
}

}  // namespace

// The script type a field's value has when read, or null for a field type not listed here, which
// the caller reports as an illegal field type. View data, procedure and display fields are listed,
// but as void.
const CNonterminalInfo_TypeDefine* FieldValueType(CCompilerInfo* unit, int type) {
  switch (type) {
    case FIELDTYPE_INT: return unit->IntTypeDefine();
    case FIELDTYPE_DOUBLE: return unit->DoubleTypeDefine();
    case FIELDTYPE_MEMO: return unit->StringTypeDefine();
    case FIELDTYPE_CURVE2D: return unit->Curve2dTypeDefine();
    case FIELDTYPE_CURVE3D: return unit->Curve3dTypeDefine();
    case FIELDTYPE_SURFACE: return unit->SurfaceTypeDefine();
    case FIELDTYPE_POLYGON: return unit->PolygonTypeDefine();
    case FIELDTYPE_BODY: return unit->BodyTypeDefine();
    case FIELDTYPE_BOX: return unit->BoxTypeDefine();
    case FIELDTYPE_VECTOR2D: return unit->Vector2dTypeDefine();
    case FIELDTYPE_VECTOR3D: return unit->Vector3dTypeDefine();
    case FIELDTYPE_STREAM: return unit->StreamTypeDefine();
    case FIELDTYPE_INT64: return unit->Int64TypeDefine();
    case FIELDTYPE_BOOL: return unit->BoolTypeDefine();
    case FIELDTYPE_FILEADDRESS: return unit->FileAddressTypeDefine();
    case FIELDTYPE_VIEWDATA:
    case FIELDTYPE_PROCEDURE:
    case FIELDTYPE_DISPLAY: return unit->VoidTypeDefine();
    case FIELDTYPE_COORD3D: return unit->Coord3dTypeDefine();
    default: return nullptr;
  }
}

// The slot of the current record's table. The first call allocates it and records the define in
// the unit; later calls return the same offset.
int32_t MainTableSlot(CCompilerInfo* unit) {
  if (CTableDefine* main = unit->MainTableDefine()) return main->offset;
  CDBTable* table = unit->Table();
  unit->SetMainTableDefine(new CTableDefine{table, unit->AllocTableOffset(table), nullptr});
  return unit->MainTableDefine()->offset;
}

// The production number is the position within the FieldVisitor group of the grammar table, so the
// cases must keep that order. Peek counts from the right end: in TABLE "." ID the table is 3 and
// the ID is 1. Mistakes in the script come back through Fail; an operand that cannot be fetched
// gives null.
CNonterminalInfo* ReduceFieldVisitor(CCompilerStack* stack, int production, CompilerToken, CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema || !unit->Database()) return nullptr;
  switch (production) {
    case 0: {  // TABLE "." ID
      CDBTable* table = schema->GetTable(unit->Database(), static_cast<int>(stack->Peek(3).GetInt()));
      const std::u16string* name = IdText(stack, 1);
      if (!table || !name) return nullptr;
      CDBField* field = FindTableField(schema, table, *name);
      if (!field) return Fail(Pos(stack, 2), kNoField);
      auto* path = new CNonterminalInfo_FieldVisitor();
      path->m_StartTable = table;
      path->AddField(field);
      return path;
    }
    case 1: {  // FIELD
      // The token holds an index into the fields of the unit's own table, so no name lookup is
      // needed.
      CDBField* field = schema->GetField(unit->Table(), static_cast<int>(stack->Peek(1).GetInt()));
      if (!field) return nullptr;
      auto* path = new CNonterminalInfo_FieldVisitor();
      path->m_StartTable = unit->Table();
      path->m_AllowMacro = true;
      path->AddField(field);
      return path;
    }
    case 2: {  // FieldVisitor "~" "." ID
      auto* inner = PeekAs<CNonterminalInfo_FieldVisitor>(stack, 4);
      const std::u16string* name = IdText(stack, 1);
      if (!inner || !name) return nullptr;
      const int32_t at = Pos(stack, 3);
      CDBTable* target = nullptr;
      if (CNonterminalInfo* error = KeyTarget(schema, inner, at, target)) return error;
      // The existing path node is extended in place and then returned as the result. For T.K~.N,
      // the first production makes the path [K], and this one turns it into [K, N].
      if (CNonterminalInfo* error = Extend(schema, inner, target, *name, at)) return error;
      return stack->Peek(4).GetInfo(true);
    }
    case 3: {  // TABLE "(" FieldVisitor "~" ")" "." ID
      auto* inner = PeekAs<CNonterminalInfo_FieldVisitor>(stack, 5);
      const std::u16string* name = IdText(stack, 1);
      CDBTable* cast = schema->GetTable(unit->Database(), static_cast<int>(stack->Peek(7).GetInt()));
      if (!inner || !name || !cast) return nullptr;
      const int32_t at = Pos(stack, 3);
      CDBTable* target = nullptr;
      if (CNonterminalInfo* error = KeyTarget(schema, inner, at, target)) return error;
      if (!DerivesFrom(schema, cast, target)) return Fail(Pos(stack, 7), u"只有存在继承关系时才能强转");
      // The name is looked up on the cast table, not on the key's table, so fields that only the
      // derived table has can be reached. The key's table serves only for the inheritance check
      // above.
      if (CNonterminalInfo* error = Extend(schema, inner, cast, *name, at)) return error;
      return stack->Peek(5).GetInfo(true);
    }
    default: return nullptr;
  }
}

CNonterminalInfo* ReduceFieldVisitorFactor(CCompilerStack* stack, int production, CompilerToken,
                                           CCompilerInfo* unit) {
  CCompilerSchema* schema = CompilerSchema();
  if (!schema) return nullptr;
  switch (production) {
    case 0: {
      auto* path = PeekAs<CNonterminalInfo_FieldVisitor>(stack, 1);
      if (!path || path->Path().empty()) return nullptr;
      const int32_t slot = PathSlot(unit, path);
      if (path->m_Macro) return BuildPathMacroCall(path, unit, Pos(stack, 1));
      const int32_t at = Pos(stack, 1);
      const auto& fields = path->Path();
      // The last field gives the value its type; the fields before it are keys on the way there.
      // For the path [K, N] the type is that of N.
      const CNonterminalInfo_TypeDefine* type = FieldValueType(unit, schema->FieldType(fields.back()));
      if (!type) return Fail(at, u"非法的字段类型");
      CExeNode* node = schema->NewFieldRead(fields.data(), static_cast<int>(fields.size()), slot);
      if (!node) return Fail(at, u"非法的字段类型");
      return NewValue(type, node);
    }
    case 1: return ValueMember(stack);
    case 2:
    case 3: {
      // "Field_" calls on the field and record of a read.
      const int valueAt = production == 2 ? 5 : 6;
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, valueAt);
      const std::u16string* name = IdText(stack, valueAt - 2);
      if (!value || !name) return nullptr;
      CDBField* const* path = nullptr;
      int count = 0;
      int32_t slot = 0;
      // The value must be a field read whose path the schema can give back. Path, count and slot
      // are then used by the lambda below to build the hidden parameter.
      if (!schema->FieldPathOf(value->GetExeNode(false), path, count, slot)) return Fail(Pos(stack, 3), kIllegalCall);
      auto* args = production == 3 ? PeekAs<CNonterminalInfo_ExprList>(stack, 2) : nullptr;
      if (production == 3 && !args) return nullptr;
      auto hidden = [&](CExeNode* chain) { return schema->NewFieldRecordParam(chain, path, count, slot); };
      PrefixedCall built = BuildPrefixedCall(*name, 2, args, unit, hidden);
      if (built.state != 0) return Fail(Pos(stack, valueAt - 2), kIllegalCall);
      if (!built.call) return nullptr;
      auto* result = new CNonterminalInfo_Expr(CopyType(built.returnType));
      result->SetExeNode(built.call);
      result->m_ReadOnly = true;
      return result;
    }
    case 4: {  // FieldVisitorFactor "." "GetTable" "(" ")"
      auto* value = PeekAs<CNonterminalInfo_Expr>(stack, 5);
      if (!value) return nullptr;
      const int32_t at = Pos(stack, 3);
      CDBField* const* path = nullptr;
      int count = 0;
      int32_t slot = 0;
      // The order of these tests matters: count is checked before path[count - 1] is read. The
      // last field must be a foreign key, since otherwise there is no referenced record to ask
      // for.
      if (!schema->FieldPathOf(value->GetExeNode(false), path, count, slot) || count < 1 ||
          !schema->ForeignKeyTable(path[count - 1])) {
        return Fail(at, kIllegalCall);
      }
      CExeNode* node = schema->NewFieldTableRead(path, count, slot);
      if (!node) return nullptr;
      return NewValue(unit->VoidTypeDefine(), node, 1);
    }
    default: return nullptr;
  }
}

}  // namespace qor::actions
