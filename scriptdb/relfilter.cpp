/*
 * Evaluates script expressions over a relation filter's record list, which lies in a 24-byte slot
 * of the run's frame. A reader asks its define node for the slot, computes the row from its index
 * child, maps the listed record and, for a field path, follows the foreign keys to the record
 * holding the last field. The handle is freed after the read, except in the parameter node, which
 * leaves it in the argument block until FreeData. Cloning needs cooperation: the define node
 * registers its copy with the clone info, and each reader's copy asks to have its define pointer
 * redirected there.
 */
#include "scriptdb/relfilter.h"

#include <atomic>
#include <cstring>

#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {
namespace {

// A mapped stream seen by the execution nodes.
class StreamObject final : public exevo::IObject {
 public:
  // Takes over the caller's stream reference without adding one; the destructor gives it back.
  explicit StreamObject(CStream* stream) : m_Stream(stream) {}
  void AddRef() override { m_Refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    // Acquire-release order makes the writes of other holders visible to the thread that drops the
    // last reference and deletes the object.
    if (m_Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  // Private, so outside code cannot delete the object and has to go through Release.
  ~StreamObject() override { m_Stream->Unref(); }
  CStream* m_Stream;
  std::atomic<int> m_Refs{1};
};

exevo::Vec3d ToExe(const CVec3<double>& v) { return {v.x, v.y, v.z}; }

}  // namespace

exevo::ObjRef ReadStringValue(CDBField* field, CDBRecord* record) {
  if (!record) return {};
  CString* text = field->CreateStringMap(record);
  if (!text) return {};
  exevo::ObjRef value = exevo::MakeText(text->GetText(), static_cast<size_t>(text->GetLength()));
  // The text is released only after MakeText has read its characters; a null text returned earlier
  // and holds no reference.
  text->Unref();
  return value;
}

exevo::ObjRef ReadStreamValue(CDBField* field, CDBRecord* record) {
  if (!record) return {};
  CStream* stream = field->CreateStreamMap(record);
  if (!stream) return {};
  // Unlike the string case, the stream is not released here: its reference passes to the
  // StreamObject, whose own initial count of 1 passes to the ObjRef.
  return exevo::ObjRef::Adopt(new StreamObject(stream));
}

// ---- the define node -------------------------------------------------------

CDBRelFilterDefineExeNode::CDBRelFilterDefineExeNode(CDBTable* table, int32_t fillOffset, int32_t slotOffset,
                                                     int32_t thisRecordOffset, int32_t candidateRecordOffset,
                                                     CExeNode* condition)
    : COneChildExeNode(condition),
      m_Table(table),
      m_FillOffset(fillOffset),
      m_SlotOffset(slotOffset),
      m_ThisRecordOffset(thisRecordOffset),
      m_CandidateRecordOffset(candidateRecordOffset) {}

CExeNode* CDBRelFilterDefineExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* copy = new CDBRelFilterDefineExeNode(m_Table, m_FillOffset, m_SlotOffset, m_ThisRecordOffset,
                                             m_CandidateRecordOffset, nullptr);
  // Deletes the half-built copy if cloning the condition throws.
  std::unique_ptr<CExeNode> guard(copy);
  copy->SetChild(CloneExeNode(GetChild(), info));
  // The constructor does not take this size, so without this line the copy would fall back to the
  // default of 16.
  copy->m_ConditionSize = m_ConditionSize;
  copy->CopyNodeState(*this);
  // Records the pair of original and copy, which RedirectDefine relies on to move readers to this
  // copy.
  info.Add(this, copy);
  return guard.release();
}

DBRelGraphRecordFromList* CDBRelFilterDefineExeNode::Slot(CExeNodeRuntimeInfo* info) const {
  // The whole slot has to fit in the frame: with 40 bytes of data, offset 16 passes and offset 20
  // would end at 44 and gives null. A null slot then counts as an empty list.
  if (!info || !info->GetData() || m_SlotOffset < 0 || m_SlotOffset + 24 > info->GetDataSize()) return nullptr;
  return reinterpret_cast<DBRelGraphRecordFromList*>(info->GetData() + m_SlotOffset);
}

void CDBRelFilterDefineRef::RedirectDefine(CDBRelFilterDefineRef& copy, CExeNodeCloneInfo& info) const {
  // The copy was built with the original define node, so its pointer is passed by address to be
  // patched. Left alone, it would keep using the original's table and slot offset.
  info.Redirect(&copy.m_pDefine, m_pDefine);
}

CDBField** CDBFieldPath::CloneFields() const {
  // At least one element is allocated, so a count of 0 or below still gives a valid array. Only
  // the pointers are copied; the fields themselves stay shared. The array must be freed with
  // delete[].
  auto* copy = new CDBField*[static_cast<size_t>(m_FieldCount > 0 ? m_FieldCount : 1)];
  for (int32_t i = 0; i < m_FieldCount; ++i) copy[i] = m_Fields[i];
  return copy;
}

// ---- readers ---------------------------------------------------------------

int32_t CDBRelFilterFromCountExeNode_Int::CalcInt(CExeNodeRuntimeInfo* info) {
  return FromListCount(Define()->Slot(info));
}

CExeNode* CDBRelFilterFromCountExeNode_Int::Clone(CExeNodeCloneInfo& info) const {
  auto* copy = new CDBRelFilterFromCountExeNode_Int(Define());
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  return copy;
}

namespace {

// Shared first step of the record readers. The result is a new handle the caller must free, or
// null when the index child or table is missing, the row lies outside the list or the listed
// address is null.
CDBRecord* MapListed(CDBRelFilterDefineExeNode* define, CExeNode* index, CExeNodeRuntimeInfo* info) {
  if (!index || !define->m_Table) return nullptr;
  const int32_t row = index->GetInt(info);
  const FileAddress at = FromListRecord(define->Slot(info), row);
  return at.IsNull() ? nullptr : define->m_Table->CreateRecordMap(at);
}

}  // namespace

CDBRecord* CDBRelFilterRecordExeNode::CreateRecordMap(CExeNodeRuntimeInfo* info) {
  return MapListed(Define(), GetChild(), info);
}

void* CDBRelFilterRecordGetTableExeNode::CalcPointer(CExeNodeRuntimeInfo* info) {
  RecordFreeGuard r(CreateRecordMap(info));
  // The record is asked for its table, because define->m_Table is only the table the filter was
  // declared with. The pointer is fetched before the guard frees the record.
  return r.get() ? r.get()->Table() : nullptr;
}

CExeNode* CDBRelFilterRecordGetTableExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* copy = new CDBRelFilterRecordGetTableExeNode(Define(), nullptr);
  std::unique_ptr<CExeNode> guard(copy);
  copy->SetChild(CloneExeNode(GetChild(), info));
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  return guard.release();
}

