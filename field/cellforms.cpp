// The generic forms of a cell: its value as a variant, and the texts that
// describe a field and a cell for debugging.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/basix/stringtrans.h"
#include "platform/basix/variant.h"
#include "platform/os/format.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/scriptstru.h"
#include "table/table.h"

namespace qor {

namespace {

constexpr const WChar* kUndoCaption = u"撤销 修改记录";
constexpr const WChar* kRedoCaption = u"重复 修改记录";
// Reported by SetVariant when the edit around the write does not end well.
constexpr const WChar* kVariantFailure = u"该单元格设置rVariant值后解算失败！\n";

std::string Narrow(const WChar* text) { return YStdStringTrans::WstringToString(text); }

// printf into a text that grows until it fits; the short forms fit in 100.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
  // snprintf returns the full length even when the text was cut, and a length equal to the buffer
  // size leaves no room for the terminator, hence the strict comparison. The buffer goes from 100
  // to 256, then doubles to 512, 1024 and so on, and the same arguments are formatted again each
  // time.
  std::vector<char> buffer(100);
  for (;;) {
    const int n = std::snprintf(buffer.data(), buffer.size(), format, args...);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() < 256 ? 256 : buffer.size() * 2);
  }
}

std::string Int64Text(int64_t value) {
  char buffer[100];
  // The longest int64 text has 20 characters with its sign, so 100 bytes are enough.
  const size_t n = os::FormatA(buffer, sizeof buffer, "%I64d", value);
  return std::string(buffer, n);
}

}  // namespace

// Copies the text into an array from new char[] and keeps no pointer to it, so the receiver has to
// release it with delete[]. Two zero bytes end it: "abc" takes 5 bytes.
char* CDBField::HandOutText(const std::string& text) {
  char* out = new char[text.size() + 2];
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  out[text.size() + 1] = '\0';
  return out;
}

namespace {

// A value read through a variant's class check: a pointer to the value, or
// zeros for a null pointer.
template <typename T>
T VariantValue(const VariantStru& stru) {
  // T has to be the type the variant's tag stands for, since the pointer alone carries no size or
  // type. A null pointer writes a zero value instead of being read.
  if (stru.value.ptr == nullptr) return T{};
  return utilon::Load<T>(stru.value.ptr);
}

// One extra reference on a counted object for the length of a write.
template <typename T>
class CRefHold {
 public:
  // A null object is accepted, so a memo or stream variant without an object needs no separate
  // path.
  explicit CRefHold(T* object) : object_(object) {
    if (object_ != nullptr) object_->Ref();
  }
  ~CRefHold() {
    if (object_ != nullptr) object_->Unref();
  }
  // A copy would give back a reference it never took.
  CRefHold(const CRefHold&) = delete;
  CRefHold& operator=(const CRefHold&) = delete;

 private:
  T* object_;
};

}  // namespace

