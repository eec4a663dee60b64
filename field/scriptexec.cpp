#include "field/scriptexec.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/vorncompiler.h"
#include "field/cellscripts.h"
#include "field/field.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/os/format.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/queryoptimizer.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// One run of a program on a record; the frame is ended on every way out.
void RunProgram(CExeNode* root, int32_t recordSlot, int32_t frameSize, CDBRecord* record) {
  if (root == nullptr) return;
  CExeNodeRuntimeInfo info;
  info.BeginRun(frameSize);
  struct EndRun {
    CExeNodeRuntimeInfo& info;
    ~EndRun() { info.EndRun(); }
  } end{info};
  if (recordSlot != kMissingSlot) std::memcpy(info.GetData() + recordSlot, &record, sizeof record);
  root->Execute(&info);
}

CExeNode* TakeRoot(CCompilerInfo* unit) {
  if (unit == nullptr || CompileErrorOf(unit) != nullptr) return nullptr;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  return value != nullptr ? value->GetExeNode(true) : nullptr;
}

}  // namespace

CDBExecutor_Script::CDBExecutor_Script(CExeNode* root, int32_t recordSlot, int32_t frameSize,
                                       CExeNode* callNode)
    : root_(root), recordSlot_(recordSlot), frameSize_(frameSize), callNode_(callNode) {}

CDBExecutor_Script::~CDBExecutor_Script() { delete root_; }

// Relation views of executors come with the relationship engine.
void CDBExecutor_Script::Initialize(CExeNode*) {}

void CDBExecutor_Script::Execute(CDBRecord* record) { RunProgram(root_, recordSlot_, frameSize_, record); }

// ---- relation views, relation fields and their hash --------------------------------

bool CDBRelViewRebuildInfo::SameRebuildInfo(const CDBRelViewRebuildInfo* other) const {
  return other != nullptr && other->Type() == Type() && other->Field() == Field();
}

int CDBRelView::AddRebuildInfo(CDBRelViewRebuildInfo* info) {
  std::unique_ptr<CDBRelViewRebuildInfo> owned(info);
  CDBTable* table = owner_ != nullptr && owner_->Field() != nullptr ? owner_->Field()->Table() : nullptr;
  CSchemaDatabase* db = table != nullptr ? table->SchemaDatabase() : nullptr;
  if (db != nullptr && db->QueryOptimizer()->IgnoreRebuildInfo(info->Field())) return -1;
  for (size_t i = 0; i < infos_.size(); ++i) {
    if (infos_[i]->SameRebuildInfo(info)) return static_cast<int>(i);
  }
  infos_.push_back(std::move(owned));
  return static_cast<int>(infos_.size()) - 1;
}

CDBRelField::CDBRelField(CDBFieldCalculator* owner, CDBField** path, int length, int viewIndex)
    : owner_(owner), path_(path), length_(length), viewIndex_(viewIndex) {
  if (length_ <= 0 || owner_ == nullptr || viewIndex_ < 0 || viewIndex_ >= owner_->RelViewCount()) return;
  CDBTable* table = owner_->RelView(viewIndex_)->Table();
  CDBField* own = table != nullptr ? table->GetField(path_[0]->Index()) : nullptr;
  if (own != nullptr) path_[0] = own;
}

FileAddress CDBRelField::GetNextRecAddr(int i, const FileAddress& address) const {
  CDBField* field = Field(i);
  RecordFreeGuard record(field->Table()->CreateRecordMap(address));
  if (record.get() == nullptr) return FileAddress{};
  return field->GetSpecifiedRecAddr(record.get());
}

CDBRelFieldHash::~CDBRelFieldHash() {
  for (DBRelFieldHashItem*& head : chains_) {
    while (head != nullptr) {
      DBRelFieldHashItem* next = head->next;
      delete head;
      head = next;
    }
  }
}

int CDBRelFieldHash::GetIndex(const CDBField* field) {
  const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field) & 0x7FFFFFFFu);
  return static_cast<int>(key % m_BucketCount);
}

void CDBRelFieldHash::Add(CDBRelField* field, int position) {
  CDBField* at = field->Field(position);
  if (at->IsDelayCalc()) ThrowDelayedFieldInput(at, field->Owner() != nullptr ? field->Owner()->Field() : nullptr);
  DBRelFieldHashItem*& head = chains_[GetIndex(at)];
  head = new DBRelFieldHashItem{field, position, head};
}

void CDBRelFieldHash::Delete(CDBRelField* field, int position) {
  for (DBRelFieldHashItem** link = &chains_[GetIndex(field->Field(position))]; *link != nullptr;
       link = &(*link)->next) {
    DBRelFieldHashItem* item = *link;
    if (item->field == field && item->position == position) {
      *link = item->next;
      delete item;
      return;
    }
  }
}

DBRelFieldHashItem* CDBRelFieldHash::First(const CDBField* field) const {
  DBRelFieldHashItem* item = chains_[GetIndex(field)];
  while (item != nullptr && item->field->Field(item->position) != field) item = item->next;
  return item;
}

