/*
 * Answers, for three kinds of relation view, which records a calculated record needs and which
 * calculated records a changed record touches. A query view holds two copies of its filter
 * condition: one is queried over the filter table with the calculated record placed in the frame,
 * the other over the calculated table with the changed record placed there. While the view is
 * built, a walk over the condition registers a rebuild info for each field read. An info later
 * turns a changed record into calculated records: directly, through its view's affected query, by
 * following foreign keys backwards, or by naming them all.
 */
#include "calc/relview.h"

#include <algorithm>
#include <cstring>

#include "calc/childwalk.h"
#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/utilon/fileaddresslist.h"
#include "scriptdb/fieldnodes.h"
#include "scriptdb/relfilter.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// Both directions take the optimizer from the calculated table's database, even when the table
// being queried is the filter table.
CDBQueryOptimizer* OptimizerOf(const CDBRelView* view) {
  return CalculatedTable(view)->SchemaDatabase()->QueryOptimizer();
}

// A run of a condition: its frame holds at least the condition's globals
// and ends on every way out.
class ConditionRun {
 public:
  explicit ConditionRun(int32_t size) { info_.BeginRun(size); }
  ~ConditionRun() { info_.EndRun(); }
  ConditionRun(const ConditionRun&) = delete;
  ConditionRun& operator=(const ConditionRun&) = delete;
  CExeNodeRuntimeInfo* get() { return &info_; }
  // The frame receives the pointer and not the record, so the record must stay mapped until the
  // run ends. The slot is a byte offset, which is why the pointer is copied as bytes. With
  // kNoRecordSlot there is no place in the frame for the record and nothing is written.
  void Put(int32_t slot, CDBRecord* record) {
    if (slot != kNoRecordSlot) std::memcpy(info_.GetData() + slot, &record, sizeof record);
  }

 private:
  CExeNodeRuntimeInfo info_;
};

// Appends to list the records that field (a foreign key of its table)
// finds referring to each record of from (mapped in the referenced table).
void SearchReferring(CDBField* field, CDBTable* referenced, const CFileAddressList& from, CFileAddressList* list) {
  for (int i = 0; i < from.GetCount(); ++i) {
    RecordFreeGuard record(referenced->CreateRecordMap(from[i]));
    if (record.get() != nullptr) field->SearchBySpecifiedRecAddr(record.get(), list);
  }
}

}  // namespace

CDBTable* CalculatedTable(const CDBRelView* view) { return view->Owner()->Field()->Table(); }

// ---- this record and property table ---------------------------------------------------

CDBRelView_ThisRecord::CDBRelView_ThisRecord(CDBFieldCalculator* calculator)
    : CDBRelView(calculator, calculator->Field()->Table()) {}

void CDBRelView_ThisRecord::GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) {
  ListRecordItself(calculated, list);
}

void CDBRelView_ThisRecord::GetAffectedRecords(CDBRecord* record, CFileAddressList* list) {
  ListRecordItself(record, list);
}

CDBRelView_PropTable::CDBRelView_PropTable(CDBFieldCalculator* calculator, CDBTable* propTable)
    : CDBRelView(calculator, propTable) {}

// The answer is the same for every calculated record, so the argument is ignored. Without a
// property record the list stays as it was.
void CDBRelView_PropTable::GetRequiredRecords(CDBRecord*, CFileAddressList* list) {
  CDBRecord* prop = Table()->GetPropRecord();
  if (prop != nullptr) list->Add(prop->Addr());
}

// Nothing ties the property record to particular calculated records, so a change to it touches
// them all.
void CDBRelView_PropTable::GetAffectedRecords(CDBRecord*, CFileAddressList* list) {
  CalculatedTable(this)->GetAllRecords(list);
}

// ---- query ----------------------------------------------------------------------------

CDBRelView_Query::CDBRelView_Query(CDBFieldCalculator* calculator, CDBRelFilterDefineExeNode* define)
    : CDBRelView(calculator, define->m_Table), define_(define) {
  CExeNodeCloneInfo clone;
  requiredCondition_.reset(CloneExeNode(define->Condition(), clone));
  if (requiredCondition_ != nullptr) BuildRebuildInfos(requiredCondition_.get());
  // A condition that never reads the candidate may change its answer with
  // any record of the filter table.
  if (define->m_CandidateRecordOffset == kNoRecordSlot) {
    // Without a candidate slot the walk above can't file a filter info, so this one is filed by
    // hand and watches field 0.
    AddRebuildInfo(new CDBRelViewRebuildInfo_Filter(this, define->m_Table->GetField(0)));
  }
  clone.Clear();
  affectedCondition_.reset(CloneExeNode(requiredCondition_.get(), clone));
  CDBQueryOptimizer* optimizer = OptimizerOf(this);
  // The copy leaves its owner while the optimizer plans it and returns afterwards, so the
  // condition is still there for each later query. The candidate slot is passed as the one the
  // query varies.
  CExeNode* required = requiredCondition_.release();
  requiredInfo_.reset(optimizer->GetQueryInfo(required, define->m_CandidateRecordOffset));
  requiredCondition_.reset(required);
  // The same condition is planned in reverse: here the calculated record's slot varies and the
  // candidate is given.
  CExeNode* affected = affectedCondition_.release();
  affectedInfo_.reset(optimizer->GetQueryInfo(affected, define->m_ThisRecordOffset));
  affectedCondition_.reset(affected);
}