CDBRecord* CDBRelFilterExeNode::CreateRecordMap(CExeNodeRuntimeInfo* info) {
  // Rejecting an empty path here lets the typed reads index m_FieldCount - 1 once they hold a
  // record.
  if (m_FieldCount < 1) return nullptr;
  // MapListed made the start handle, so ownership goes to the walk, which frees it when moving on.
  // With one field the listed record itself comes back.
  return FollowFieldPath(MapListed(Define(), GetChild(), info), true, m_Fields.get(), m_FieldCount);
}

namespace {

// Covers the part of cloning that is the same for the typed readers. RedirectDefine is protected,
// so each Clone calls it itself on the returned copy.
template <class Node>
CExeNode* CloneReader(const Node& node, CExeNodeCloneInfo& info) {
  auto* copy = new Node(node.Define(), node.CloneFields(), node.FieldCount(), nullptr);
  std::unique_ptr<CExeNode> guard(copy);
  copy->SetChild(CloneExeNode(node.GetChild(), info));
  return guard.release();
}

}  // namespace

// Each typed read maps the record, reads the last field through its read
// guard (the public getters) and frees the record; no record gives the
// type's empty value.
#define RELFILTER_READ(Name, T, Empty, Read)                                   \
  T CDBRelFilterExeNode_##Name::Calc##Name(CExeNodeRuntimeInfo* info) {        \
    RecordFreeGuard r(CreateRecordMap(info));                                           \
    if (!r.get()) return Empty;                                               \
    CDBField* f = m_Fields[m_FieldCount - 1];                                  \
    return Read;                                                               \
  }                                                                            \
  CExeNode* CDBRelFilterExeNode_##Name::Clone(CExeNodeCloneInfo& info) const { \
    CExeNode* copy = CloneReader(*this, info);                                 \
    auto* typed = static_cast<CDBRelFilterExeNode_##Name*>(copy);              \
    typed->CopyNodeState(*this);                                               \
    RedirectDefine(*typed, info);                                              \
    return copy;                                                               \
  }