DBRelFieldHashItem* CDBRelFieldHash::Next(const DBRelFieldHashItem* item) const {
  const CDBField* field = item->field->Field(item->position);
  DBRelFieldHashItem* next = item->next;
  while (next != nullptr && next->field->Field(next->position) != field) next = next->next;
  return next;
}

void ThrowDelayedFieldInput(const CDBField* input, const CDBField* calculated) {
  thread_local std::u16string message;
  const WChar* none = u"";
  message = os::FormatWide(u"字段%s为延迟计算节点，不应该影响字段(%s_%s)结算", input->Name(),
                           calculated != nullptr ? calculated->Table()->Name() : none,
                           calculated != nullptr ? calculated->Name() : none);
  throw static_cast<const char16_t*>(message.c_str());
}

// ---- calculators ----------------------------------------------------------------------

namespace {

CalculatorAnalyzer g_analyzer = nullptr;

// A frame's filter slot: the entry count at byte 8, the entry array at 16.
// Frames are only 4-byte aligned, so the slot is written byte-wise.
constexpr int kSlotSize = 24;
constexpr int kSlotCount = 8;
constexpr int kSlotItems = 16;

struct SlotEntry {
  int32_t viewIndex;
  FileAddress record;
};
static_assert(sizeof(SlotEntry) == 12, "a listed record takes 12 bytes");

// Runtime infos for calculator runs, kept per thread so that a run does not
// set up a fresh stack chunk for every cell. A run nested in another (a read
// that calculates a pending cell) takes an info of its own.
class RunInfoLease {
 public:
  RunInfoLease() {
    Node*& idle = t_idle.head;
    if (idle != nullptr) {
      node_ = std::exchange(idle, idle->next);
    } else {
      node_ = new Node;
    }
  }
  ~RunInfoLease() {
    node_->info.EndRun();
    node_->next = std::exchange(t_idle.head, node_);
  }
  RunInfoLease(const RunInfoLease&) = delete;
  RunInfoLease& operator=(const RunInfoLease&) = delete;
  CExeNodeRuntimeInfo& Info() { return node_->info; }

 private:
  struct Node {
    CExeNodeRuntimeInfo info;
    Node* next = nullptr;
  };
  // The thread's idle infos, freed when the thread ends.
  struct Idle {
    Node* head = nullptr;
    ~Idle() {
      while (head != nullptr) delete std::exchange(head, head->next);
    }
  };
  static thread_local Idle t_idle;
  Node* node_;
};

thread_local RunInfoLease::Idle RunInfoLease::t_idle;

}  // namespace

void SetCalculatorAnalyzer(CalculatorAnalyzer analyzer) { g_analyzer = analyzer; }

CDBFieldCalculator::~CDBFieldCalculator() {
  // The fields it read may be gone already: only its entries are unlinked.
  if (registration_ != nullptr) registration_->UnregisterCalculator(this, false);
}

int CDBFieldCalculator::AddRelView(CDBRelView* view) {
  views_.emplace_back(view);
  return static_cast<int>(views_.size()) - 1;
}

int CDBFieldCalculator::AddRelField(CDBRelField* field) {
  relFields_.emplace_back(field);
  return static_cast<int>(relFields_.size()) - 1;
}

int CDBFieldCalculator::FindRelField(CDBField* const* path, int length, int viewIndex) const {
  for (size_t i = 0; i < relFields_.size(); ++i) {
    const CDBRelField& f = *relFields_[i];
    if (f.ViewIndex() != viewIndex || f.FieldCount() != length) continue;
    bool same = true;
    for (int k = 0; k < length && same; ++k) same = f.Field(k) == path[k];
    if (same) return static_cast<int>(i);
  }
  return -1;
}

bool CDBFieldCalculator::CheckRelField(CDBField* const* path, int length) const {
  return length <= 0 || path[0] != field_;
}

int CDBFieldCalculator::Find(const DBRelGraphRecordFromList& list, int viewIndex) {
  const auto* bytes = reinterpret_cast<const char*>(&list);
  int32_t count = 0;
  const SlotEntry* items = nullptr;
  std::memcpy(&count, bytes + kSlotCount, sizeof count);
  std::memcpy(&items, bytes + kSlotItems, sizeof items);
  if (count <= 0 || items == nullptr) return -1;
  int low = 0;
  int high = count;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (items[mid].viewIndex < viewIndex) low = mid + 1; else high = mid;
  }
  return low < count && items[low].viewIndex == viewIndex ? low : -1;
}

CDBFieldCalculator_Script::CDBFieldCalculator_Script(CDBField* field, int64_t scriptID, CExeNode* root,
                                                     int32_t recordSlot, int32_t frameSize, bool skipAnalysis)
    : CDBFieldCalculator(field, scriptID), root_(root), recordSlot_(recordSlot), frameSize_(frameSize) {
  if (!skipAnalysis) Initialize(root);
}

CDBFieldCalculator_Script::~CDBFieldCalculator_Script() { delete root_; }

void CDBFieldCalculator_Script::Initialize(CExeNode* node) {
  if (node != nullptr && g_analyzer != nullptr) g_analyzer(this, node);
}

