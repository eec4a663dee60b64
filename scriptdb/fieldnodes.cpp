/*
 * Carries out the field reads and writes of compiled scripts. A read or public write first walks
 * its path of foreign keys from a start record, then calls the last field's getter or setter on
 * the record reached; WalkRecord frees what the walk mapped. Inner writes skip the walk and use
 * the slot's record directly. A walk asks the thread's innermost LentRecords scope for a handle
 * before it maps a record itself. Both kinds of write first offer the work to DeferOtherCellWrite
 * and run it at once only if that declines.
 */
#include "scriptdb/fieldnodes.h"

#include <cstring>

#include "compiler/scripttext.h"
#include "core/relengine.h"
#include "field/cellvalues.h"
#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

exevo::Vec3d ToExe(const CVec3<double>& v) { return {v.x, v.y, v.z}; }
CVec3<double> ToCell(const exevo::Vec3d& v) { return {v.x, v.y, v.z}; }

exevo::Vec2d ReadVector2d(CDBField* field, CDBRecord* record) {
  CVec2<double> v = field->GetVector2d(record);
  return {v.x, v.y};
}

// The coordinate system is read raw, without the read guard.
exevo::Coord3d ReadCoord3d(CDBField* field, CDBRecord* record) {
  CCoord3<double> c = field->DirectGetCoord3(record);
  return {ToExe(c.origin), ToExe(c.xAxis), ToExe(c.yAxis), ToExe(c.zAxis)};
}

exevo::Box3d ReadBox(CDBField* field, CDBRecord* record) {
  CBox3<double> b = field->GetBox(record);
  return {ToExe(b.min), ToExe(b.max)};
}

// The slot holds a record pointer as raw bytes, and memcpy reads it without assuming a properly
// typed or aligned object there. No run or no global area gives null, which the walks treat as a
// missing record.
CDBRecord* SlotRecordAt(CExeNodeRuntimeInfo* info, int32_t offset) {
  if (!info || !info->GetData()) return nullptr;
  CDBRecord* record = nullptr;
  std::memcpy(&record, info->SlotAddress(offset, true), sizeof record);
  return record;
}

// A string value of scripts from a text object of the field (one reference
// taken over, released here).
exevo::ObjRef ScriptText(CString* text) {
  if (!text) return {};
  // The guard drops the reference after the return value has been built, and also when building it
  // throws.
  struct Drop {
    CString* s;
    ~Drop() { s->Unref(); }
  } drop{text};
  return MakeScriptText(text->GetText(), static_cast<size_t>(text->GetLength()));
}

// The text of a string value; null for a null string.
const char16_t* TextPointer(const exevo::ObjRef& value) {
  // The pointer belongs to the string object, so the caller has to keep value alive while using
  // it. The write nodes do so by holding the value in a local or in the deferred lambda.
  size_t length = 0;
  return value ? value.Get()->GetText(length) : nullptr;
}

// The inner write takes a text object: the value itself when it is one,
// else a copy of its text; a null string writes null.
void InnerWriteString(CDBField* field, CDBRecord* record, const exevo::ObjRef& value) {
  if (!value) {
    // The cast selects the overload that takes a text object; a bare nullptr would not say which
    // pointer type is meant.
    field->InnerSetString(record, static_cast<CString*>(nullptr), true);
    return;
  }
  if (auto* own = dynamic_cast<CString*>(value.Get())) {
    field->InnerSetString(record, own, true);
    return;
  }
  size_t length = 0;
  const char16_t* text = value.Get()->GetText(length);
  auto* copy = new CString(text, static_cast<int32_t>(length));
  // Holds a reference of our own across the write, so that the text exists until InnerSetString
  // has returned; the guard gives it back even if the write throws.
  copy->Ref();
  struct Drop {
    CString* s;
    ~Drop() { s->Unref(); }
  } drop{copy};
  field->InnerSetString(record, copy, true);
}

// The stream is borrowed: no reference is added, and it lives only as long as value holds it. An
// object of another class gives null, just as an empty value does.
CStream* StreamOf(const exevo::ObjRef& value) {
  auto* stream = dynamic_cast<CScriptStream*>(value.Get());
  return stream ? stream->Stream() : nullptr;
}

}  // namespace

// ---- values ------------------------------------------------------------------

void CScriptStream::AddRef() { m_Refs.fetch_add(1, std::memory_order_relaxed); }

