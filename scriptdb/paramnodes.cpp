#include "scriptdb/paramnodes.h"

#include <cstring>

#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"
#include "scriptdb/thisfieldrecord.h"
#include "table/record.h"

namespace qor {

namespace {

template <class T>
T LoadPlace(const void* address) {
  T value;
  std::memcpy(&value, address, sizeof value);
  return value;
}

}  // namespace

void CFieldRecordParamExeNode_Field::ReleaseRecord(CDBRecord* record) const {
  if (record && m_FieldCount > 1) record->Free();
}

void CFieldRecordParamExeNode_Field::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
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
  auto* copy = new CFieldRecordParamExeNode_Field(CloneExeNode(GetRight(), info), CloneFields(), m_FieldCount,
                                                  m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

void CThisFieldRecordParamExeNode::Execute(CExeNodeRuntimeInfo* info) {
  if (!info) return;
  char* place = info->TakeBlockPlace(8);
  CDBRecord* record = GetRecord(info);
  CThisFieldRecord* handle;
  try {
    handle = new CThisFieldRecord(LastField(), record);
  } catch (...) {
    ReleaseRecord(record);
    throw;
  }
  std::memcpy(place, &handle, 8);
  ExecuteNext(info);
}

void CThisFieldRecordParamExeNode::FreeData(void* address) {
  if (auto* handle = LoadPlace<CThisFieldRecord*>(address)) {
    ReleaseRecord(handle->m_Record);
    delete handle;
  }
  FreeNext(address);
}

CExeNode* CThisFieldRecordParamExeNode::Clone(CExeNodeCloneInfo& info) const {
  auto* copy =
      new CThisFieldRecordParamExeNode(CloneExeNode(GetRight(), info), CloneFields(), m_FieldCount, m_RecordOffset);
  copy->CopyNodeState(*this);
  info.Add(this, copy);
  return copy;
}

}  // namespace qor
