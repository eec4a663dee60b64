/*
 * Runs compiled scripts against a record, either as executors, which may pass one value to the
 * script's main, or as calculators, which work out a field. Both own a tree of nodes and prepare a
 * frame before running it: each query view lists the records it needs in its slot, then the
 * current record's pointer is stored, then the tree executes. Plain executor runs use a copy of
 * the tree per thread, while typed runs lock the shared tree because the value is written into it.
 * Calculators reuse runtime infos per thread and clone their tree for multi-threaded calculation.
 * The binding and the analyzer are global hooks consulted during construction, so they must be set
 * before executors and calculators are made.
 */
#include "field/scriptexec.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "compiler/compilerinfo.h"
#include "compiler/nonterminalinfo.h"
#include "compiler/scripttext.h"
#include "compiler/vorncompiler.h"
#include "field/cellscripts.h"
#include "field/field.h"
#include "platform/exevo/callnodes.h"
#include "platform/exevo/childnodes.h"
#include "platform/exevo/cloneinfo.h"
#include "platform/exevo/constnodes.h"
#include "platform/exevo/exenode.h"
#include "platform/exevo/fusednodes.h"
#include "platform/exevo/paramnodes.h"
#include "platform/exevo/runtimeinfo.h"
#include "platform/os/format.h"
#include "platform/os/system.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/queryoptimizer.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// A frame's filter slot: the entry count at byte 8, the entry array at 16.
// Frames are only 4-byte aligned, so the slot is written byte-wise.
constexpr int kSlotSize = 24;
constexpr int kSlotCount = 8;
constexpr int kSlotItems = 16;

// One record listed in a filter slot. The view index comes first because CDBFieldCalculator::Find
// searches the array by it.
struct SlotEntry {
  int32_t viewIndex;
  FileAddress record;
};
// The size leaves exactly 8 bytes for the address and no padding after the 4-byte index. Padding
// would move every entry after the first for whoever walks the array.
static_assert(sizeof(SlotEntry) == 12, "a listed record takes 12 bytes");

// A run's frame, ended on every way out, and the entry arrays of its filter
// slots, freed before it ends.
class FrameRun {
 public:
  // The size is kept besides being passed on, since FillSlot has to check its offsets against it.
  explicit FrameRun(int32_t frameSize) : size_(frameSize) { info_.BeginRun(frameSize); }
  ~FrameRun() {
    lists_.clear();
    info_.EndRun();
  }
  FrameRun(const FrameRun&) = delete;
  FrameRun& operator=(const FrameRun&) = delete;
  CExeNodeRuntimeInfo* get() { return &info_; }

  // Lists the records in the filter slot at that offset, each entry with
  // the view's index; a slot outside the frame is left alone.
  void FillSlot(int32_t slot, int viewIndex, const CFileAddressList& records) {
    // The whole slot must fit: in a frame of 40 bytes, offset 16 is the last one accepted, as 16 +
    // 24 = 40.
    if (slot < 0 || slot + kSlotSize > size_) return;
    const int32_t count = records.GetCount();
    SlotEntry* items = nullptr;
    if (count > 0) {
      // The array has an owner until lists_ takes it over, so a failing push_back does not leak
      // it. Moving the owner does not move the array, and items stays valid.
      std::unique_ptr<SlotEntry[]> list(new SlotEntry[static_cast<size_t>(count)]);
      items = list.get();
      for (int32_t i = 0; i < count; ++i) items[i] = SlotEntry{viewIndex, records[i]};
      lists_.push_back(std::move(list));
    }
    // An empty list is written too, as count 0 and a null pointer, so the script reads an empty
    // slot rather than whatever the frame held.
    std::memcpy(info_.GetData() + slot + kSlotCount, &count, sizeof count);
    std::memcpy(info_.GetData() + slot + kSlotItems, &items, sizeof items);
  }
  void PutRecord(int32_t slot, CDBRecord* record) {
    // A program without a place for the current record has kMissingSlot here and is run without
    // it.
    if (slot != kMissingSlot) std::memcpy(info_.GetData() + slot, &record, sizeof record);
  }

 private:
  CExeNodeRuntimeInfo info_;
  int32_t size_;
  std::vector<std::unique_ptr<SlotEntry[]>> lists_;
};

// Passing true hands the tree over to the caller, who has to own it from then on;
// CompiledScriptCache::Set passes false and clones instead. A missing unit, one with a compile
// error or one without a value gives null.
CExeNode* TakeRoot(CCompilerInfo* unit) {
  if (unit == nullptr || CompileErrorOf(unit) != nullptr) return nullptr;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  return value != nullptr ? value->GetExeNode(true) : nullptr;
}

// Only the pointer is kept, not a copy, so the binding must outlive its use. While it is null, no
// filter views are made and streams that scripts cannot hold directly are lent as empty handles.
const ExecutorBinding* g_binding = nullptr;