void CScriptStream::Release() {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference. The acquire and release ordering makes the work other threads did on the object
  // visible before it is deleted.
  if (m_Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CScriptStream::~CScriptStream() { m_Stream->Unref(); }

// The caller's reference is used up on every path: the new object keeps it, or it is released here
// if the allocation fails. The object starts with a count of 1, which the returned handle takes
// over without another AddRef.
exevo::ObjRef CScriptStream::Adopt(CStream* stream) {
  if (!stream) return {};
  CScriptStream* value;
  try {
    value = new CScriptStream(stream);
  } catch (...) {
    stream->Unref();
    throw;
  }
  return exevo::ObjRef::Adopt(value);
}

// ---- paths ---------------------------------------------------------------------

CDBField** CopyFieldPath(CDBField* const* fields, int32_t count) {
  // The caller owns the array and must release it with delete[], as CDBFieldExeNode does. The
  // entries are shared pointers to the same fields; no field is copied.
  auto* copy = new CDBField*[static_cast<size_t>(count)];
  for (int32_t i = 0; i < count; ++i) copy[i] = fields[i];
  return copy;
}

CDBFieldExeNode::CDBFieldExeNode(CDBField** fields, int32_t fieldCount, int32_t recordOffset)
    : m_Fields(fields), m_FieldCount(fieldCount), m_RecordOffset(recordOffset) {}

CDBFieldExeNode::~CDBFieldExeNode() { delete[] m_Fields; }

CDBField** CDBFieldExeNode::CloneFields() const { return CopyFieldPath(m_Fields, m_FieldCount); }

void CDBFieldExeNode::SetFields(CDBField* const* fields, int32_t fieldCount) {
  // Copying before deleting lets a caller pass the node's own m_Fields, and leaves the node
  // unchanged if the allocation throws.
  CDBField** copy = CopyFieldPath(fields, fieldCount);
  delete[] m_Fields;
  m_Fields = copy;
  m_FieldCount = fieldCount;
}

// ---- lent records --------------------------------------------------------------

namespace {

// The copy a walk borrows: the lent handle's record and bytes, owning no
// mapping. Its address page is -1 while it is not out.
class BorrowedHandle final : public CDBRecord {
 public:
  BorrowedHandle() = default;
  // Assigns only the CDBRecord part, so the copy refers to the same record and bytes as the lent
  // handle.
  void Bind(const CDBRecord& lent) { CDBRecord::operator=(lent); }
  bool IsOut() const { return Addr().page != -1; }
};

// The innermost scope of this thread, or null outside any scope. Being per thread, it needs no
// lock and never lends one thread's records to another.
thread_local LentRecords* t_lentRecords = nullptr;

}  // namespace

// One lent record with the single copy that may be handed out for it. The copy lives inside the
// slot, so borrowing allocates nothing.
struct LentRecords::Slot {
  CDBTable* table = nullptr;
  CDBRecord* record = nullptr;
  BorrowedHandle copy;
};

// outer_ takes the previous scope before the body makes this one current. Scopes therefore have to
// end in the reverse order of their creation, as local variables do.
LentRecords::LentRecords() : slots_(new Slot[kSlots]), outer_(t_lentRecords) { t_lentRecords = this; }

LentRecords::~LentRecords() {
  // The outer scope is current again before the slots go, so Borrow cannot reach deleted ones. Any
  // borrowed copy must have been freed by now, since it lives in those slots.
  t_lentRecords = outer_;
  delete[] slots_;
}

void LentRecords::Lend(int slot, CDBTable* table, CDBRecord* record) {
  // The slot number is not checked; it must be 0 or 1. Lending null clears the table too, so the
  // slot matches nothing.
  Slot& s = slots_[slot];
  s.table = record != nullptr ? table : nullptr;
  s.record = record;
}

CDBRecord* LentRecords::Borrow(CDBTable* table, const FileAddress& address) {
  LentRecords* scope = t_lentRecords;
  if (scope == nullptr) return nullptr;
  for (int i = 0; i < kSlots; ++i) {
    Slot& s = scope->slots_[i];
    // Both the table and the address must agree. A record lent through one table is not handed out
    // when the walk reaches the same address through another table object, because a mapping made
    // there could differ.
    if (s.table != table || s.record == nullptr || !(s.record->Addr() == address)) continue;
    // A copy still out (a walk inside a walk) is not bound twice.
    if (s.copy.IsOut() || s.record->Data() == nullptr) return nullptr;
    s.copy.Bind(*s.record);
    return &s.copy;
  }
  return nullptr;
}

// ---- walks ---------------------------------------------------------------------

CDBRecord* CDBFieldExeNode::GetRecord(CExeNodeRuntimeInfo* info) const {
  // The unpatched offset means there is no slot: the walk starts at the single record of the first
  // field's property table and does not touch the run frame.
  CDBRecord* record = m_RecordOffset == kExeUnpatchedOffset ? m_Fields[0]->Table()->GetPropRecord()
                                                            : SlotRecordAt(info, m_RecordOffset);
  // Stops one short of the last field, which the caller reads. For a path of three fields, i = 0
  // reads the first key on the start record, i = 1 reads the second key on the record just
  // reached, and the result is the record for the third. A path of one field skips the loop and
  // returns the start record itself.
  for (int32_t i = 0; i + 1 < m_FieldCount && record; ++i) {
    FileAddress address;
    try {
      address = m_Fields[i]->GetSpecifiedRecAddr(record);
    } catch (...) {
      // At i = 0 the record is the start record, which the walk does not own; from i = 1 on it is
      // a handle made in the round before and has to be freed, on failure as on success.
      if (i > 0) record->Free();
      throw;
    }
    if (i > 0) record->Free();
    // A null key ends the walk. The record it was read from has already been freed, so nothing is
    // left to clean up.
    if (address.page == -1) return nullptr;
    // The record is mapped through the table of the field that will be read on it next, so that
    // field finds the table it belongs to.
    CDBTable* next = m_Fields[i + 1]->Table();
    record = LentRecords::Borrow(next, address);
    // If mapping fails, record is null, the loop condition ends the walk and null is returned.
    if (record == nullptr) record = next->CreateRecordMap(address);
  }
  return record;
}

CDBRecord* CDBRecordExeNode::GetRecord(CExeNodeRuntimeInfo* info) const {
  return SlotRecordAt(info, m_RecordOffset);
}

WalkRecord::~WalkRecord() {
  // Ownership follows from the path length alone, so a walk that broke off arrives here owned but
  // without a record. A borrowed copy is freed like a mapped handle, which makes it available for
  // lending again.
  if (m_Owned && m_Record) m_Record->Free();
}

// ---- reads ---------------------------------------------------------------------

#define VORN_READ_CLONE(Class)                                                         \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                              \
    auto* copy = new Class(CloneFields(), m_FieldCount, m_RecordOffset);               \
    copy->CopyNodeState(*this);                                                        \
    info.Add(this, copy);                                                              \
    return copy;                                                                       \
  }

// The read argument is an expression over field and r. Its result is built before record goes out
// of scope, so the value is taken while the handle is still mapped. The empty argument is returned
// when the walk finds no record.
#define VORN_READ(Name, T, empty, read)                                                \
  VORN_READ_CLONE(CDBFieldExeNode_##Name)                                              \
  T CDBFieldExeNode_##Name::Calc##Name(CExeNodeRuntimeInfo* info) {                    \
    WalkRecord record(*this, info);                                                    \
    if (!record.Get()) return empty;                                                   \
    CDBField* field = LastField();                                                     \
    CDBRecord* r = record.Get();                                                       \
    return read;                                                                       \
  }

// A missing record reads as 0, the same as a stored 0, whereas a missing double reads as NaN. A
// script that must tell the cases apart needs the Null node.
VORN_READ(Int, int32_t, 0, field->GetInteger(r))
VORN_READ(Int64, int64_t, 0, field->GetInt64(r))
VORN_READ(Double, double, exevo::QuietNaN(), field->GetDouble(r))
VORN_READ(Bool, bool, false, field->GetBool(r))
VORN_READ(String, exevo::ObjRef, exevo::ObjRef(), ScriptText(field->CreateStringMap(r)))
VORN_READ(Stream, exevo::ObjRef, exevo::ObjRef(), CScriptStream::Adopt(field->CreateStreamMap(r)))
// Geometry cells have no values yet: the read guard runs and nothing is mapped.
VORN_READ(Curve2d, exevo::ObjRef, exevo::ObjRef(), (field->GetNull(r), exevo::ObjRef()))
VORN_READ(Curve3d, exevo::ObjRef, exevo::ObjRef(), (field->GetNull(r), exevo::ObjRef()))
VORN_READ(Surface, exevo::ObjRef, exevo::ObjRef(), (field->GetNull(r), exevo::ObjRef()))
VORN_READ(Polygon, exevo::ObjRef, exevo::ObjRef(), (field->GetNull(r), exevo::ObjRef()))
VORN_READ(Body, exevo::ObjRef, exevo::ObjRef(), (field->GetNull(r), exevo::ObjRef()))
VORN_READ(Vector2d, exevo::Vec2d, exevo::EmptyVec2d(), ReadVector2d(field, r))
VORN_READ(Vector3d, exevo::Vec3d, exevo::EmptyVec3d(), ToExe(field->GetVector3d(r)))
VORN_READ(Coord3d, exevo::Coord3d, exevo::EmptyCoord3d(), ReadCoord3d(field, r))
VORN_READ(Box, exevo::Box3d, exevo::EmptyBox(), ReadBox(field, r))
VORN_READ(FileAddress, FileAddress, FileAddress{}, field->GetFileAddress(r))
#undef VORN_READ

VORN_READ_CLONE(CDBFieldExeNode_Null)
bool CDBFieldExeNode_Null::CalcBool(CExeNodeRuntimeInfo* info) {
  WalkRecord record(*this, info);
  // The missing record is tested first, so GetNull never receives a null record.
  return !record.Get() || LastField()->GetNull(record.Get());
}

VORN_READ_CLONE(CDBFieldExeNode_GetTable)
void* CDBFieldExeNode_GetTable::CalcPointer(CExeNodeRuntimeInfo* info) {
  FileAddress address;
  {
    // The inner block frees the walk's handle before the target is mapped; only the address is
    // carried out of it.
    WalkRecord record(*this, info);
    if (!record.Get()) return nullptr;
    address = LastField()->GetSpecifiedRecAddr(record.Get());
  }
  if (address.page == -1) return nullptr;
  // The key's own table is used just to map the target. The answer is taken from the mapped
  // record, since that may name a derived table.
  CDBTable* keyTable = LastField()->MainTable();
  if (!keyTable) return nullptr;
  CDBRecord* target = keyTable->CreateRecordMap(address);
  if (!target) return nullptr;
  CDBTable* table = target->Table();
  // Only the handle is given back; the table pointer fetched before stays usable because the
  // record does not own its table.
  target->Free();
  return table;
}

VORN_READ_CLONE(CDBFieldExeNode_Void)
#undef VORN_READ_CLONE

CExeNode* CIsInputDBFieldExeNode::Clone(CExeNodeCloneInfo& info) const {
  // The path is a member here and not a base class, so its array is copied through m_Path; the
  // copy then owns an array of its own.
  auto* copy = new CIsInputDBFieldExeNode(m_Path.CloneFields(), m_Path.m_FieldCount, m_Path.m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

bool CIsInputDBFieldExeNode::CalcBool(CExeNodeRuntimeInfo* info) {
  // No calculation is ever running before the calculation engine exists, so
  // no cell counts as settled; the walk still runs and frees its handles.
  WalkRecord record(m_Path, info);
  return false;
}

CExeNode* CGetTableExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* copy = new CGetTableExeNode(m_RecordOffset, m_Table);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

void* CGetTableExeNode::CalcPointer(CExeNodeRuntimeInfo* info) {
  // Returns before info is used, so this form also works without a run frame.
  if (m_RecordOffset == kExeUnpatchedOffset) return m_Table;
  CDBRecord* record = GetRecord(info);
  return record ? record->Table() : nullptr;
}

// ---- writes --------------------------------------------------------------------

CDBRecord* CInnerSetDBFieldExeNode::SlotRecord(CExeNodeRuntimeInfo* info) const {
  return SlotRecordAt(info, m_RecordOffset);
}

// The child is cloned through the same info, so the whole subtree is recorded in one mapping from
// original to copy. The inner node shares its field pointer, while the public node gets a new path
// array because its destructor deletes it.
#define VORN_WRITE_CLONES(Name)                                                                   \
  CExeNode* CInnerSetDBFieldExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {                \
    auto* copy = new CInnerSetDBFieldExeNode_##Name(CloneExeNode(GetChild(), info), m_Field,      \
                                                    m_RecordOffset);                              \
    copy->CopyNodeState(*this);                                                                   \
    info.Add(this, copy);                                                                         \
    return copy;                                                                                  \
  }                                                                                               \
  CExeNode* CSetDBFieldExeNode_##Name::Clone(CExeNodeCloneInfo& info) const {                     \
    auto* copy = new CSetDBFieldExeNode_##Name(CloneExeNode(GetChild(), info), CloneFields(),     \
                                               m_FieldCount, m_RecordOffset);                     \
    copy->CopyNodeState(*this);                                                                   \
    info.Add(this, copy);                                                                         \
    return copy;                                                                                  \
  }