std::string CDBField::CellScriptTextForDebug(CDBRecord* record) {
  const int size = ScriptSize(record);
  if (size <= 0) return {};
  std::vector<WChar> buffer;
  try {
    // One unit more than the script size, all zero, so the text ends even if LoadScript fills the
    // whole size.
    buffer.assign(static_cast<size_t>(size) + 1, 0);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  LoadScript(record, buffer.data());
  return Narrow(buffer.data());
}

std::string CDBField::CellValueText(CDBRecord* record, bool publicMaps) {
  // Tested first, so the typed readers below see only cells that hold a value.
  if (GetNull(record)) return "null value";
  // As an int, a stored type number outside the enumeration still reaches the default case, which
  // prints it.
  const int type = static_cast<int>(Type());
  switch (type) {
    case FIELDTYPE_ID:
    case FIELDTYPE_INT64:
      return Int64Text(GetInt64(record));
    case FIELDTYPE_INT:
      return std::to_string(GetInteger(record));
    case FIELDTYPE_DOUBLE:
      // %g keeps six significant digits, so 1234567 prints as 1.23457e+06; the text is for reading
      // and does not give the exact value back.
      return Printf("%g", GetDouble(record));
    case FIELDTYPE_MEMO: {
      CString* text = CreateStringMap(record);
      if (text == nullptr) return {};
      // Narrow makes its own copy, so the map can be freed before the text is returned.
      std::string out = Narrow(text->GetText());
      text->Free();
      return out;
    }
    case FIELDTYPE_CURVE2D:
    case FIELDTYPE_CURVE3D:
    case FIELDTYPE_SURFACE:
    case FIELDTYPE_COEDGELIST:
    case FIELDTYPE_POLYGON:
    case FIELDTYPE_BODY:
      // Geometry objects have no maps yet: no object, no text.
      (void)publicMaps;
      return {};
    case FIELDTYPE_BOX: {
      const CBox3<double> b = GetBox(record);
      return Printf("Box3d=[(%.20lf %.20lf %.20lf),(%.20lf %.20lf %.20lf)]", b.min.x, b.min.y,
                    b.min.z, b.max.x, b.max.y, b.max.z);
    }
    case FIELDTYPE_VECTOR2D: {
      const CVec2<double> v = GetVector2d(record);
      return Printf("[%g, %g]", v.x, v.y);
    }
    case FIELDTYPE_VECTOR3D: {
      const CVec3<double> v = GetVector3d(record);
      return Printf("[%g, %g, %g]", v.x, v.y, v.z);
    }
    case FIELDTYPE_BOOL:
      return GetBool(record) ? "true" : "false";
    case FIELDTYPE_FILEADDRESS: {
      const FileAddress a = GetFileAddress(record);
      return Printf("[page:%d, offset:%d]", a.page, a.offset);
    }
    case FIELDTYPE_COORD3D: {
      const CCoord3<double> c = GetCoord3(record);
      return Printf(
          "Origin{X=%.20lf Y=%.20lf Z=%.20lf}, X{X=%.20lf Y=%.20lf Z=%.20lf},Y{X=%.20lf Y=%.20lf "
          "Z=%.20lf},Z{X=%.20lf Y=%.20lf Z=%.20lf}",
          c.origin.x, c.origin.y, c.origin.z, c.xAxis.x, c.xAxis.y, c.xAxis.z, c.yAxis.x,
          c.yAxis.y, c.yAxis.z, c.zAxis.x, c.zAxis.y, c.zAxis.z);
    }
    default:
      return Printf("unknow type:%d", type);
  }
}

bool CDBField::CellShowsScript(CDBRecord* record) {
  // The record's table may have its own field object for this column, and the script slot belongs
  // to that one. A field of script type still shows its value when this cell's script ID is -1.
  CDBField* own = FieldOfRecordTable(record);
  return own->IsScriptField() && own->GetScriptID(record) != -1;
}

// Builds the description line by line and hands out a new array on each call. Description, default
// expression, null expression and main table appear only where the field has them, so a reader of
// the text can't count on fixed positions.
const char* CDBField::ToString() {
  CBlock* block = table_->DatabaseBlock();
  std::string s = "{\n";
  s += "name:" + Narrow(Name()) + ",\n";
  if (!descriptor_->description.IsNull()) {
    s += "description:" + Narrow(ReadStoredText(block, descriptor_->description).c_str()) + ",\n";
  }
  s += "index:" + std::to_string(index_) + ",\n";
  s += "type:" + std::to_string(descriptor_->type) + ",\n";
  s += "kind:" + std::to_string(descriptor_->kind) + ",\n";
  if (Kind() == FIELDKIND_FOREIGNKEY && mainTable_ != nullptr) {
    s += "main table name:" + Narrow(mainTable_->Name()) + ",\n";
  }
  s += std::string("isScriptField:") + (IsScriptField() ? "true,\n" : "false,\n");
  if (HasDefaultExpr()) {
    s += "DefaultExpr:" + Narrow(ReadStoredText(block, descriptor_->defaultExpr).c_str()) + ",\n";
  }
  if (HasNullExpr()) {
    s += "NullExpr:" + Narrow(ReadStoredText(block, descriptor_->nullExpr).c_str()) + ",\n";
  }
  s += "table name:" + Narrow(table_->Name()) + ",\n";
  s += "table index:" + std::to_string(table_->Index()) + ",\n";
  s += "}";
  return HandOutText(s);
}

const char* CDBField::ValueToString(CDBRecord* record) {
  // No record gives a null pointer and not an empty text, so callers have to test the result.
  if (record == nullptr) return nullptr;
  std::string s = "{\nname:" + Narrow(Name()) + ",\ntype:" + std::to_string(descriptor_->type) +
                  ",\nisScriptField:";
  // A cell shows either its script or its value; the value of a scripted cell is not printed.
  if (CellShowsScript(record)) {
    s += "true,\n" + FieldOfRecordTable(record)->CellScriptTextForDebug(record) + ",\n";
  } else {
    s += "false,\nvalue:" + CellValueText(record, true) + "\n";
  }
  s += ",\n}";
  return HandOutText(s);
}

// ---- variants -------------------------------------------------------------------

CVariant CDBField::GetVariant(CDBRecord* record) {
  CVariant v;
  // A null cell gives the empty variant, and so does a type without a case below, so the caller
  // cannot tell the two apart from the result alone.
  if (GetNull(record)) return v;
  switch (static_cast<int>(Type())) {
    case FIELDTYPE_INT: v.SetInt(DirectGetInteger(record)); break;
    case FIELDTYPE_DOUBLE: v.SetDouble(DirectGetDouble(record)); break;
    case FIELDTYPE_INT64: v.SetInt64(DirectGetInt64(record)); break;
    case FIELDTYPE_BOOL: v.SetBool(DirectGetBool(record)); break;
    case FIELDTYPE_BOX: v.SetFixed(CVariant::kBox, DirectGetBox(record)); break;
    case FIELDTYPE_FILEADDRESS: v.SetFileAddress(DirectGetFileAddress(record)); break;
    case FIELDTYPE_COORD3D: v.SetFixed(CVariant::kCoord3d, DirectGetCoord3(record)); break;
    case FIELDTYPE_MEMO:
      if (CString* text = DirectCreateStringMap(record)) {
        // The variant is given the object first; Free then ends only this method's use of the map.
        v.SetDBValueRefPtr(text, CVariant::kMemo);
        text->Free();
      }
      break;
    case FIELDTYPE_STREAM:
      if (CStream* stream = DirectCreateStreamMap(record)) {
        v.SetDBValueRefPtr(stream, CVariant::kStream);
        stream->Free();
      }
      break;
    default:
      // Vectors, geometry (no maps yet) and the rest: an empty variant.
      break;
  }
  return v;
}

// The variant's tag picks the writer, not the field's type, so the caller has to pass a variant
// that suits the field. The null flag is not looked at here; both callers deal with it beforehand.
// A tag without a case writes nothing and reports nothing.
void CDBField::WriteVariantRaw(CDBRecord* record, const VariantStru& v) {
  switch (v.type) {
    case CVariant::kInt: DirectSetInteger(record, v.value.i32); break;
    case CVariant::kDouble: DirectSetDouble(record, v.value.d); break;
    case CVariant::kMemo: {
      auto* text = static_cast<CString*>(v.value.ptr);
      // Keeps the object alive through the write, even if the write lets go of another reference
      // to it, such as one held for the cell's old value.
      CRefHold<CString> hold(text);
      DirectSetString(record, text, false);
      break;
    }
    case CVariant::kBox: DirectSetBox(record, VariantValue<CBox3<double>>(v)); break;
    case CVariant::kStream: {
      auto* stream = static_cast<CStream*>(v.value.ptr);
      CRefHold<CStream> hold(stream);
      DirectSetStream(record, stream, false);
      break;
    }
    case CVariant::kInt64: DirectSetInt64(record, v.value.i64); break;
    // The variant holds the flag as a number, and any value but 0 counts as true.
    case CVariant::kBool: DirectSetBool(record, v.value.b != 0); break;
    case CVariant::kFileAddress: DirectSetFileAddress(record, VariantValue<FileAddress>(v)); break;
    case CVariant::kCoord3d: DirectSetCoord3(record, VariantValue<CCoord3<double>>(v)); break;
    default:
      // Vectors carry no variant form; geometry has no writers yet.
      break;
  }
}

// An added record takes the typed value road, so that its indexes, unique
// rules, command log and hooks see the write.
void CDBField::WriteVariantInner(CDBRecord* record, const VariantStru& v) {
  // The cases match those of WriteVariantRaw one for one. A new variant type needs a case in both,
  // or it would be stored for lone records and silently dropped for added ones.
  switch (v.type) {
    case CVariant::kInt: InnerSetInteger(record, v.value.i32, false); break;
    case CVariant::kDouble: InnerSetDouble(record, v.value.d); break;
    case CVariant::kMemo: {
      auto* text = static_cast<CString*>(v.value.ptr);
      CRefHold<CString> hold(text);
      InnerSetString(record, text, false);
      break;
    }
    case CVariant::kBox: InnerSetBox(record, VariantValue<CBox3<double>>(v)); break;
    case CVariant::kStream: {
      auto* stream = static_cast<CStream*>(v.value.ptr);
      CRefHold<CStream> hold(stream);
      InnerSetStream(record, stream, false);
      break;
    }
    case CVariant::kInt64: InnerSetInt64(record, v.value.i64, false); break;
    case CVariant::kBool: InnerSetBool(record, v.value.b != 0); break;
    case CVariant::kFileAddress: InnerSetFileAddress(record, VariantValue<FileAddress>(v)); break;
    case CVariant::kCoord3d: InnerSetCoord3(record, VariantValue<CCoord3<double>>(v)); break;
    default:
      break;
  }
}

// Refuses what cannot be written, then does the write inside one edit and returns whether that
// edit ended well. Without a schema database there is no edit to fail, so the write alone counts
// as success.
bool CDBField::SetVariant(CDBRecord* record, const CVariant& value) {
  if (!CanSetValue(record) || RecordField(record) == nullptr) return false;
  const VariantStru& v = value.GetVariantStru();
  CSchemaDatabase* db = table_->SchemaDatabase();
  // A null for a primary key is turned away before BeginEdit, so this path has no edit to close.
  if (v.isNull != 0 && Kind() == FIELDKIND_PRIMARYKEY) {
    // The error fails the caller's enclosing edit; nothing is opened here.
    if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_NULL, DuplicateWideString(u"不能为空"));
    return false;
  }
  // Shared by the path with an edit and the one without, so both follow the same order of steps.
  auto write = [&] {
    if (v.isNull != 0) {
      // A field with a null expression answers null with that script instead of a stored null.
      // BeforeSetValue is not needed on this path, because attaching a script already releases the
      // old one.
      if (HasNullExpr()) {
        AttachNullExprScript(record);
        return;
      }
      // Takes the cell's script away before the null goes in; a script left in place could
      // calculate over it.
      BeforeSetValue(record);
      InnerSetNull(record);
      return;
    }
    BeforeSetValue(record);
    // A record not yet added is written directly, as it has no index entries or log to keep in
    // step.
    if (record->IsAlone()) {
      WriteVariantRaw(record, v);
    } else {
      WriteVariantInner(record, v);
    }
  };
  if (db == nullptr) {
    write();
    return true;
  }
  db->BeginEdit();
  try {
    write();
  } catch (...) {
    // Each BeginEdit needs its EndEdit, so the edit is closed here before the exception goes on to
    // the caller.
    db->EndEdit(kUndoCaption, kRedoCaption);
    throw;
  }
  // The write itself returns nothing; a refusal inside it shows only when the edit ends.
  if (db->EndEdit(kUndoCaption, kRedoCaption)) return true;
  ReportCellError(record, kVariantFailure, 0);
  BreakIfConfigured();
  return false;
}

// Leaves the cell's script attached and opens no edit: neither BeforeSetValue nor BeginEdit is
// called, and the direct writers are used for added records too. A null variant changes nothing.
void CDBField::SetVariantWithoutClearScript(CDBRecord* record, const CVariant& value) {
  const VariantStru& v = value.GetVariantStru();
  if (v.isNull != 0) return;
  WriteVariantRaw(record, v);
}

}  // namespace qor