// Thrown, as a narrow text, by a typed run whose main does not take the value.
const char* const kTypeMismatch = "数据类型错误";

// A handle main can hold on the caller's text: the text itself when scripts
// can hold it, else a script string of the same characters.
exevo::ObjRef LendText(CString* text) {
  // A null text becomes an empty handle, and main is still run with it.
  if (text == nullptr) return {};
  if (auto* object = dynamic_cast<exevo::IObject*>(text)) return exevo::ObjRef::Share(object);
  return MakeScriptText(text->GetText(), static_cast<size_t>(text->GetLength()));
}

// A stream that is a script object is shared directly. Any other needs the host's lendStream hook,
// and without that main receives an empty handle.
exevo::ObjRef LendStream(CStream* stream) {
  if (stream == nullptr) return {};
  if (auto* object = dynamic_cast<exevo::IObject*>(stream)) return exevo::ObjRef::Share(object);
  if (g_binding == nullptr || g_binding->lendStream == nullptr) return {};
  return g_binding->lendStream(stream);
}

exevo::Vec3d ToExe(const CVec3<double>& v) { return {v.x, v.y, v.z}; }

}  // namespace

// ---- executors -----------------------------------------------------------------------

// The copies of one executor, one per thread that ran it.
struct ExecutorThreadCopies {
  struct Entry {
    uint64_t thread;
    std::unique_ptr<CDBExecutor_Script> copy;
  };
  // Held only to look up, add or take out an entry.
  CDBRelLocker lock;
  std::vector<Entry> entries;

  // The pointer stays good after the lock is released: the entries own their copies through
  // pointers, so a growing vector does not move a copy, and an entry is taken out only when its
  // own thread ends.
  CDBExecutor_Script* Find(uint64_t thread) {
    CDBRelLockerGuard guard(lock);
    for (Entry& entry : entries) {
      if (entry.thread == thread) return entry.copy.get();
    }
    return nullptr;
  }
  // Deleted outside the lock.
  std::unique_ptr<CDBExecutor_Script> Take(uint64_t thread) {
    CDBRelLockerGuard guard(lock);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].thread != thread) continue;
      std::unique_ptr<CDBExecutor_Script> copy = std::move(entries[i].copy);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
      return copy;
    }
    return nullptr;
  }
};

namespace {

// The executors a thread made copies in. When the thread ends it drops its
// copies from those still alive, so workers that come and go leave nothing
// behind in executors that live on.
class ThreadCopyRegistry {
 public:
  ~ThreadCopyRegistry() {
    for (const std::weak_ptr<ExecutorThreadCopies>& made : made_) {
      // The weak pointer decides who cleans up: if the executor is gone, its copies went with it;
      // if it is alive, it is held for the moment needed to take this thread's copy out.
      if (std::shared_ptr<ExecutorThreadCopies> copies = made.lock()) copies->Take(thread_);
    }
  }
  void Add(const std::shared_ptr<ExecutorThreadCopies>& copies) {
    // Executors that are gone are swept out only when the list has grown to the limit, which keeps
    // adding cheap. If 12 of 16 are still alive, the next sweep comes at 24; if 3 are, it comes at
    // 16 again.
    if (made_.size() >= sweepAt_) {
      std::erase_if(made_, [](const std::weak_ptr<ExecutorThreadCopies>& made) { return made.expired(); });
      sweepAt_ = std::max<size_t>(16, made_.size() * 2);
    }
    made_.push_back(copies);
  }
  uint64_t Thread() const { return thread_; }

 private:
  uint64_t thread_ = os::CurrentThreadId();
  std::vector<std::weak_ptr<ExecutorThreadCopies>> made_;
  size_t sweepAt_ = 16;
};

thread_local ThreadCopyRegistry t_copiesMade;

}  // namespace

void SetExecutorBinding(const ExecutorBinding* binding) { g_binding = binding; }

void ListRecordItself(CDBRecord* record, CFileAddressList* list) { list->Add(record->Addr()); }

void CDBExecutorView_ThisRecord::GetRequiredRecords(CDBRecord* record, CFileAddressList* list) {
  ListRecordItself(record, list);
}

CDBExecutor::~CDBExecutor() {
  // The executor owns its views, whose pointers AddView has taken over.
  for (int32_t i = 0; i < viewCount_; ++i) delete views_[i];
  delete[] views_;
}

int CDBExecutor::AddView(CDBExecutorView* view) {
  // The view is owned from the first line, so it is deleted if the larger array cannot be
  // allocated. The new array is complete before the old one goes.
  std::unique_ptr<CDBExecutorView> owned(view);
  auto** grown = new CDBExecutorView*[static_cast<size_t>(viewCount_) + 1];
  std::copy(views_, views_ + viewCount_, grown);
  delete[] views_;
  views_ = grown;
  views_[viewCount_] = owned.release();
  // The index before the increment is the place of the new view: with three views present it is
  // stored at 3 and 3 is returned. The same index marks the view's entries in a filter slot.
  return viewCount_++;
}