// inner: the call on m_Field with record r and value v; pub: the call on the
// last field f with record r and value v.
#define VORN_WRITE(Name, getter, inner, pub)                                              \
  VORN_WRITE_CLONES(Name)                                                                 \
  void CInnerSetDBFieldExeNode_##Name::Execute(CExeNodeRuntimeInfo* info) {               \
    auto v = GetChild()->getter(info);                                                    \
    CDBRecord* r = SlotRecord(info);                                                      \
    CDBField* f = m_Field;                                                                \
    if (DeferOtherCellWrite(f, r, [f, v](CDBRecord* r) { inner; })) return;               \
    inner;                                                                                \
  }                                                                                       \
  void CSetDBFieldExeNode_##Name::Execute(CExeNodeRuntimeInfo* info) {                    \
    WalkRecord record(*this, info);                                                       \
    if (!record.Get()) return;                                                            \
    auto v = GetChild()->getter(info);                                                    \
    CDBRecord* r = record.Get();                                                          \
    CDBField* f = LastField();                                                            \
    if (DeferOtherCellWrite(f, r, [f, v](CDBRecord* r) { (void)(pub); })) return;         \
    (void)(pub);                                                                          \
  }

// The two forms differ in order. The inner write evaluates its value before it fetches the slot's
// record; the public write walks first, so without a record the value expression and its side
// effects do not run. The lambdas capture the field and value by copy because they may run after
// Execute has returned, and they write to the record passed to them, not to the walk's handle,
// which is freed by then.
VORN_WRITE(Bool, GetBool, f->InnerSetBool(r, v), f->SetBool(r, v))
VORN_WRITE(Int, GetInt, f->InnerSetInteger(r, v, true), f->SetInteger(r, v))
VORN_WRITE(Int64, GetInt64, f->InnerSetInt64(r, v, true), f->SetInt64(r, v))
VORN_WRITE(Double, GetDouble, f->InnerSetDouble(r, v), f->SetDouble(r, v))
VORN_WRITE(Vector2d, GetVector2d, f->InnerSetVector2d(r, CVec2<double>{v.x, v.y}),
           f->SetVector2d(r, CVec2<double>{v.x, v.y}))