// A missing record yields the empty value here, where CDBFieldView throws. A script therefore sees
// 0 both for a row outside the list and for a stored 0.
RELFILTER_READ(Int, int32_t, 0, f->GetInteger(r.get()))
RELFILTER_READ(Int64, int64_t, 0, f->GetInt64(r.get()))
RELFILTER_READ(Double, double, exevo::QuietNaN(), f->GetDouble(r.get()))
RELFILTER_READ(Bool, bool, false, f->GetBool(r.get()))
RELFILTER_READ(String, exevo::ObjRef, exevo::ObjRef(), ReadStringValue(f, r.get()))
RELFILTER_READ(Stream, exevo::ObjRef, exevo::ObjRef(), ReadStreamValue(f, r.get()))
// No field holds geometry yet: a present record is a type error.
RELFILTER_READ(Curve2d, exevo::ObjRef, exevo::ObjRef(), ((void)f, throw kDataTypeError, exevo::ObjRef()))
RELFILTER_READ(Curve3d, exevo::ObjRef, exevo::ObjRef(), ((void)f, throw kDataTypeError, exevo::ObjRef()))
RELFILTER_READ(Surface, exevo::ObjRef, exevo::ObjRef(), ((void)f, throw kDataTypeError, exevo::ObjRef()))
RELFILTER_READ(Polygon, exevo::ObjRef, exevo::ObjRef(), ((void)f, throw kDataTypeError, exevo::ObjRef()))
RELFILTER_READ(Body, exevo::ObjRef, exevo::ObjRef(), ((void)f, throw kDataTypeError, exevo::ObjRef()))
RELFILTER_READ(Vector2d, exevo::Vec2d, exevo::EmptyVec2d(),
               ([&] {
                 // The lambda turns two statements into the one expression the macro's Read
                 // argument needs; the outer parentheses keep its commas from splitting that
                 // argument.
                 const CVec2<double> v = f->GetVector2d(r.get());
                 return exevo::Vec2d{v.x, v.y};
               }()))
RELFILTER_READ(Vector3d, exevo::Vec3d, exevo::EmptyVec3d(), ToExe(f->GetVector3d(r.get())))
RELFILTER_READ(Box, exevo::Box3d, exevo::EmptyBox(),
               ([&] {
                 const CBox3<double> b = f->GetBox(r.get());
                 return exevo::Box3d{ToExe(b.min), ToExe(b.max)};
               }()))
#undef RELFILTER_READ

void CFieldRecordParamExeNode_Filter::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  // The 16 bytes hold the field pointer at 0 and the record pointer at 8, the layout FreeData
  // relies on. An empty path leaves both null.
  char* place = info->TakeBlockPlace(16);
  CDBField* field = m_FieldCount > 0 ? m_Fields[m_FieldCount - 1] : nullptr;
  CDBRecord* record = CDBRelFilterExeNode::CreateRecordMap(info);
  std::memcpy(place, &field, 8);
  // The handle is not freed here, since the native call still uses it; FreeData does that
  // afterwards.
  std::memcpy(place + 8, &record, 8);
  ExecuteNext(info);
}

void CFieldRecordParamExeNode_Filter::FreeData(void* address) {
  CDBRecord* record;
  // Only the record is taken from the block, as the field pointer is not owned. Null means no
  // record was reached.
  std::memcpy(&record, static_cast<char*>(address) + 8, 8);
  if (record) record->Free();  // always a fresh mapping
  FreeNext(address);
}

CExeNode* CFieldRecordParamExeNode_Filter::Clone(CExeNodeCloneInfo& info) const {
  auto* copy = new CFieldRecordParamExeNode_Filter(nullptr, Define(), CloneFields(), m_FieldCount, nullptr);
  std::unique_ptr<CExeNode> guard(copy);
  // The node has two sets of children, so each call names its base: the next parameter goes in
  // through CTwoChildExeNode and the index expression through COneChildExeNode.
  copy->CTwoChildExeNode::SetChild(1, CloneExeNode(GetRight(), info));
  copy->COneChildExeNode::SetChild(CloneExeNode(COneChildExeNode::GetChild(), info));
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  info.Add(this, copy);
  return guard.release();
}

CExeNode* CDBRelFilterExeNode_FieldView::Clone(CExeNodeCloneInfo& info) const {
  // There is no index child to clone, because the native function chooses the row on the view.
  auto* copy = new CDBRelFilterExeNode_FieldView(Define(), CloneFields(), m_FieldCount);
  copy->CopyNodeState(*this);
  RedirectDefine(*copy, info);
  return copy;
}

CDBFieldView* CDBRelFilterExeNode_FieldView::CreateFieldView(CExeNodeRuntimeInfo* info) const {
  // The view borrows the path array and the slot, so it must not outlive this node or the run's
  // frame. A null slot gives a view with a count of 0.
  return new CDBFieldView(nullptr, m_Fields.get(), m_FieldCount, Define()->Slot(info));
}

}  // namespace qor