// The tree belongs to the executor only once construction has succeeded. If Initialize throws, the
// destructor does not run and root_ is not deleted, so callers keep their own hold on the root and
// release it afterwards.
CDBExecutor_Script::CDBExecutor_Script(CExeNode* root, int32_t recordSlot, int32_t frameSize,
                                       CFuncCallExeNode* callNode)
    : root_(root),
      recordSlot_(recordSlot),
      frameSize_(frameSize),
      callNode_(callNode),
      copies_(std::make_shared<ExecutorThreadCopies>()) {
  try {
    Initialize(root);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

CDBExecutor_Script::~CDBExecutor_Script() { delete root_; }

int CDBExecutor_Script::ThreadCopyCount() const {
  CDBRelLockerGuard guard(copies_->lock);
  return static_cast<int>(copies_->entries.size());
}

void CDBExecutor_Script::Initialize(CExeNode* node) {
  // Walks the tree from the top and creates the views the run needs, numbered in the order in
  // which their nodes are met. Nodes with two, three or many children are descended into.
  if (node == nullptr) return;
  // A fused statement runs for the statement it replaced, whose children
  // are the script's.
  node = exevo::FusedSource(node);
  if (dynamic_cast<COneChildExeNode*>(node) != nullptr) {
    // A filter's condition is the view's, not a part the run executes.
    CDBExecutorView* view =
        g_binding != nullptr && g_binding->newQueryView != nullptr ? g_binding->newQueryView(this, node) : nullptr;
    if (view != nullptr) AddView(view);
  }
  if (auto* two = dynamic_cast<CTwoChildExeNode*>(node)) {
    for (int i = 0; i < 2; ++i) Initialize(two->GetChild(i));
  }
  if (auto* three = dynamic_cast<CThreeChildExeNode*>(node)) {
    for (int i = 0; i < 3; ++i) Initialize(three->GetChild(i));
  }
  if (auto* multi = dynamic_cast<CMultiChildExeNode*>(node)) {
    for (int32_t i = 0; i < multi->GetChildCount(); ++i) Initialize(multi->GetChild(i));
  }
  // At most one view of the current record is made, for the first node for which the hook names a
  // table. Its index is remembered because Run and FindFilter leave it out.
  if (thisRecordView_ < 0 && g_binding != nullptr && g_binding->ownRecordTable != nullptr) {
    if (CDBTable* table = g_binding->ownRecordTable(node)) {
      thisRecordView_ = AddView(new CDBExecutorView_ThisRecord(this, table));
    }
  }
}

int CDBExecutor_Script::FindFilter(const CExeNode* define) const {
  for (int i = 0; i < ViewCount(); ++i) {
    // The view of the current record is not a filter, so it is passed over even if its defining
    // node matches.
    if (i != thisRecordView_ && View(i)->DefineNode() == define) return i;
  }
  return -1;
}

// Executes the tree this object owns, on the calling thread. It takes no lock: ThreadCopy() gives
// plain runs a tree of their own, and typed runs hold the lock around the call.
void CDBExecutor_Script::Run(CDBRecord* record) {
  if (root_ == nullptr) return;
  FrameRun run(frameSize_);
  // One list serves all views in turn, so it is emptied after each; otherwise the next view's slot
  // would also contain the records of the one before.
  CFileAddressList required;
  try {
    for (int i = 0; i < ViewCount(); ++i) {
      // The current record needs no list. Its pointer goes into its own place in the frame below.
      if (i == thisRecordView_) continue;
      CDBExecutorView* view = View(i);
      view->GetRequiredRecords(record, &required);
      run.FillSlot(view->FillSlot(), i, required);
      required.Clear();
    }
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  run.PutRecord(recordSlot_, record);
  // The slots have to be filled by now, because the nodes read the records from the frame while
  // they execute. If a node throws, FrameRun still frees the lists and ends the run.
  root_->Execute(run.get());
}

CDBExecutor_Script& CDBExecutor_Script::ThreadCopy() {
  ThreadCopyRegistry& registry = t_copiesMade;
  const uint64_t thread = registry.Thread();
  // After a thread's first run this is the usual way out, and the tree is not locked for it.
  if (CDBExecutor_Script* copy = copies_->Find(thread)) return *copy;
  std::unique_ptr<CDBExecutor_Script> copy;
  {
    // No typed run changes the tree while it is copied.
    CLockerGuard guard(lock_);
    CExeNodeCloneInfo clone;
    std::unique_ptr<CExeNode> root(CloneExeNode(root_, clone));
    // The call of main is a node inside the tree, so its counterpart is looked up among the cloned
    // nodes; the original pointer would lead back into the shared tree.
    const auto* call = dynamic_cast<const CExeNode*>(callNode_);
    auto* callCopy = dynamic_cast<CFuncCallExeNode*>(call != nullptr ? clone.Find(call) : nullptr);
    copy = std::make_unique<CDBExecutor_Script>(root.get(), recordSlot_, frameSize_, callCopy);
    // Released only now, because a constructor that throws leaves the root with its caller.
    root.release();
  }
  // The thread is registered before the copy is stored. If storing fails, the registry merely
  // finds no entry to take out at the end; the other way round, a copy could stay behind
  // unregistered.
  registry.Add(copies_);
  // The reference is taken before the owner moves into the list; the object itself stays where it
  // is. No second search is needed under the lock, as only this thread adds an entry with its
  // number.
  CDBExecutor_Script& made = *copy;
  CDBRelLockerGuard guard(copies_->lock);
  copies_->entries.push_back(ExecutorThreadCopies::Entry{thread, std::move(copy)});
  return made;
}

void CDBExecutor_Script::Execute(CDBRecord* record) { ThreadCopy().Run(record); }

// Finds the constant through which main receives its value. Main must have exactly one parameter,
// and of the class that belongs to the overload called; a second parameter, another type or a
// missing call throws the mismatch text before anything runs.
template <class Param, class Const>
Const& CDBExecutor_Script::MainConstant() const {
  auto* param = dynamic_cast<Param*>(callNode_ != nullptr ? callNode_->GetParams() : nullptr);
  if (param == nullptr || param->GetChild(1) != nullptr) throw kTypeMismatch;
  auto* constant = dynamic_cast<Const*>(param->GetValue());
  if (constant == nullptr) throw kTypeMismatch;
  return *constant;
}

template <class Param, class Const, class Set>
void CDBExecutor_Script::RunTyped(CDBRecord* record, Set set) {
  // The lock covers both setting the value and the run. The constant lies in the shared tree, so a
  // second typed run in between would change the value under the first.
  CLockerGuard guard(lock_);
  set(MainConstant<Param, Const>());
  Run(record);
}

// The caller's object is lent for the run: one reference more while main
// holds it, given back without deleting, so the caller keeps even an object
// nobody referenced.
template <class Param, class Const, class Lend, class Set>
void CDBExecutor_Script::RunLent(CDBRecord* record, const CRefCountedObject* object, Lend lend, Set set) {
  CLockerGuard guard(lock_);
  // The constant is looked up before the reference is added, so a type mismatch throws with
  // nothing to give back.
  Const& constant = MainConstant<Param, Const>();
  if (object != nullptr) object->Ref();
  // Its destructor runs whether the script ends or throws. The constant is emptied first and the
  // reference dropped after it, so main no longer holds the object when the count goes down. An
  // object with count 0 goes to 1 and back to 0 without being deleted. The guard was made earlier
  // and is released later, so all this still happens under the lock.
  struct GiveBack {
    Const& constant;
    const CRefCountedObject* object;
    Set& set;
    ~GiveBack() {
      set(constant, exevo::ObjRef());
      if (object != nullptr) object->UnrefNoDelete();
    }
  } giveBack{constant, object, set};
  set(constant, lend());
  Run(record);
}

// The overload fixes the parameter class main must have; the number is not converted to suit
// another. It stays in the constant after the run, and the next typed run overwrites it.
void CDBExecutor_Script::Execute(CDBRecord* record, int value) {
  RunTyped<CIntParamExeNode, CConstExeNode_Int>(record, [value](CConstExeNode_Int& c) { c.SetInt(value); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, long long value) {
  RunTyped<CInt64ParamExeNode, CConstExeNode_Int64>(record,
                                                     [value](CConstExeNode_Int64& c) { c.SetInt64(value); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, double value) {
  RunTyped<CDoubleParamExeNode, CConstExeNode_Double>(record,
                                                       [value](CConstExeNode_Double& c) { c.SetDouble(value); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, bool value) {
  RunTyped<CBoolParamExeNode, CConstExeNode_Bool>(record, [value](CConstExeNode_Bool& c) { c.SetBool(value); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, const CVec2<double>& value) {
  RunTyped<CVector2dParamExeNode, CConstExeNode_Vector2d>(
      record, [&value](CConstExeNode_Vector2d& c) { c.SetVector2d(exevo::Vec2d{value.x, value.y}); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, const CVec3<double>& value) {
  RunTyped<CVector3dParamExeNode, CConstExeNode_Vector3d>(
      record, [&value](CConstExeNode_Vector3d& c) { c.SetVector3d(ToExe(value)); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, const CBox3<double>& value) {
  RunTyped<CBoxParamExeNode, CConstExeNode_Box>(
      record, [&value](CConstExeNode_Box& c) { c.SetBox(exevo::Box3d{ToExe(value.min), ToExe(value.max)}); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, CString* value) {
  RunLent<CStringParamExeNode, CConstExeNode_String>(
      record, value, [value] { return LendText(value); },
      [](CConstExeNode_String& c, const exevo::ObjRef& v) { c.SetString(v); });
}

void CDBExecutor_Script::Execute(CDBRecord* record, CStream* value) {
  RunLent<CStreamParamExeNode, CConstExeNode_Stream>(
      record, value, [value] { return LendStream(value); },
      [](CConstExeNode_Stream& c, const exevo::ObjRef& v) { c.SetStream(v); });
}

// Until geometry objects exist, main receives an empty handle for them.
#define VORN_GEOMETRY_EXECUTE(Type, Name)                                          \
  void CDBExecutor_Script::Execute(CDBRecord* record, Type*) {                     \
    RunLent<C##Name##ParamExeNode, CConstExeNode_##Name>(                          \
        record, nullptr, [] { return exevo::ObjRef(); },                           \
        [](CConstExeNode_##Name& c, const exevo::ObjRef& v) { c.Set##Name(v); }); \
  }

VORN_GEOMETRY_EXECUTE(CCurve2d, Curve2d)
VORN_GEOMETRY_EXECUTE(CCurve3d, Curve3d)
VORN_GEOMETRY_EXECUTE(CSurface, Surface)
VORN_GEOMETRY_EXECUTE(CPolygon, Polygon)
VORN_GEOMETRY_EXECUTE(CBody, Body)

#undef VORN_GEOMETRY_EXECUTE

// ---- relation views, relation fields and their hash --------------------------------

bool CDBRelViewRebuildInfo::SameRebuildInfo(const CDBRelViewRebuildInfo* other) const {
  // Two infos are the same when type and field match. AddRebuildInfo uses this to keep one of
  // each.
  return other != nullptr && other->Type() == Type() && other->Field() == Field();
}

int CDBRelView::AddRebuildInfo(CDBRelViewRebuildInfo* info) {
  // The view takes the info over at once, and it is deleted when it is not added. The caller must
  // therefore use the returned index and not its own pointer.
  std::unique_ptr<CDBRelViewRebuildInfo> owned(info);
  CDBTable* table = owner_ != nullptr && owner_->Field() != nullptr ? owner_->Field()->Table() : nullptr;
  CSchemaDatabase* db = table != nullptr ? table->SchemaDatabase() : nullptr;
  // The database's query optimizer may rule the field out; -1 then says that nothing was stored.
  // Without an owner, field, table or database there is nobody to ask, and the info is added.
  if (db != nullptr && db->QueryOptimizer()->IgnoreRebuildInfo(info->Field())) return -1;
  for (size_t i = 0; i < infos_.size(); ++i) {
    // An equal info is already there: its index is returned and the new one is dropped.
    if (infos_[i]->SameRebuildInfo(info)) return static_cast<int>(i);
  }
  infos_.push_back(std::move(owned));
  return static_cast<int>(infos_.size()) - 1;
}

CDBRelField::CDBRelField(CDBFieldCalculator* owner, CDBField** path, int length, int viewIndex)
    : owner_(owner), path_(path), length_(length), viewIndex_(viewIndex) {
  // With an empty path, no owner or an index outside the owner's views there is no table to look
  // in, and the path is left as given.
  if (length_ <= 0 || owner_ == nullptr || viewIndex_ < 0 || viewIndex_ >= owner_->RelViewCount()) return;
  CDBTable* table = owner_->RelView(viewIndex_)->Table();
  // The path may name the field in another table than the view's. It is replaced by the field of
  // the same index in the view's table, so field 4 of a parent table becomes field 4 of the
  // derived one. The replacement is written into the array that was passed in.
  CDBField* own = table != nullptr ? table->GetField(path_[0]->Index()) : nullptr;
  if (own != nullptr) path_[0] = own;
}

FileAddress CDBRelField::GetNextRecAddr(int i, const FileAddress& address) const {
  // One step along the path: the record at the address is opened in the table of field i, and the
  // record that field refers to is returned. If the record cannot be opened, a default address
  // comes back.
  CDBField* field = Field(i);
  RecordFreeGuard record(field->Table()->CreateRecordMap(address));
  if (record.get() == nullptr) return FileAddress{};
  return field->GetSpecifiedRecAddr(record.get());
}

CDBRelFieldHash::~CDBRelFieldHash() {
  // Only the chain items belong to the hash; the relation fields they point to are left alone.
  for (DBRelFieldHashItem*& head : chains_) {
    while (head != nullptr) {
      DBRelFieldHashItem* next = head->next;
      delete head;
      head = next;
    }
  }
}

int CDBRelFieldHash::GetIndex(const CDBField* field) {
  // The key is made from the field's address, masked to 31 bits. Different fields can share a
  // bucket, so First and Next compare the field itself.
  const auto key = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(field) & 0x7FFFFFFFu);
  return static_cast<int>(key % m_BucketCount);
}

void CDBRelFieldHash::Add(CDBRelField* field, int position) {
  CDBField* at = field->Field(position);
  // The check comes before the item is made, so a refused input leaves the chain as it was.
  if (at->IsDelayCalc()) ThrowDelayedFieldInput(at, field->Owner() != nullptr ? field->Owner()->Field() : nullptr);
  DBRelFieldHashItem*& head = chains_[GetIndex(at)];
  // The position tells which field of the path the item is filed under. New items go to the head
  // of the chain.
  head = new DBRelFieldHashItem{field, position, head};
}

void CDBRelFieldHash::Delete(CDBRelField* field, int position) {
  // Walks the links rather than the items, so taking out the head needs no special case. The
  // bucket is computed from the path again, which means that the path must not change between Add
  // and Delete. One matching item is removed per call.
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
  // The field looked for is read from the item itself, so the item must still be alive. Anyone
  // deleting items during a walk has to ask for the next one first.
  const CDBField* field = item->field->Field(item->position);
  DBRelFieldHashItem* next = item->next;
  while (next != nullptr && next->field->Field(next->position) != field) next = next->next;
  return next;
}

void ThrowDelayedFieldInput(const CDBField* input, const CDBField* calculated) {
  // What is thrown is a bare pointer to the characters, so the text must outlive the unwinding,
  // which a local string would not. It stays valid until the same thread formats the next such
  // message.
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

// Runtime infos for calculator runs, kept per thread so that a run does not
// set up a fresh stack chunk for every cell. A run nested in another (a read
// that calculates a pending cell) takes an info of its own.
class RunInfoLease {
 public:
  // The thread's list is found once per run: every access of a
  // thread-local with a destructor goes through its wrapper.
  RunInfoLease() : idle_(&t_idle) {
    Node*& idle = idle_->head;
    // Idle infos form a stack. When a nested run finds it empty, it creates a second info; both
    // are put back at the end, the nested one first, so the next outer run gets its old one again.
    if (idle != nullptr) {
      node_ = std::exchange(idle, idle->next);
    } else {
      node_ = new Node;
    }
  }
  ~RunInfoLease() {
    // The run is ended before the info goes back, so the next lease finds it ready for BeginRun.
    node_->info.EndRun();
    node_->next = std::exchange(idle_->head, node_);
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
  Idle* idle_;
  Node* node_;
};

thread_local RunInfoLease::Idle RunInfoLease::t_idle;

// Clones of calculator scripts for runs with the multi-thread switch on, one
// per calculator and thread: node state is never shared between threads, and
// a worker, whose thread serves one calculation, clones each script once
// instead of once per cell. A calculator is known by its serial, never by its
// address, which a later calculator may take. Clones only own their nodes, so
// one may outlive its calculator until the cache is emptied.
class ThreadScriptClones {
 public:
  // The thread's clone of root; valid until the outermost run on this
  // thread ends.
  static CExeNode* For(uint64_t serial, const CExeNode* root) {
    Cache& cache = t_cache;
    const auto found = cache.clones.find(serial);
    if (found != cache.clones.end()) return found->second.get();
    // Clones of calculators gone are dropped now and then, never under a
    // run that is executing one.
    if (cache.depth == 0 && cache.clones.size() >= kMaxClones) cache.clones.clear();
    // The first run of this calculator on this thread copies the whole tree; later ones find the
    // copy by the serial and execute the same nodes again.
    CExeNodeCloneInfo clone;
    CExeNode* copy = root->Clone(clone);
    cache.clones.emplace(serial, std::unique_ptr<CExeNode>(copy));
    return copy;
  }

  // Marks a run in progress on this thread.
  class Running {
   public:
    Running() { ++t_cache.depth; }
    ~Running() { --t_cache.depth; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };

 private:
  static constexpr size_t kMaxClones = 1024;
  struct Cache {
    std::unordered_map<uint64_t, std::unique_ptr<CExeNode>> clones;
    int depth = 0;
  };
  static thread_local Cache t_cache;
};

thread_local ThreadScriptClones::Cache ThreadScriptClones::t_cache;

// Counts up for each calculator made. Relaxed order is enough, since the numbers only have to
// differ and nothing else is published through them.
std::atomic<uint64_t> g_calculatorSerial{0};

}  // namespace

void SetCalculatorAnalyzer(CalculatorAnalyzer analyzer) { g_analyzer = analyzer; }

CDBFieldCalculator::~CDBFieldCalculator() {
  // The fields it read may be gone already: only its entries are unlinked.
  if (registration_ != nullptr) registration_->UnregisterCalculator(this, false);
}

int CDBFieldCalculator::AddRelView(CDBRelView* view) {
  views_.emplace_back(view);
  // The index returned is the one under which relation fields and slot entries refer to the view,
  // so the order of views must not change later.
  return static_cast<int>(views_.size()) - 1;
}

int CDBFieldCalculator::AddRelField(CDBRelField* field) {
  relFields_.emplace_back(field);
  return static_cast<int>(relFields_.size()) - 1;
}

int CDBFieldCalculator::FindRelField(CDBField* const* path, int length, int viewIndex) const {
  for (size_t i = 0; i < relFields_.size(); ++i) {
    const CDBRelField& f = *relFields_[i];
    // Matching needs the same view, the same length and the same field pointers. The first field
    // of a stored path may have been replaced by that of the view's table, and the path looked for
    // has to name that one.
    if (f.ViewIndex() != viewIndex || f.FieldCount() != length) continue;
    bool same = true;
    for (int k = 0; k < length && same; ++k) same = f.Field(k) == path[k];
    if (same) return static_cast<int>(i);
  }
  return -1;
}

bool CDBFieldCalculator::CheckRelField(CDBField* const* path, int length) const {
  // False only when the path starts at the very field being calculated; an empty path passes.
  return length <= 0 || path[0] != field_;
}

int CDBFieldCalculator::Find(const DBRelGraphRecordFromList& list, int viewIndex) {
  // Binary search for the first entry of a view, which requires the entries to be ordered by view
  // index. For indexes 1, 1, 3, 3, 3, looking for 3 narrows 0 to 5 down to 2 and returns 2.
  // Looking for 2 also ends at 2, but the entry there belongs to view 3, so the answer is -1.
  const auto* bytes = reinterpret_cast<const char*>(&list);
  int32_t count = 0;
  const SlotEntry* items = nullptr;
  // The slot is read byte by byte like it is written, as it need not be aligned for a pointer.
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
    : CDBFieldCalculator(field, scriptID),
      root_(root),
      recordSlot_(recordSlot),
      frameSize_(frameSize),
      serial_(g_calculatorSerial.fetch_add(1, std::memory_order_relaxed)) {
  if (!skipAnalysis) Initialize(root);
}

CDBFieldCalculator_Script::~CDBFieldCalculator_Script() { delete root_; }

void CDBFieldCalculator_Script::Initialize(CExeNode* node) {
  // The analyzer is given the calculator along with the tree so that it can add views and relation
  // fields. The list of query views is therefore made after it, and the number of views is noted
  // so that Execute notices later additions.
  if (node != nullptr && g_analyzer != nullptr) g_analyzer(this, node);
  queryViews_ = ListQueryViews();
  listedViews_ = RelViewCount();
}

std::vector<int> CDBFieldCalculator_Script::ListQueryViews() const {
  std::vector<int> list;
  for (int v = 0; v < RelViewCount(); ++v) {
    const CDBRelView* view = RelView(v);
    const int32_t slot = view->FillSlot();
    // Only views whose whole slot lies in the frame are listed: with 48 bytes, offset 24 fits and
    // 32 does not. Execute depends on this, as it writes the slots without another check.
    if (view->Type() == RELVIEW_QUERY && slot >= 0 && slot + kSlotSize <= frameSize_) list.push_back(v);
  }
  return list;
}

int CDBFieldCalculator_Script::FindRelView(const CExeNode* define) const {
  for (int i = 0; i < RelViewCount(); ++i) {
    // The type is compared as well as the node, so a view of another kind with the same defining
    // node is not returned.
    if (RelView(i)->Type() == RELVIEW_QUERY && RelView(i)->DefineNode() == define) {
      return i;
    }
  }
  return -1;
}

void CDBFieldCalculator_Script::Execute(CDBRecord* record) {
  CDBField* owner = Field();
  CSchemaDatabase* db = owner->Table()->SchemaDatabase();
  int answer = 0;
  if (db == nullptr || db->FirstAutoCalculatorCallback() == nullptr) {
    // No host callback to ask: workers of a wave need not queue here.
    answer = owner->CalculatorAutoExecute(record);
  } else {
    // The lock covers only the question to the host callback, not the script that may run after
    // it.
    CLockerGuard guard(lock_);
    answer = owner->CalculatorAutoExecute(record);
  }
  // The answer 1 sets the field to null, 0 lets the script run, and any other value leaves the
  // cell to whatever the callback did.
  if (answer == 1) {
    owner->InnerSetNull(record);
    return;
  }
  if (answer != 0 || root_ == nullptr) return;

  RunInfoLease lease;
  CExeNodeRuntimeInfo& info = lease.Info();
  info.BeginRun(frameSize_);
  // Declared after the lease, and so destroyed before it: the arrays are freed first, then the run
  // is ended.
  std::vector<std::unique_ptr<SlotEntry[]>> lists;
  // Views added after the analysis are listed for this run.
  std::vector<int> relisted;
  const std::vector<int>* queryViews = &queryViews_;
  // The prepared list is used as long as the number of views is unchanged, which saves building
  // one for every cell.
  if (RelViewCount() != listedViews_) {
    relisted = ListQueryViews();
    queryViews = &relisted;
  }
  for (const int v : *queryViews) {
    CDBRelView* view = RelView(v);
    const int32_t slot = view->FillSlot();
    CFileAddressList required;
    view->GetRequiredRecords(record, &required);
    const int32_t count = required.GetCount();
    SlotEntry* items = nullptr;
    if (count > 0) {
      lists.emplace_back(new SlotEntry[static_cast<size_t>(count)]);
      items = lists.back().get();
      // A slot receives the entries of one view, all with the same index, which satisfies the
      // order that CDBFieldCalculator::Find needs.
      for (int32_t i = 0; i < count; ++i) items[i] = SlotEntry{v, required[i]};
    }
    std::memcpy(info.GetData() + slot + kSlotCount, &count, sizeof count);
    std::memcpy(info.GetData() + slot + kSlotItems, &items, sizeof items);
  }
  if (recordSlot_ != kMissingSlot) std::memcpy(info.GetData() + recordSlot_, &record, sizeof record);
  // Nodes carry state while they run, so parallel calculations each execute their thread's clone;
  // otherwise the calculator's own tree is used directly.
  if (db != nullptr && db->InMultiThreadCalc()) {
    ThreadScriptClones::Running running;
    ThreadScriptClones::For(serial_, root_)->Execute(&info);
  } else {
    root_->Execute(&info);
  }
}

const CNonterminalInfo_Error* CompileErrorOf(CCompilerInfo* unit) {
  // Null also comes back for a missing unit, so it means success only if the caller knows there is
  // a unit. TakeRoot and CompiledScriptCache::Set test for that first.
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
  // The calculator goes before the unit it was made from. A unit that is not owned is only
  // forgotten. Afterwards the cache is back in its empty state, with -1 as the hash.
  calculator_.reset();
  if (ownsUnit_) delete unit_;
  unit_ = nullptr;
  ownsUnit_ = true;
  text_.clear();
  hash_ = -1;
}

void CompiledScriptCache::Set(const char16_t* text, CDBField* field, CCompilerInfo* unit, bool ownsUnit) {
  // The old contents go first, whatever becomes of the new unit. The text passed in must not point
  // into the cache's own copy, which is emptied here before it is read.
  Clear();
  if (unit == nullptr || CompileErrorOf(unit) != nullptr) {
    // A failed unit is not cached, but an owned one is still deleted, so the caller never has to
    // clean up after handing it over.
    if (ownsUnit) delete unit;
    return;
  }
  text_ = text != nullptr ? text : u"";
  hash_ = CalcScriptHash(text_.c_str());
  unit_ = unit;
  ownsUnit_ = ownsUnit;
  CNonterminalInfo* value = unit->GetNonterminalInfo(false);
  CExeNode* root = value != nullptr ? value->GetExeNode(false) : nullptr;
  // A unit without a tree stays cached with its text and hash; there is just no calculator for it.
  if (root == nullptr) return;
  CExeNodeCloneInfo clone;
  // The unit keeps its tree and the calculator deletes the one it is given, so it gets a copy.
  // Sharing the tree would delete it twice.
  CExeNode* copy = root->Clone(clone);
  calculator_ = std::make_unique<CDBFieldCalculator_Script>(
      field, -1, copy, unit->MainTableOffset(), static_cast<int32_t>(unit->GlobalSize()), false);
}

std::unique_ptr<CDBExecutor> TakeScriptExecutor(CCompilerInfo* unit) {
  // The tree is held here until the executor is complete, since a throwing constructor does not
  // delete it. Null means there was no unit, a compile error or no tree.
  std::unique_ptr<CExeNode> root(TakeRoot(unit));
  if (root == nullptr) return nullptr;
  // The call of main is part of the program taken out of the unit.
  auto executor = std::make_unique<CDBExecutor_Script>(root.get(), unit->MainTableOffset(),
                                                       static_cast<int32_t>(unit->GlobalSize()),
                                                       dynamic_cast<CFuncCallExeNode*>(unit->m_MainCall));
  root.release();
  return executor;
}

std::unique_ptr<CDBFieldCalculator> TakeScriptCalculator(CCompilerInfo* unit, CDBField* field,
                                                         int64_t scriptID) {
  CExeNode* root = TakeRoot(unit);
  if (root == nullptr) return nullptr;
  // Unlike the cache, this uses the unit's own tree, taken out of it, and not a clone. The
  // analysis runs during construction, so the views and relation fields are in place when the
  // calculator is returned.
  return std::make_unique<CDBFieldCalculator_Script>(field, scriptID, root, unit->MainTableOffset(),
                                                     static_cast<int32_t>(unit->GlobalSize()), false);
}

}  // namespace qor
