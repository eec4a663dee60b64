/*
 * Runs a condition tree over a table's records and collects the addresses of those for which it
 * holds. Query lists the candidates, maps them one at a time into record handles and lends each
 * handle to the condition through the frame's record slot. The extra-information hooks supply
 * nothing by default, and Query does not read the plan it is given.
 */
#include "table/queryoptimizer.h"

#include <cstring>

#include "platform/exevo/exenode.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

// Guards and conditions share one array whose entries start as null: 2 guards and 1 condition give
// three null pointers.
CDBTableQueryInfoItem::CDBTableQueryInfoItem(int guardCount, int conditionCount, int tag)
    : m_tag(tag),
      m_guardCount(guardCount),
      m_conditionCount(conditionCount),
      m_nodes(new CExeNode*[static_cast<size_t>(guardCount + conditionCount)]()) {}

CDBQueryExtraInfo* CDBQueryOptimizer::GetQueryExtraInfo(WChar*, CExeNode*) { return nullptr; }
CDBQueryExtraInfo* CDBQueryOptimizer::GetRebuildExtraInfo(WChar*, CExeNode*) { return nullptr; }
bool CDBQueryOptimizer::IgnoreRebuildInfo(CDBField*) { return false; }

CDBTableQueryInfo* CDBQueryOptimizer::GetQueryInfo(CExeNode*&, int) { return new CDBTableQueryInfo; }

namespace {

void ListAll(CDBTable* table, CFileAddressList& list, bool instanceOnly) {
  if (instanceOnly) {
    if (table->InstanceRecordCount() > 0) table->GetAllInstanceRecords(&list);
  } else if (table->RecordCount() > 0) {
    table->GetAllRecords(&list, false);
  }
}

// Stores the pointer itself, not the record's bytes; null empties the slot.
void PutRecord(CExeNodeRuntimeInfo* frame, int slot, CDBRecord* record) {
  std::memcpy(frame->SlotAddress(slot, true), &record, sizeof record);
}

}  // namespace

void CDBQueryOptimizer::Query(CDBTable* table, CDBTableQueryInfo*, CExeNode* condition,
                              CExeNodeRuntimeInfo* frame, int recordSlot, CDBQueryPrecondition* precondition,
                              CDBQueryExtraInfo*, CFileAddressList* result, bool instanceOnly) {
  if (table == nullptr || condition == nullptr || frame == nullptr || result == nullptr) return;
  // Index searches would only narrow the candidates: every record listed
  // is a candidate, and the condition decides for each.
  if (recordSlot == kNoRecordSlot && !condition->GetBool(frame)) return;
  CFileAddressList candidates;
  ListAll(table, candidates, instanceOnly);
  // The condition has already held once for the whole table, so without a precondition no record
  // needs mapping.
  if (recordSlot == kNoRecordSlot && precondition == nullptr) {
    result->Append(candidates);
    return;
  }
  // Matches gather here first, so an exception midway leaves result untouched.
  CFileAddressList found;
  for (int k = 0; k < candidates.GetCount(); ++k) {
    CDBRecord* record = table->CreateRecordMap(candidates[k]);
    if (record == nullptr) continue;
    RecordFreeGuard free(record);
    if (precondition != nullptr && !precondition->Accept(record)) continue;
    if (recordSlot == kNoRecordSlot) {
      found.Add(candidates[k]);
      continue;
    }
    PutRecord(frame, recordSlot, record);
    bool holds = false;
    try {
      holds = condition->GetBool(frame);
    } catch (...) {
      // The slot is cleared before unwinding lets the guard free the handle it points to.
      PutRecord(frame, recordSlot, nullptr);
      throw;
    }
    // The handle goes back now: the slot must not keep it.
    PutRecord(frame, recordSlot, nullptr);
    if (holds) found.Add(candidates[k]);
  }
  result->Append(found);
}

CDBQueryOptimizer* DefaultQueryOptimizer() {
  static CDBDefaultQueryOptimizer optimizer;
  return &optimizer;
}

}  // namespace qor
