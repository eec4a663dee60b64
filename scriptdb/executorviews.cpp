/*
 * Connects executors to the script node classes and runs a relation filter's condition as a query.
 * Three functions are gathered in one constant binding, which is installed during static
 * initialisation. A query view clones and plans its condition once, in its constructor; each later
 * request builds a fresh run frame, puts the record into it and lets the table's query optimizer
 * fill the address list. Without a condition or an optimizer the list is left as it came.
 */
#include "scriptdb/executorviews.h"

#include <algorithm>
#include <cstring>

#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/refstream.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/relfilter.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

CDBQueryOptimizer* OptimizerOf(CDBTable* table) {
  CSchemaDatabase* db = table != nullptr ? table->SchemaDatabase() : nullptr;
  return db != nullptr ? db->QueryOptimizer() : nullptr;
}

CDBExecutorView* NewQueryView(CDBExecutor* executor, CExeNode* node) {
  auto* define = dynamic_cast<CDBRelFilterDefineExeNode*>(node);
  return define != nullptr ? new CDBExecutorView_Query(executor, define) : nullptr;
}

CDBTable* OwnRecordTable(CExeNode* node) {
  auto* read = dynamic_cast<CDBFieldExeNode*>(node);
  // A node that is no field read, has no record slot or has an empty path reads no record of its
  // own, and the answer is null.
  if (read == nullptr || read->m_RecordOffset == kNoRecordSlot || read->m_FieldCount <= 0) return nullptr;
  return read->m_Fields[0]->Table();
}

exevo::ObjRef LendStream(CStream* stream) {
  // The script's handle gives back the reference it takes.
  stream->Ref();
  return CScriptStream::Adopt(stream);
}

const ExecutorBinding kBinding{&NewQueryView, &OwnRecordTable, &LendStream};

// libvorn.so holds every object of scriptdb, so this runs when it loads.
[[maybe_unused]] const bool g_installed = (InstallExecutorBinding(), true);

}  // namespace

void InstallExecutorBinding() { SetExecutorBinding(&kBinding); }

CDBExecutorView_Query::CDBExecutorView_Query(CDBExecutor* executor, CDBRelFilterDefineExeNode* define)
    : CDBExecutorView(executor, define->m_Table), define_(define) {
  CExeNodeCloneInfo clone;
  CExeNode* condition = CloneExeNode(define->Condition(), clone);
  CDBQueryOptimizer* optimizer = OptimizerOf(Table());
  if (condition != nullptr && optimizer != nullptr) {
    // Planning may put another node in the condition's place.
    std::unique_ptr<CDBTableQueryInfo> info;
    // The optimizer may exchange the node through the pointer, so no smart pointer owns it yet:
    // one set before the call could hold a node that has been replaced. On failure the node
    // current at that moment is deleted by hand.
    try {
      info.reset(optimizer->GetQueryInfo(condition, define->m_CandidateRecordOffset));
    } catch (...) {
      delete condition;
      throw;
    }
    info_ = std::move(info);
  }
  condition_.reset(condition);
}

CDBExecutorView_Query::~CDBExecutorView_Query() = default;

int32_t CDBExecutorView_Query::FillSlot() const { return define_->m_FillOffset; }

const CExeNode* CDBExecutorView_Query::DefineNode() const { return define_; }

void CDBExecutorView_Query::GetRequiredRecords(CDBRecord* record, CFileAddressList* list) {
  CDBQueryOptimizer* optimizer = OptimizerOf(Table());
  if (condition_ == nullptr || optimizer == nullptr) return;
  // The condition's record slots lie inside its globals.
  CExeNodeRuntimeInfo info;
  // The frame has at least 16 bytes: a condition size of 0 gives 16, one of 40 gives 40.
  info.BeginRun(std::max<int32_t>(16, define_->m_ConditionSize));
  // Ends the run when the query throws as well.
  struct EndRun {
    CExeNodeRuntimeInfo& info;
    ~EndRun() { info.EndRun(); }
  } end{info};
  // The slot receives the pointer itself, not the record's bytes. A filter without such a slot
  // skips this step.
  if (define_->m_ThisRecordOffset != kNoRecordSlot) {
    std::memcpy(info.GetData() + define_->m_ThisRecordOffset, &record, sizeof record);
  }
  optimizer->Query(Table(), info_.get(), condition_.get(), &info, define_->m_CandidateRecordOffset, nullptr, nullptr,
                   list, false);
}

}  // namespace qor