VORN_WRITE(Vector3d, GetVector3d, f->InnerSetVector3d(r, ToCell(v)), f->SetVector3d(r, ToCell(v)))
VORN_WRITE(Box, GetBox, f->InnerSetBox(r, (CBox3<double>{ToCell(v.minPt), ToCell(v.maxPt)})),
           f->SetBox(r, (CBox3<double>{ToCell(v.minPt), ToCell(v.maxPt)})))
// Geometry cells take no values yet: the value is evaluated and dropped.
#define VORN_DROP ((void)f, (void)r, (void)v)
VORN_WRITE(Curve2d, GetCurve2d, VORN_DROP, (VORN_DROP, false))
VORN_WRITE(Curve3d, GetCurve3d, VORN_DROP, (VORN_DROP, false))
VORN_WRITE(Surface, GetSurface, VORN_DROP, (VORN_DROP, false))
VORN_WRITE(Polygon, GetPolygon, VORN_DROP, (VORN_DROP, false))
VORN_WRITE(Body, GetBody, VORN_DROP, (VORN_DROP, false))
#undef VORN_DROP
VORN_WRITE(String, GetString, InnerWriteString(f, r, v), f->SetString(r, TextPointer(v)))
VORN_WRITE(Stream, GetStream, f->InnerSetStream(r, StreamOf(v), true), f->SetStream(r, StreamOf(v)))
#undef VORN_WRITE
#undef VORN_WRITE_CLONES

