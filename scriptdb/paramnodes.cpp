/*
 * Builds the arguments that hand database objects to native functions. Execute takes a place in
 * the argument block, writes its pointers there and moves on to the next parameter; after the call
 * FreeData reads them back from the same address, releases what was made and moves on likewise.
 * What a call made is thus found through its block, not through the node, apart from the one
 * handle a this-field-record node keeps for reuse. The object parameters share this flow and
 * supply only Create and Release.
 */
#include "scriptdb/paramnodes.h"

#include <cstring>
#include <memory>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/exevo/fusednodes.h"
#include "scriptdb/recordview.h"
#include "scriptdb/relfilter.h"
#include "scriptdb/thisfieldrecord.h"
#include "scriptdb/viewnodes.h"
#include "table/record.h"

namespace qor {

namespace {

template <class T>
T LoadPlace(const void* address) {
  // Copying the bytes asks nothing of the address's alignment or type.
  T value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

}  // namespace

void CFieldRecordParamExeNode_Field::ReleaseRecord(CDBRecord* record) const {
  // A one-field path follows no key, so its record is the slot's own and must stay alive.
  if (record && m_FieldCount > 1) record->Free();
}

void CFieldRecordParamExeNode_Field::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  // One 16-byte place: the field pointer at 0, the record pointer at 8. FreeData relies on this
  // layout.
  char* place = info->TakeBlockPlace(16);
  CDBField* field = LastField();
  CDBRecord* record = GetRecord(info);
  std::memcpy(place, &field, 8);
  std::memcpy(place + 8, &record, 8);
  ExecuteNext(info);
}

void CFieldRecordParamExeNode_Field::FreeData(void* address) {
  ReleaseRecord(LoadPlace<CDBRecord*>(static_cast<char*>(address) + 8));
  FreeNext(address);
}

CExeNode* CFieldRecordParamExeNode_Field::Clone(CExeNodeCloneInfo& info) const {
  // The constructor takes ownership of the array, so the copy needs one of its own from
  // CloneFields.
  auto* copy = new CFieldRecordParamExeNode_Field(CloneExeNode(GetRight(), info), CloneFields(), m_FieldCount,
                                                  m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

namespace {

// The handle lent for the innermost native call on this thread that has one.
thread_local const CThisFieldRecord* t_lentHandle = nullptr;

}  // namespace

// Null is ruled out first because t_lentHandle is null when nothing is lent. A nested call
// replaces the noted handle and its FreeData clears it without restoring the outer one, so false
// does not mean that a handle is dead.
bool IsLentThisFieldRecord(const void* handle) { return handle != nullptr && handle == t_lentHandle; }

CThisFieldRecordParamExeNode::CThisFieldRecordParamExeNode(CExeNode* next, CDBField** fields, int32_t fieldCount,
                                                           int32_t recordOffset)
    : CFieldRecordParamExeNode_Field(next, fields, fieldCount, recordOffset, 8) {}

// Handles made for overlapping calls are not kept here; FreeData deletes those.
CThisFieldRecordParamExeNode::~CThisFieldRecordParamExeNode() { delete m_Handle; }

void CThisFieldRecordParamExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  char* place = info->TakeBlockPlace(8);
  CDBRecord* record = GetRecord(info);
  CThisFieldRecord* handle = nullptr;
  try {
    // The exchange lets one call at a time win the node's handle. If an outer call holds it, a
    // nested call reads true and makes its own. Acquire pairs with the release in FreeData, so the
    // winner sees the fields as the last user left them.
    if (!m_Lent.exchange(true, std::memory_order_acquire)) {
      try {
        if (!m_Handle) m_Handle = new CThisFieldRecord(nullptr, nullptr);
      } catch (...) {
        // Without this reset a failed allocation would leave the flag set, and the node could
        // never lend its handle again.
        m_Lent.store(false, std::memory_order_release);
        throw;
      }
      handle = m_Handle;
      handle->m_Field = LastField();
      handle->m_Record = record;
    } else {
      handle = new CThisFieldRecord(LastField(), record);
    }
  } catch (...) {
    // No handle holds the record yet, so it has to be released here.
    ReleaseRecord(record);
    throw;
  }
  std::memcpy(place, &handle, 8);
  // Set for both kinds of handle, the node's own and one made for this call.
  t_lentHandle = handle;
  ExecuteNext(info);
}

void CThisFieldRecordParamExeNode::FreeData(void* address) {
  if (auto* handle = LoadPlace<CThisFieldRecord*>(address)) {
    // Forgotten before the handle is deleted, so a later object at the same address is not taken
    // for a lent one.
    if (t_lentHandle == handle) t_lentHandle = nullptr;
    ReleaseRecord(handle->m_Record);
    if (handle == m_Handle) {
      // The fields are cleared before the flag drops, since another call may take the handle as
      // soon as it does.
      handle->m_Field = nullptr;
      handle->m_Record = nullptr;
      m_Lent.store(false, std::memory_order_release);
    } else {
      delete handle;
    }
  }
  FreeNext(address);
}

CExeNode* CThisFieldRecordParamExeNode::Clone(CExeNodeCloneInfo& info) const {
  // The copy starts with no handle and nothing lent.
  auto* copy =
      new CThisFieldRecordParamExeNode(CloneExeNode(GetRight(), info), CloneFields(), m_FieldCount, m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

// ---- field views, views and models ------------------------------------------

void CObjectParamExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  char* place = info->TakeBlockPlace(8);
  void* object = Create(info);
  std::memcpy(place, &object, 8);
  ExecuteNext(info);
}

void CObjectParamExeNode::FreeData(void* address) {
  // A null place means Create gave nothing, so Release gets only real objects.
  if (void* object = LoadPlace<void*>(address)) Release(object);
  FreeNext(address);
}

void CObjectParamExeNode::StoreScriptArg(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  // Create is not called on this path; the zeroed frame place is the null the script sees.
  std::memset(info->TakeFramePlace(8), 0, 8);
  StoreNext(info);
}

namespace {

template <class T>
T* ValueAs(CExeNode* value) {
  // The cast is tried on what FusedSource gives, not on value itself. A node of another type
  // yields null, and Create then passes a null object.
  return dynamic_cast<T*>(exevo::FusedSource(value));
}

}  // namespace

void* CFieldViewParamExeNode::Create(CExeNodeRuntimeInfo* info) {
  auto* node = ValueAs<CDBRelFilterExeNode_FieldView>(GetValue());
  return node ? node->CreateFieldView(info) : nullptr;
}

// The cast back from void* must name the type Create made, or the wrong destructor would run.
void CFieldViewParamExeNode::Release(void* object) { delete static_cast<CDBFieldView*>(object); }

void* CViewParamExeNode::Create(CExeNodeRuntimeInfo* info) {
  auto* node = ValueAs<CDBViewExeNode>(GetValue());
  CDBView* view = nullptr;
  return node ? node->CreateView(info, view) : nullptr;
}

void CViewParamExeNode::Release(void* object) {
  // The view goes back to the node that created it, found by the same lookup as in Create, as
  // FreeView decides how it is freed.
  if (auto* node = ValueAs<CDBViewExeNode>(GetValue())) node->FreeView(object);
}

void* CModelParamExeNode::Create(CExeNodeRuntimeInfo* info) {
  auto* node = ValueAs<CDBModelExeNode>(GetValue());
  return node ? node->CreateModel(info) : nullptr;
}

void CModelParamExeNode::Release(void* object) { delete static_cast<CDBModel*>(object); }

// Both clones stay guarded until the constructor has returned, since a throw from new would
// otherwise leak them. They are released right after, because the copy owns them from then on.
#define VORN_OBJECT_PARAM_CLONE(Class)                                                                   \
  CExeNode* Class::Clone(CExeNodeCloneInfo& info) const {                                              \
    std::unique_ptr<CExeNode> value(CloneExeNode(GetLeft(), info));                                    \
    std::unique_ptr<CExeNode> next(CloneExeNode(GetRight(), info));                                   \
    auto* copy = new Class(value.get(), next.get());                                                   \
    value.release();                                                                                   \
    next.release();                                                                                    \
    copy->CopyNodeState(*this);                                                                        \
    info.Add(this, copy);                                                                              \
    return copy;                                                                                       \
  }
VORN_OBJECT_PARAM_CLONE(CFieldViewParamExeNode)
VORN_OBJECT_PARAM_CLONE(CViewParamExeNode)
VORN_OBJECT_PARAM_CLONE(CModelParamExeNode)
#undef VORN_OBJECT_PARAM_CLONE

}  // namespace qor