int CDBFieldCalculator_Script::FindRelView(const CExeNode* define) const {
  for (int i = 0; i < RelViewCount(); ++i) {
    if (RelView(i)->Type() == RELVIEW_QUERY && RelView(i)->DefineNode() == define) {
      return i;
    }
  }
  return -1;
}

void CDBFieldCalculator_Script::Execute(CDBRecord* record) {
  CDBField* owner = Field();
  int answer = 0;
  {
    CLockerGuard guard(lock_);
    answer = owner->CalculatorAutoExecute(record);
  }
  if (answer == 1) {
    owner->InnerSetNull(record);
    return;
  }
  if (answer != 0 || root_ == nullptr) return;

  RunInfoLease lease;
  CExeNodeRuntimeInfo& info = lease.Info();
  info.BeginRun(frameSize_);
  std::vector<std::unique_ptr<SlotEntry[]>> lists;
  for (int v = 0; v < RelViewCount(); ++v) {
    CDBRelView* view = RelView(v);
    const int32_t slot = view->FillSlot();
    if (view->Type() != RELVIEW_QUERY || slot < 0 || slot + kSlotSize > frameSize_) continue;
    CFileAddressList required;
    view->GetRequiredRecords(record, &required);
    const int32_t count = required.GetCount();
    SlotEntry* items = nullptr;
    if (count > 0) {
      lists.emplace_back(new SlotEntry[static_cast<size_t>(count)]);
      items = lists.back().get();
      for (int32_t i = 0; i < count; ++i) items[i] = SlotEntry{v, required[i]};
    }
    std::memcpy(info.GetData() + slot + kSlotCount, &count, sizeof count);
    std::memcpy(info.GetData() + slot + kSlotItems, &items, sizeof items);
  }
  if (recordSlot_ != kMissingSlot) std::memcpy(info.GetData() + recordSlot_, &record, sizeof record);
  CSchemaDatabase* db = owner->Table()->SchemaDatabase();
  if (db != nullptr && db->InMultiThreadCalc()) {
    // Node state is never shared between runs on several threads.
    CExeNodeCloneInfo clone;
    std::unique_ptr<CExeNode> copy(root_->Clone(clone));
    copy->Execute(&info);
  } else {
    root_->Execute(&info);
  }
}

const CNonterminalInfo_Error* CompileErrorOf(CCompilerInfo* unit) {
  return unit != nullptr ? dynamic_cast<const CNonterminalInfo_Error*>(unit->GetNonterminalInfo(false))
                         : nullptr;
}

bool ScriptTextIsEmpty(const char16_t* text) { return text == nullptr || g_Compiler.IsEmpty(text); }

std::unique_ptr<CCompilerInfo> CompileScript(const char16_t* text, CDatabase* database, CDBTable* table,
                                             CDBField* field, int start) {
  return std::unique_ptr<CCompilerInfo>(
      g_Compiler.Compile(text, database, table, field, static_cast<CompilerToken>(start)));
}

CompiledScriptCache::~CompiledScriptCache() { Clear(); }

void CompiledScriptCache::Clear() {
  calculator_.reset();
  if (ownsUnit_) delete unit_;
  unit_ = nullptr;
  ownsUnit_ = true;
  text_.clear();
  hash_ = -1;
}

void CompiledScriptCache::Set(const char16_t* text, CDBField* field, CCompilerInfo* unit, bool ownsUnit) {
  Clear();
  if (unit == nullptr || CompileErrorOf(unit) != nullptr) {
    if (ownsUnit) delete unit;
    return;
  }
  text_ = text != nullptr ? text : u"";
  hash_ = CalcScriptHash(text_.c_str());
  unit_ = unit;
  ownsUnit_ = ownsUnit;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  CExeNode* root = value != nullptr ? value->GetExeNode(false) : nullptr;
  if (root == nullptr) return;
  CExeNodeCloneInfo clone;
  CExeNode* copy = root->Clone(clone);
  calculator_ = std::make_unique<CDBFieldCalculator_Script>(
      field, -1, copy, unit->MainTableOffset(), static_cast<int32_t>(unit->GlobalSize()), false);
}

std::unique_ptr<CDBExecutor> TakeScriptExecutor(CCompilerInfo* unit) {
  CExeNode* root = TakeRoot(unit);
  if (root == nullptr) return nullptr;
  // The call of main is part of the program taken out of the unit.
  auto executor = std::make_unique<CDBExecutor_Script>(root, unit->MainTableOffset(),
                                                       static_cast<int32_t>(unit->GlobalSize()),
                                                       unit->m_MainCall);
  executor->Initialize(root);
  return executor;
}

std::unique_ptr<CDBFieldCalculator> TakeScriptCalculator(CCompilerInfo* unit, CDBField* field,
                                                         int64_t scriptID) {
  CExeNode* root = TakeRoot(unit);
  if (root == nullptr) return nullptr;
  return std::make_unique<CDBFieldCalculator_Script>(field, scriptID, root, unit->MainTableOffset(),
                                                     static_cast<int32_t>(unit->GlobalSize()), false);
}

}  // namespace qor