void CInnerSetDBFieldExeNode_Null::Execute(CExeNodeRuntimeInfo* info) {
  CDBRecord* record = SlotRecord(info);
  CDBField* field = m_Field;
  // There is no value to evaluate, so only the field is captured. A true answer means the write
  // has been taken over, and doing it here as well would write twice.
  if (DeferOtherCellWrite(field, record, [field](CDBRecord* r) { field->InnerSetNull(r); })) return;
  field->InnerSetNull(record);
}

CExeNode* CInnerSetDBFieldExeNode_Null::Clone(CExeNodeCloneInfo& info) const {
  // The constructor passes a null child to the base, so unlike the other writes there is no child
  // to clone.
  auto* copy = new CInnerSetDBFieldExeNode_Null(m_Field, m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

void CSetDBFieldExeNode_Null::Execute(CExeNodeRuntimeInfo* info) {
  WalkRecord record(*this, info);
  // A broken walk makes the statement do nothing; no record is created along the path.
  if (!record.Get()) return;
  CDBField* field = LastField();
  // The lambda uses its own parameter r and not record.Get(), because the walk's handle is freed
  // when Execute returns.
  if (DeferOtherCellWrite(field, record.Get(), [field](CDBRecord* r) { field->SetNull(r); })) return;
  field->SetNull(record.Get());
}

CExeNode* CSetDBFieldExeNode_Null::Clone(CExeNodeCloneInfo& info) const {
  // The new node needs its own path array, since each node deletes its array on destruction.
  auto* copy = new CSetDBFieldExeNode_Null(CloneFields(), m_FieldCount, m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

// ---- the compiler's choice of read -------------------------------------------------

CExeNode* NewFieldReadNode(CDBField* const* path, int32_t count, int32_t recordOffset) {
  // Only the last entry is checked, as its type decides the node. The earlier entries must be
  // valid foreign keys, because GetRecord follows them without a check.
  if (!path || count < 1 || !path[count - 1]) return nullptr;
  // Each call copies the path and hands the copy to the new node, so the caller keeps its own
  // array. The node class is the lambda's template parameter, which has to be spelled out through
  // operator() at each call.
  auto make = [&]<class Node>() -> CExeNode* { return new Node(CopyFieldPath(path, count), count, recordOffset); };
  // The type of the last field alone chooses the class: a path of two keys and an integer field
  // gives an Int node with a count of 3.
  switch (path[count - 1]->Type()) {
    case FIELDTYPE_INT: return make.template operator()<CDBFieldExeNode_Int>();
    case FIELDTYPE_DOUBLE: return make.template operator()<CDBFieldExeNode_Double>();
    case FIELDTYPE_MEMO: return make.template operator()<CDBFieldExeNode_String>();
    case FIELDTYPE_CURVE2D: return make.template operator()<CDBFieldExeNode_Curve2d>();
    case FIELDTYPE_CURVE3D: return make.template operator()<CDBFieldExeNode_Curve3d>();
    case FIELDTYPE_SURFACE: return make.template operator()<CDBFieldExeNode_Surface>();
    case FIELDTYPE_POLYGON: return make.template operator()<CDBFieldExeNode_Polygon>();
    case FIELDTYPE_BODY: return make.template operator()<CDBFieldExeNode_Body>();
    case FIELDTYPE_BOX: return make.template operator()<CDBFieldExeNode_Box>();
    case FIELDTYPE_VECTOR2D: return make.template operator()<CDBFieldExeNode_Vector2d>();
    case FIELDTYPE_VECTOR3D: return make.template operator()<CDBFieldExeNode_Vector3d>();
    case FIELDTYPE_STREAM: return make.template operator()<CDBFieldExeNode_Stream>();
    case FIELDTYPE_INT64: return make.template operator()<CDBFieldExeNode_Int64>();
    case FIELDTYPE_BOOL: return make.template operator()<CDBFieldExeNode_Bool>();
    case FIELDTYPE_FILEADDRESS: return make.template operator()<CDBFieldExeNode_FileAddress>();
    // These types still get a node, so the path can be named in the tree, but executing it does
    // nothing.
    case FIELDTYPE_VIEWDATA:
    case FIELDTYPE_PROCEDURE:
    case FIELDTYPE_DISPLAY: return make.template operator()<CDBFieldExeNode_Void>();
    case FIELDTYPE_COORD3D: return make.template operator()<CDBFieldExeNode_Coord3d>();
    // The caller has to test for null before it links the result into a tree.
    default: return nullptr;
  }
}

}  // namespace qor