CDBRelView_Query::~CDBRelView_Query() = default;

int32_t CDBRelView_Query::FillSlot() const { return define_->m_FillOffset; }

const CExeNode* CDBRelView_Query::DefineNode() const { return define_; }

int32_t CDBRelView_Query::FrameSize() const {
  // The record slots lie inside the condition's globals; never below 16.
  return std::max<int32_t>(16, define_->m_ConditionSize);
}

// Walks the whole condition tree, children first, so a field read nested inside another node is
// watched too. Nodes that read no field add nothing themselves.
void CDBRelView_Query::BuildRebuildInfos(CExeNode* node) {
  if (node == nullptr) return;
  node = exevo::FusedSource(node);
  ForEachChild(node, [this](CExeNode* child) { BuildRebuildInfos(child); });
  auto* read = dynamic_cast<CDBFieldExeNode*>(node);
  if (read == nullptr || read->m_FieldCount <= 0) return;
  CDBField** path = read->m_Fields;
  const int n = read->m_FieldCount;
  const int32_t slot = read->m_RecordOffset;
  // Only a real slot names the calculated or the candidate record.
  if (slot != kNoRecordSlot && slot == define_->m_ThisRecordOffset) {
    AddRebuildInfo(new CDBRelViewRebuildInfo_Calculator(this, path[0]));
    for (int k = 1; k < n; ++k) AddRebuildInfo(new CDBRelViewRebuildInfo_Calculator_Indirect(this, path, k));
  } else if (slot != kNoRecordSlot && slot == define_->m_CandidateRecordOffset) {
    // For a candidate path f0, f1, f2 this files a plain info on f0. The loop then files one on f1
    // with prefix f0, and one on f2 with prefix f0, f1. A change anywhere along the path can thus
    // be traced back to the filter record it starts from. The branch above does the same for the
    // calculated record.
    AddRebuildInfo(new CDBRelViewRebuildInfo_Filter(this, path[0]));
    for (int k = 1; k < n; ++k) AddRebuildInfo(new CDBRelViewRebuildInfo_Filter_Indirect(this, path, k));
  } else {
    // The path starts at neither record, so there is nothing to walk back to; each field on it
    // gets an info that answers with all calculated records.
    for (int k = 0; k < n; ++k) AddRebuildInfo(new CDBRelViewRebuildInfo_Prop(this, path[k]));
  }
}

void CDBRelView_Query::GetRequiredRecords(CDBRecord* calculated, CFileAddressList* list) {
  if (requiredCondition_ == nullptr) return;
  ConditionRun run(FrameSize());
  run.Put(define_->m_ThisRecordOffset, calculated);
  // No precondition is passed here, while the affected query passes the view itself. Before
  // InitQueryExtraInfo has run, the extra info is null.
  OptimizerOf(this)->Query(Table(), requiredInfo_.get(), requiredCondition_.get(), run.get(),
                           define_->m_CandidateRecordOffset, nullptr, requiredExtra_.get(), list, false);
}

void CDBRelView_Query::GetAffectedRecords(CDBRecord* record, CFileAddressList* list) {
  if (affectedCondition_ == nullptr) return;
  ConditionRun run(FrameSize());
  run.Put(define_->m_CandidateRecordOffset, record);
  // The view goes along as the precondition, so that Accept can turn away records whose cell
  // another calculator computes.
  OptimizerOf(this)->Query(CalculatedTable(this), affectedInfo_.get(), affectedCondition_.get(), run.get(),
                           define_->m_ThisRecordOffset, this, affectedExtra_.get(), list, false);
}

// The field is looked up by index in the record's own table, which need not be the table of the
// owner's field. One field can have different calculators for different records, so the comparison
// is made for each record.
bool CDBRelView_Query::Accept(CDBRecord* record) {
  CDBField* field = record->Table()->GetField(Owner()->Field()->Index());
  return field != nullptr && field->GetRecordCalculator(record) == Owner();
}

// One extra info already present is enough to return, so a repeated call keeps what is there. If
// both came back null, the next call asks again.
void CDBRelView_Query::InitQueryExtraInfo(WChar* text) {
  if (requiredExtra_ != nullptr || affectedExtra_ != nullptr) return;
  CDBQueryOptimizer* optimizer = OptimizerOf(this);
  requiredExtra_.reset(optimizer->GetQueryExtraInfo(text, requiredCondition_.get()));
  affectedExtra_.reset(optimizer->GetRebuildExtraInfo(text, affectedCondition_.get()));
}

// ---- rebuild infos --------------------------------------------------------------------

void CDBRelViewRebuildInfo_Calculator::GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) {
  // The field was read through the calculated record's slot, so the changed record is itself the
  // calculated one and no query is needed.
  if (changed->Table() == CalculatedTable(Owner())) list->Add(changed->Addr());
}

void CDBRelViewRebuildInfo_Filter::GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) {
  Owner()->GetAffectedRecords(changed, list);
}

void CDBRelViewRebuildInfo_Prop::GetAffectedRecords(CDBRecord*, CFileAddressList* list) {
  CalculatedTable(Owner())->GetAllRecords(list);
}

// The length must be at least 1, because WalkBack starts at the last prefix field. The prefix is
// copied, so the info doesn't depend on the node's array.
CDBRelViewRebuildInfo_Indirect::CDBRelViewRebuildInfo_Indirect(CDBRelView* owner, CDBField* const* path,
                                                               int length)
    : CDBRelViewRebuildInfo(owner, path[length]), prefix_(new CDBField*[static_cast<size_t>(length)]),
      length_(length) {
  std::copy(path, path + length, prefix_.get());
}

bool CDBRelViewRebuildInfo_Indirect::SameRebuildInfo(const CDBRelViewRebuildInfo* other) const {
  // The cast below relies on the base comparison to turn away infos of other kinds. Lengths are
  // compared before the fields, so the shorter prefix is never read past its end.
  if (!CDBRelViewRebuildInfo::SameRebuildInfo(other)) return false;
  const auto* indirect = static_cast<const CDBRelViewRebuildInfo_Indirect*>(other);
  return indirect->length_ == length_ && std::equal(prefix_.get(), prefix_.get() + length_, indirect->prefix_.get());
}

FileAddress CDBRelViewRebuildInfo_Indirect::GetRealRecAddr(const FileAddress& address) const {
  FileAddress at = address;
  for (int i = 0; i < length_ && at.page != -1; ++i) {
    CDBField* field = prefix_[static_cast<size_t>(i)];
    RecordFreeGuard record(field->Table()->CreateRecordMap(at));
    // An address that can't be mapped ends the walk with a default address, not with the last one
    // reached.
    if (record.get() == nullptr) return FileAddress{};
    at = field->GetSpecifiedRecAddr(record.get());
  }
  return at;
}

// With prefix f0, f1 and a changed record in the table f1 refers to, the first search finds the
// records whose f1 names it. The loop then runs once, for i = 0, and finds the records whose f0
// names one of those. With a prefix of one field the loop doesn't run.
void CDBRelViewRebuildInfo_Indirect::WalkBack(CDBRecord* changed, CFileAddressList* list) const {
  CFileAddressList current;
  prefix_[static_cast<size_t>(length_ - 1)]->SearchBySpecifiedRecAddr(changed, &current);
  for (int i = length_ - 2; i >= 0; --i) {
    CFileAddressList next;
    // The current addresses belong to the table of prefix field i + 1, so they must be mapped
    // there before field i is searched.
    SearchReferring(prefix_[static_cast<size_t>(i)], prefix_[static_cast<size_t>(i + 1)]->Table(), current, &next);
    current = std::move(next);
  }
  list->Append(current);
}

void CDBRelViewRebuildInfo_Calculator_Indirect::GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) {
  // The path starts at the calculated record, so the records walked back to are already the
  // answer.
  WalkBack(changed, list);
}

void CDBRelViewRebuildInfo_Filter_Indirect::GetAffectedRecords(CDBRecord* changed, CFileAddressList* list) {
  CFileAddressList filtered;
  WalkBack(changed, &filtered);
  // The walk ends in the table of the first prefix field, so the addresses are mapped there. Each
  // filter record found is then put to the view's affected query.
  CDBTable* table = PrefixField(0)->Table();
  for (int i = 0; i < filtered.GetCount(); ++i) {
    RecordFreeGuard record(table->CreateRecordMap(filtered[i]));
    if (record.get() != nullptr) Owner()->GetAffectedRecords(record.get(), list);
  }
}

}  // namespace qor
