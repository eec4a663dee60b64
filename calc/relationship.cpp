#include "calc/relationship.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "calc/valuecache.h"
#include "calc/workers.h"

#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/os/system.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/lockadd.h"
#include "platform/utilon/notify.h"
#include "scriptdb/fieldnodes.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vornobserver.h"

namespace qor {

namespace {

constexpr int kLinksPerBlock = 4096;

CDBRelationship::DependencySearch g_searchForTest = nullptr;

CRelationshipEngine* MakeEngine(CDatabase* database) { return new CDBRelationship(database); }

// The part's own registration: present in every program that loads it.
const bool g_installed = (SetRelationshipEngineFactory(&MakeEngine), true);

// The cell's calculator as the record sees it: the record's own table's
// field of that index, its field-wide calculator or the cell script's.
struct CellCalculator {
  // The table the record was mapped from.
  CDBTable* table;
  RecordFreeGuard record;
  CDBField* field = nullptr;
  CDBFieldCalculator* calculator = nullptr;

  CellCalculator(CDatabase* database, const DBRelGraphVertex& v)
      : table(database->GetTable(v.tableIndex)),
        record(table != nullptr ? table->CreateRecordMap(v.address) : nullptr) {
    if (record.get() == nullptr || record->Table() == nullptr) return;
    CDBTable* own = record->Table();
    if (v.fieldIndex >= own->FieldCount()) return;
    field = own->GetField(v.fieldIndex);
    if (field != nullptr) calculator = field->GetRecordCalculator(record.get());
  }
};

// The cell whose calculator runs on this thread, and its engine: every
// write of a calculated cell asks whether that cell is being calculated,
// and it mostly is the running one.
struct Running {
  const CDBRelationship* engine = nullptr;
  const DBRelCalculateItem* item = nullptr;
};
thread_local Running t_running;

class RunningCell {
 public:
  // The slot is found once: each thread-local read of the shared library
  // is a call.
  RunningCell(const CDBRelationship* engine, const DBRelCalculateItem* item)
      : slot_(&t_running), previous_(std::exchange(*slot_, Running{engine, item})) {}
  ~RunningCell() { *slot_ = previous_; }
  RunningCell(const RunningCell&) = delete;
  RunningCell& operator=(const RunningCell&) = delete;

 private:
  Running* slot_;
  Running previous_;
};

// Adds the time of its scope to one of the engine's time figures.
class TimeInto {
 public:
  explicit TimeInto(double& figure) : figure_(figure), start_(os::ClockTicks()) {}
  ~TimeInto() {
    figure_ += static_cast<double>(os::ClockTicks() - start_) * 1000.0 / static_cast<double>(os::ClockFrequency());
  }
  TimeInto(const TimeInto&) = delete;
  TimeInto& operator=(const TimeInto&) = delete;

 private:
  double& figure_;
  uint64_t start_;
};

// The worker of a cell in a wave. The cells of one record share bytes (the
// null bits, the record's marks), so the record's address chooses; the high
// bits of a multiplicative hash spread addresses whose low bits are alike
// (records are aligned), and the wave's start varies the spread.
int WorkerOfRecord(const FileAddress& at, uint32_t start, int workers) {
  const uint32_t record = static_cast<uint32_t>(at.page) * 4096u + static_cast<uint32_t>(at.offset);
  const uint32_t mixed = (record + start) * 2654435761u;
  return static_cast<int>((static_cast<uint64_t>(mixed) * static_cast<uint64_t>(workers)) >> 32);
}

// A record's 64-byte line within the file: all cells of one record have the
// same key.
uint64_t LineOfRecord(const FileAddress& at) {
  return static_cast<uint64_t>(static_cast<uint32_t>(at.page)) * 64u + static_cast<uint32_t>(at.offset) / 64u;
}

// Hands a wave's cells to pieces of address ranges of about equal count,
// pieces piecesPerWorker after another to each worker, so that a worker's
// records lie together and the record cache's entries, handles and page
// bytes it touches are mostly its own. A record's cells share one key and
// so one piece. A wave too sparse for a count per key is spread over the
// workers' first pieces by the record hash instead, and false is returned.
// hand(piece, cell) keeps the cells' order.
template <typename Cell, typename Hand>
bool SplitWave(const std::vector<Cell>& cells, int workers, int piecesPerWorker, std::vector<uint32_t>& owners,
               Hand&& hand) {
  if (cells.empty()) return false;
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  for (const Cell& cell : cells) {
    const uint64_t key = LineOfRecord(cell.address);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  const uint64_t span = hi - lo + 1;
  if (span > 4 * static_cast<uint64_t>(cells.size()) + 65536) {
    const uint32_t start = static_cast<uint32_t>(std::rand());
    for (const Cell& cell : cells) hand(WorkerOfRecord(cell.address, start, workers) * piecesPerWorker, cell);
    return false;
  }
  owners.assign(static_cast<size_t>(span), 0);
  for (const Cell& cell : cells) ++owners[static_cast<size_t>(LineOfRecord(cell.address) - lo)];
  // A key goes to the piece whose share holds the key's first cell.
  const uint64_t total = cells.size();
  const uint64_t pieces = static_cast<uint64_t>(workers) * static_cast<uint64_t>(piecesPerWorker);
  uint64_t before = 0;
  for (uint32_t& owner : owners) {
    const uint32_t count = owner;
    owner = static_cast<uint32_t>(before * pieces / total);
    before += count;
  }
  for (const Cell& cell : cells) hand(static_cast<int>(owners[static_cast<size_t>(LineOfRecord(cell.address) - lo)]), cell);
  return true;
}

// The table whose fields a vertex's record has: the vertex's table unless
// records of derived tables may be mapped through it. Null when no record is
// there.
CDBTable* OwnTable(CDatabase* database, const DBRelGraphVertex& v) {
  CDBTable* table = database->GetTable(v.tableIndex);
  if (table == nullptr || !table->HasDerivativeTable()) return table;
  RecordFreeGuard record(table->CreateRecordMap(v.address));
  return record.get() != nullptr ? record->Table() : nullptr;
}

}  // namespace

CDBRelationship::DependencySearch CDBRelationship::SetDependencySearchForTest(DependencySearch search) {
  DependencySearch previous = g_searchForTest;
  g_searchForTest = search;
  return previous;
}

void InstallRelationshipEngine() {
  if (GetRelationshipEngineFactory() != &MakeEngine) SetRelationshipEngineFactory(&MakeEngine);
  (void)g_installed;
}

CDBRelationship::CDBRelationship(CDatabase* database) : database_(database), waveWorkers_(kStackCount) {}

CDBRelationship::~CDBRelationship() {
  for (DBRelGraphLink* block : linkBlocks_) delete[] block;
}

// ---- calculation ------------------------------------------------------------

void CDBRelationship::Calculate(bool stopOnError) {
  if (stopOnError && database_->EditErrorList().Count() > 0) {
    ClearVertexes();
    return;
  }
  CalculateWithoutErrorCheck(stopOnError);
}

void CDBRelationship::CalculateWithoutErrorCheck(bool stopOnError) {
  cycle_ = false;
  calculating_ = 1;
  try {
    TimeInto timed(times_.total);
    DoCalculate(stopOnError);
  } catch (...) {
    AbandonCalculation();
    throw;
  }
  calculating_ = 0;
  if (cycle_) {
    if (quietCycles_) return;
    throw "计算存在循环引用";
  }
  if (afterCalculate_ != nullptr) afterCalculate_();
}

// The host hears of the failed edit already: a cycle the data had before it
// is calculated through without a second report, the cycle's cells too.
void CDBRelationship::CalculateAfterRollback() {
  quietCycles_ = true;
  try {
    CalculateWithoutErrorCheck(false);
  } catch (...) {
    quietCycles_ = false;
    throw;
  }
  quietCycles_ = false;
}

// Nothing of the round may stay: later deletions would be refused and no
// hook would calculate again.
void CDBRelationship::AbandonCalculation() {
  calculating_ = 0;
  remaining_ = 0;
  calculateList_.Clear();
  calculationVertexes_.Clear();
  for (CDBRelVertexStack& stack : stacks_) stack.Clear();
  changedVertexes_.Clear();
  locker_.Lock(1);
  rebuildVertexes_.Clear();
  locker_.Unlock();
  dependents_.clear();
  path_.clear();
  scratch_[0].Clear();
  scratch_[1].Clear();
  linkUsed_ = 0;
  for (WaveWorker& worker : waveWorkers_) {
    worker.deferred.clear();
    for (std::vector<int32_t>& piece : worker.pieces) piece.clear();
    worker.readied.clear();
  }
  waveRunning_ = false;
  waveStop_ = false;
  workerError_ = nullptr;
  // The end of a calculation in waves ends its cache, and nothing queued
  // may be written by a later one.
  if (lastWorkerCount_ > 1) valueCache_.reset();
}

int CDBRelationship::ChooseWorkerCount() const {
  if (!database_->InMultiThreadCalc()) return 1;
  const int n = CalcWorkerCount();
  return changedVertexes_.Count() < 10 * n ? 1 : n;
}

void CDBRelationship::DoCalculate(bool stopOnError) {
  {
    TimeInto timed(times_.ordering);
    AdjustRelGraph();
  }
  if (changedVertexes_.Count() == 0) return;
  // The same count serves every round, however small later rounds are.
  const int workers = ChooseWorkerCount();
  lastWorkerCount_ = workers;
  lastWaveCount_ = 0;
  if (workers > 1 && valueCache_ == nullptr) valueCache_ = std::make_unique<CCalcValueCache>();
  std::vector<WorkerParameter> blocks;
  for (int i = 0; i < workers; ++i) blocks.push_back(WorkerParameter{this, workers, i, stopOnError});
  // Made at the first wave; the threads live for the whole calculation.
  std::unique_ptr<CWaveWorkers> threads;
  // The roots are copied: a search may delete a record's changed cells. Only
  // the key and the flag, since a round may have a million.
  struct Root {
    FileAddress address;
    uint16_t tableIndex;
    uint16_t fieldIndex;
    bool calculateThis;
  };
  std::vector<Root> roots;
  while (changedVertexes_.Count() > 0) {
    {
      TimeInto timed(times_.ordering);
      readerMemo_.known = false;
      roots.clear();
      roots.reserve(static_cast<size_t>(changedVertexes_.Count()));
      // Pre-order, node, left subtree, right subtree, with an explicit
      // stack. Nodes lie apart in memory: each child is loaded from when it
      // is pushed, and a right child is visited only after its sibling's
      // whole subtree.
      preOrder_.clear();
      if (const DBRelChangedVertexNode* top = changedVertexes_.Tree()->Top()) preOrder_.push_back(top);
      while (!preOrder_.empty()) {
        const DBRelChangedVertexNode* n = preOrder_.back();
        preOrder_.pop_back();
        const DBRelGraphVertex& v = n->vertex;
        roots.push_back(Root{v.address, v.tableIndex, v.fieldIndex, n->calculateThis});
        if (n->right != nullptr) {
          __builtin_prefetch(n->right);
          preOrder_.push_back(n->right);
        }
        if (n->left != nullptr) {
          __builtin_prefetch(n->left);
          preOrder_.push_back(n->left);
        }
      }
      // Roots lie in far apart buckets: their lookups are started ahead.
      constexpr size_t kAhead = 8;
      for (size_t r = 0; r < roots.size() && r < kAhead; ++r) {
        calculationVertexes_.Prefetch(roots[r].address, roots[r].fieldIndex);
      }
      for (size_t r = 0; r < roots.size(); ++r) {
        if (r + kAhead < roots.size()) {
          calculationVertexes_.Prefetch(roots[r + kAhead].address, roots[r + kAhead].fieldIndex);
        }
        const Root& root = roots[r];
        DBRelGraphVertex v;
        v.address = root.address;
        v.tableIndex = root.tableIndex;
        v.fieldIndex = root.fieldIndex;
        DFS(v, root.calculateThis, true);
      }
      changedVertexes_.Clear();
    }
    remaining_ = calculateList_.Count();

    if (workers == 1) {
      TimeInto timed(times_.running);
      EvaluateOnCallingThread(stopOnError);
    } else {
      EvaluateInWaves(blocks, threads, stopOnError);
    }
    // Values queued outside a wave (a cache the host made) are written too.
    ApplyValueCache();

    {
      TimeInto timed(times_.ordering);
      AdjustRelGraph();
    }
    calculateList_.Clear();
    calculationVertexes_.Clear();
    for (int i = 0; i < workers; ++i) stacks_[i].Clear();
    linkUsed_ = 0;
    if (stopOnError && database_->EditErrorList().Count() > 0) break;
  }
  threads.reset();
  if (workers > 1) valueCache_.reset();
  if (database_->KeepRecordDataWhenCalc()) database_->FreeRecordCacheData();
}

// The calling thread keeps the handle of the cell it ran last mapped until
// the next cell has run, and lends both to the walks of the running script:
// in a chain the next cell reads the record the last one wrote.
class CDBRelationship::KeptCells {
 public:
  KeptCells() = default;
  ~KeptCells() { Keep(nullptr, nullptr); }
  KeptCells(const KeptCells&) = delete;
  KeptCells& operator=(const KeptCells&) = delete;

  // Lends the running cell's record for the scope of the result.
  class Running {
   public:
    Running(KeptCells& kept, CDBTable* table, CDBRecord* record) : lent_(kept.lent_) {
      lent_.Lend(kRunningSlot, table, record);
    }
    ~Running() { lent_.Clear(kRunningSlot); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    LentRecords& lent_;
  };

  // Takes over record, the cell just run, and frees the one kept before.
  void Keep(CDBTable* table, CDBRecord* record) {
    CDBRecord* old = std::exchange(last_, record);
    lent_.Lend(kLastSlot, table, record);
    if (old != nullptr) old->Free();
  }

 private:
  static constexpr int kLastSlot = 0;
  static constexpr int kRunningSlot = 1;
  LentRecords lent_;
  CDBRecord* last_ = nullptr;
};

void CDBRelationship::EvaluateOnCallingThread(bool stopOnError) {
  KeptCells kept;
  // The lowest ready index ends on top.
  for (int i = calculateList_.Count() - 1; i >= 0; --i) {
    if (calculateList_.GetItem(i).vertex.pendingCount == 0) stacks_[0].PushOwned(i);
  }
  while (remaining_ != 0) {
    // Only this thread pushes: an empty stack means nothing can become
    // ready any more.
    const int index = stacks_[0].PopOwned();
    if (index < 0) break;
    RunVertex(index, kept);
    if (stopOnError && database_->EditErrorList().Count() > 0) {
      ClearVertexes();
      break;
    }
    --remaining_;
  }
}

void CDBRelationship::EvaluateInWaves(std::vector<WorkerParameter>& blocks, std::unique_ptr<CWaveWorkers>& threads,
                                      bool stopOnError) {
  const int n = static_cast<int>(blocks.size());
  waveStop_ = false;
  // The first wave scans the list once and hands out its ready cells; later
  // waves take the successors the workers made ready, which are then run
  // lowest list index first as those of the first wave.
  std::vector<ReadyCell> ready;
  bool first = true;
  while (remaining_ > 0) {
    {
      TimeInto timed(times_.running);
      for (int w = 0; w < n; ++w) {
        WaveWorker& worker = waveWorkers_[static_cast<size_t>(w)];
        for (std::vector<int32_t>& piece : worker.pieces) piece.clear();
        worker.nextPiece.store(0, std::memory_order_relaxed);
        worker.readied.clear();
        worker.ran = 0;
      }
      if (first) {
        first = false;
        for (int i = 0; i < calculateList_.Count(); ++i) {
          const DBRelCalculateItem& item = calculateList_.GetItem(i);
          if (item.vertex.pendingCount == 0) ready.push_back(ReadyCell{i, item.vertex.address});
        }
      }
      if (ready.empty()) break;
      constexpr int kPieces = WaveWorker::kPieces;
      const bool ranges = SplitWave(ready, n, kPieces, waveOwners_, [this](int piece, const ReadyCell& cell) {
        waveWorkers_[static_cast<size_t>(piece / kPieces)].pieces[piece % kPieces].push_back(cell.index);
      });
      // Workers that finish early take pieces others have not begun, so a
      // worker the machine holds back does not hold up the wave; a small
      // wave is over before a thief would wake.
      waveSteals_ = ranges && ready.size() >= static_cast<size_t>(kStealCellsPerWorker) * static_cast<size_t>(n);
      if (threads == nullptr) {
        threads = std::make_unique<CWaveWorkers>(n, [&blocks](int i) { MultiThreadCalculate(&blocks[static_cast<size_t>(i)]); });
      }
      waveRunning_ = true;
      threads->RunWave();
      waveRunning_ = false;
      ++lastWaveCount_;
    }
    ready.clear();
    for (int w = 0; w < n; ++w) {
      WaveWorker& worker = waveWorkers_[static_cast<size_t>(w)];
      remaining_ -= worker.ran;
      ready.insert(ready.end(), worker.readied.begin(), worker.readied.end());
    }
    std::sort(ready.begin(), ready.end(), [](const ReadyCell& a, const ReadyCell& b) { return a.index < b.index; });
    {
      std::lock_guard<std::mutex> hold(workerErrorLock_);
      if (workerError_ != nullptr) {
        std::exception_ptr error = workerError_;
        workerError_ = nullptr;
        std::rethrow_exception(error);
      }
    }
    {
      TimeInto timed(times_.replay);
      ReplayDeferred();
    }
    ApplyValueCache();
    if (stopOnError && database_->EditErrorList().Count() > 0) {
      ClearVertexes();
      break;
    }
  }
}

uint32_t CDBRelationship::MultiThreadCalculate(void* parameter) {
  const auto* block = static_cast<const WorkerParameter*>(parameter);
  CDBRelationship* engine = block->engine;
  WaveWorker& worker = engine->waveWorkers_[static_cast<size_t>(block->index)];
  // The calling thread runs a worker whose thread did not start.
  CWaveDeferral* const previous = CurrentWaveDeferral();
  SetCurrentWaveDeferral(&worker);
  try {
    // Its own pieces first, then those of the workers after it.
    const int n = block->count;
    const int owners = engine->waveSteals_ ? n : 1;
    for (int k = 0; k < owners && !engine->waveStop_.load(std::memory_order_relaxed); ++k) {
      WaveWorker& owner = engine->waveWorkers_[static_cast<size_t>((block->index + k) % n)];
      for (int32_t p; (p = owner.nextPiece.fetch_add(1, std::memory_order_relaxed)) < WaveWorker::kPieces;) {
        if (!engine->RunPiece(owner.pieces[p], worker, block->stopOnError)) break;
      }
    }
  } catch (...) {
    std::lock_guard<std::mutex> hold(engine->workerErrorLock_);
    if (engine->workerError_ == nullptr) engine->workerError_ = std::current_exception();
    engine->waveStop_ = true;
  }
  worker.current = -1;
  worker.ownField = -1;
  SetCurrentWaveDeferral(previous);
  return 1;
}

bool CDBRelationship::RunPiece(const std::vector<int32_t>& piece, WaveWorker& worker, bool stopOnError) {
  for (const int32_t index : piece) {
    if (waveStop_.load(std::memory_order_relaxed)) return false;
    RunVertexOnWorker(index, worker);
    if (stopOnError && database_->EditErrorList().Count() > 0) {
      waveStop_ = true;
      return false;
    }
    ++worker.ran;
  }
  return true;
}

void CDBRelationship::RunVertexOnWorker(int index, WaveWorker& worker) {
  DBRelCalculateItem& item = calculateList_.GetItem(index);
  worker.current = index;
  worker.sequence = 0;
  worker.ownAddress = item.vertex.address;
  worker.ownField = item.vertex.fieldIndex;
  {
    RunningCell running(this, &item);
    CellCalculator cell(database_, item.vertex);
    if (cell.calculator != nullptr) cell.calculator->Execute(cell.record.get());
  }
  __atomic_store_n(&item.computed, true, __ATOMIC_RELEASE);
  // A successor this worker makes ready waits for the next wave.
  for (DBRelGraphLink* link = item.vertex.links; link != nullptr; link = link->next) {
    DBRelGraphVertex& next = calculateList_.GetItem(link->index).vertex;
    if (LockAdd(&next.pendingCount, -1) == 1) worker.readied.push_back(ReadyCell{link->index, next.address});
  }
  if (item.vertex.links != nullptr) item.vertex.links = nullptr;
}

void CDBRelationship::WaveWorker::Defer(std::function<void()> action) {
  deferred.push_back(Deferred{current, sequence++, std::move(action)});
}

bool CDBRelationship::WaveWorker::IsOwnCell(const FileAddress& address, int fieldIndex) const {
  return ownField == fieldIndex && ownAddress == address;
}

void CDBRelationship::ReplayDeferred() {
  std::vector<Deferred> all;
  for (WaveWorker& worker : waveWorkers_) {
    for (Deferred& d : worker.deferred) all.push_back(std::move(d));
    worker.deferred.clear();
  }
  if (all.empty()) return;
  std::stable_sort(all.begin(), all.end(), [](const Deferred& a, const Deferred& b) {
    return a.listIndex != b.listIndex ? a.listIndex < b.listIndex : a.sequence < b.sequence;
  });
  for (Deferred& d : all) d.action();
}

void CDBRelationship::ApplyValueCache() {
  if (valueCache_ == nullptr || valueCache_->IsEmpty()) return;
  TimeInto timed(times_.valueCache);
  valueCache_->Apply(database_);
}

void CDBRelationship::RunVertex(int index, KeptCells& kept) {
  DBRelCalculateItem& item = calculateList_.GetItem(index);
  {
    RunningCell running(this, &item);
    CellCalculator cell(database_, item.vertex);
    {
      KeptCells::Running lent(kept, cell.table, cell.record.get());
      // No cell carries a dirty mark yet, so a delayed-calculation cell is
      // computed now rather than left stale until a read.
      if (cell.calculator != nullptr) cell.calculator->Execute(cell.record.get());
    }
    if (cell.record.get() != nullptr) {
      cell.record.Disarm();
      kept.Keep(cell.table, cell.record.get());
    }
  }
  item.computed = true;
  for (DBRelGraphLink* link = item.vertex.links; link != nullptr; link = link->next) {
    DBRelCalculateItem& next = calculateList_.GetItem(link->index);
    // One worker here: every successor goes to stack 0.
    if (--next.vertex.pendingCount == 0) stacks_[0].PushOwned(link->index);
  }
  item.vertex.links = nullptr;
}

void CDBRelationship::SetValuesByCache() {
  if (database_->InMultiThreadCalc()) ApplyValueCache();
}

void CDBRelationship::DoWhenSetMultiThreadCalc(bool on) {
  if (on) {
    if (valueCache_ == nullptr) valueCache_ = std::make_unique<CCalcValueCache>();
    return;
  }
  if (!database_->InMultiThreadCalc()) return;
  valueCache_.reset();
  if (database_->KeepRecordDataWhenCalc()) database_->FreeRecordCacheData();
}

CCalcValueQueue* CDBRelationship::WaveValueQueue() { return waveRunning_ ? valueCache_.get() : nullptr; }

// ---- ordering ---------------------------------------------------------------

void CDBRelationship::AdjustRelGraph() {
  if (rebuildVertexes_.IsEmpty()) return;
  DBRelGraphVertexHashItem* const* buckets = rebuildVertexes_.Items();
  for (int b = 0; b < rebuildVertexes_.HashItemCount(); ++b) {
    for (DBRelGraphVertexHashItem* item = buckets[b]; item != nullptr; item = item->next) {
      const DBRelGraphVertex& v = item->vertex;
      CellCalculator cell(database_, v);
      if (cell.calculator != nullptr && !IsCalculating(v.address, v.fieldIndex)) {
        changedVertexes_.Add(v.address, v.tableIndex, v.fieldIndex, true);
      }
    }
  }
  locker_.Lock(1);
  rebuildVertexes_.Clear();
  locker_.Unlock();
}

void CDBRelationship::ReportCycle(const DBRelGraphVertex& vertex) {
  std::u16string text;
  if (CDBTable* table = database_->GetTable(vertex.tableIndex)) {
    text += table->Name();
    text += u"表的";
    if (vertex.fieldIndex < table->FieldCount()) {
      if (CDBField* field = table->GetField(vertex.fieldIndex)) text += field->Name();
    }
  } else {
    text += u"表的";
  }
  text += u"字段发生循环依赖";
  if (!quietCycles_) ShowMessage(text);
  cycle_ = true;
}

inline DBRelGraphLink* CDBRelationship::NewLink() {
  const auto block = static_cast<size_t>(linkUsed_ / kLinksPerBlock);
  if (block == linkBlocks_.size()) {
    try {
      ReserveOneMore(linkBlocks_);
      linkBlocks_.push_back(new DBRelGraphLink[kLinksPerBlock]);
    } catch (const std::bad_alloc&) {
      BreakIfConfigured();
      throw;
    }
  }
  return &linkBlocks_[block][linkUsed_++ % kLinksPerBlock];
}

inline void CDBRelationship::AddLink(DBRelGraphVertex& vertex, int index) {
  if (index < 0) return;
  DBRelGraphLink* link = NewLink();
  link->index = index;
  link->next = vertex.links;
  vertex.links = link;
}

void CDBRelationship::AddNextVertex(const FileAddress& address, int tableIndex, int fieldIndex,
                                    CDBFieldCalculator* calculator) {
  Dependent d;
  d.vertex.address = address;
  d.vertex.tableIndex = static_cast<uint16_t>(tableIndex);
  d.vertex.fieldIndex = static_cast<uint16_t>(fieldIndex);
  d.calculator = calculator;
  dependents_.push_back(d);
  // The ordering looks the cell up next.
  if (calculating_ != 0) calculationVertexes_.Prefetch(address, fieldIndex);
}

// Whether no cell of the vertex's field of its table can have dependents:
// no relation field starts from the field in the table or its parents. The
// answer of the last field asked is kept for the round, so a round of a
// million roots of one field asks once. A table with derived tables is
// always searched: the record decides the table whose fields it has.
bool CDBRelationship::AskWithoutDependents(const DBRelGraphVertex& v) {
  CDBTable* table = database_->GetTable(v.tableIndex);
  CDBRelFieldHash* hash = fieldHash_ != nullptr ? fieldHash_ : database_->RelFieldHash();
  bool none = table == nullptr || !table->HasDerivativeTable();
  for (CDBTable* t = table; none && t != nullptr && v.fieldIndex < t->FieldCount(); t = t->ParentTable()) {
    CDBField* field = t->GetField(v.fieldIndex);
    none = field == nullptr || hash == nullptr || hash->First(field) == nullptr;
  }
  readerMemo_ = ReaderMemo{true, none, v.tableIndex, v.fieldIndex};
  return none;
}

// The depth-first ordering with an explicit stack of expansions, so that a
// chain of any length needs no recursion. An expansion first collects the
// dependents of its vertex (the search changes nothing the ordering reads),
// then visits them in that order, linking each index it gets back.
int CDBRelationship::DFS(const DBRelGraphVertex& start, bool startListed, bool startRoot) {
  // Kept between calls: a round may have a million roots.
  std::vector<Expansion>& path = path_;
  path.clear();

  // Lists the vertex, or takes back the links of an unlisted one so that
  // its dependents do not wait for it.
  auto finish = [&](DBRelGraphVertexHashItem* item, bool listed) {
    if (listed) {
      item->state = calculateList_.Add(item->vertex);
      return item->state;
    }
    for (DBRelGraphLink* link = item->vertex.links; link != nullptr; link = link->next) {
      DBRelCalculateItem& listedItem = calculateList_.GetItem(link->index);
      --listedItem.vertex.pendingCount;
      if (DBRelGraphVertexHashItem* other =
              calculationVertexes_.Find(listedItem.vertex.address, listedItem.vertex.fieldIndex)) {
        --other->vertex.pendingCount;
      }
    }
    item->vertex.links = nullptr;
    item->state = -1;
    return -1;
  };

  // Looks the cell up; answers true when an expansion was opened, else
  // gives the result at once. A cell without dependents is finished here:
  // its expansion would be closed at once.
  auto enter = [&](const DBRelGraphVertex& v, bool listed, bool root, int& result) {
    DBRelGraphVertex fresh = v;
    fresh.pendingCount = root ? 0 : 1;
    fresh.links = nullptr;
    bool added = false;
    DBRelGraphVertexHashItem* item = calculationVertexes_.FindOrAdd(fresh, -2, added);
    if (!added) {
      if (item->state == -2) {
        // The edge closes a cycle: it is dropped whole.
        ReportCycle(v);
        result = -1;
        return false;
      }
      if (!root) {
        ++item->vertex.pendingCount;
        if (item->state >= 0) ++calculateList_.GetItem(item->state).vertex.pendingCount;
      }
      if (item->state >= 0) {
        result = item->state;
        return false;
      }
      item->state = -2;
    }
    const size_t begin = dependents_.size();
    if (g_searchForTest != nullptr) {
      g_searchForTest(this, item->vertex);
    } else if (!WithoutDependents(v)) {
      for (CDBTable* t = OwnTable(database_, v); t != nullptr && v.fieldIndex < t->FieldCount(); t = t->ParentTable()) {
        RAddNextVertex(t, item, item->vertex, scratch_[0].Count(), scratch_[1].Count());
      }
    }
    if (dependents_.size() == begin) {
      result = finish(item, listed);
      return false;
    }
    path.push_back(Expansion{item, listed, begin, begin, dependents_.size()});
    return true;
  };

  int result = -1;
  if (!enter(start, startListed, startRoot, result)) return result;
  for (;;) {
    Expansion& top = path.back();
    if (top.next < top.end) {
      const DBRelGraphVertex dependent = dependents_[top.next++].vertex;
      int index = -1;
      if (enter(dependent, true, false, index)) continue;
      AddLink(path.back().item->vertex, index);
      continue;
    }
    const Expansion done = top;
    const int index = finish(done.item, done.listed);
    dependents_.resize(done.begin);
    path.pop_back();
    if (path.empty()) return index;
    AddLink(path.back().item->vertex, index);
  }
}

// ---- vertex sets ------------------------------------------------------------

void CDBRelationship::AddRebuildGraphVertex(const FileAddress& address, int tableIndex, int fieldIndex) {
  locker_.Lock(1);
  try {
    if (rebuildVertexes_.Find(address, fieldIndex) == nullptr) {
      DBRelGraphVertex v;
      v.address = address;
      v.tableIndex = static_cast<uint16_t>(tableIndex);
      v.fieldIndex = static_cast<uint16_t>(fieldIndex);
      rebuildVertexes_.Add(v, 0);
    }
  } catch (...) {
    locker_.Unlock();
    throw;
  }
  locker_.Unlock();
}

void CDBRelationship::AddChangedVertex(const FileAddress& address, int tableIndex, int fieldIndex,
                                       bool calculateThis) {
  if (IsCalculating(address, fieldIndex)) return;
  changedVertexes_.Add(address, tableIndex, fieldIndex, calculateThis);
}

void CDBRelationship::DeleteRecord(const FileAddress& address, int fieldCount) {
  // A worker may not touch the changed set; a wave always has a list.
  if (CurrentWaveDeferral() != nullptr) throw "cant delete record in calc";
  locker_.Lock(1);
  rebuildVertexes_.Delete(address, fieldCount);
  locker_.Unlock();
  changedVertexes_.Delete(address);
  if (calculateList_.Count() > 0) throw "cant delete record in calc";
}

bool CDBRelationship::IsCalculating(const FileAddress& address, int fieldIndex) const {
  if (calculationVertexes_.IsEmpty()) return false;
  if (t_running.engine == this && t_running.item->vertex.address == address &&
      t_running.item->vertex.fieldIndex == fieldIndex) {
    return true;
  }
  const DBRelGraphVertexHashItem* item = calculationVertexes_.Find(address, fieldIndex);
  // A worker may be setting the flag of another cell.
  return item != nullptr && item->state >= 0 && item->state < calculateList_.Count() &&
         !__atomic_load_n(&calculateList_.GetItem(item->state).computed, __ATOMIC_ACQUIRE);
}

bool CDBRelationship::IsCalculated(const FileAddress& address, int fieldIndex) const {
  const DBRelGraphVertexHashItem* item = calculationVertexes_.Find(address, fieldIndex);
  if (item == nullptr) return false;
  if (item->state < 0) return true;
  return item->state < calculateList_.Count() &&
         __atomic_load_n(&calculateList_.GetItem(item->state).computed, __ATOMIC_ACQUIRE);
}

bool CDBRelationship::NeedCalculate() const {
  if (pauseCount_.load() != 0) return false;
  return changedVertexes_.Count() > 0 || !rebuildVertexes_.IsEmpty();
}

int CDBRelationship::GetRebuildOrChangedVertexCount() const {
  return changedVertexes_.Count() + rebuildVertexes_.Count();
}

bool CDBRelationship::InChangedVertexs(const FileAddress& address, int tableIndex, int fieldIndex) const {
  std::vector<DBRelChangedVertexNode*> nodes;
  changedVertexes_.GetAllRelChangedVertex(nodes);
  for (const DBRelChangedVertexNode* n : nodes) {
    if (n->vertex.address == address && n->vertex.tableIndex == tableIndex &&
        n->vertex.fieldIndex == fieldIndex) {
      return true;
    }
  }
  return false;
}

bool CDBRelationship::InRebuildGraphVertexs(const FileAddress& address, int fieldIndex) const {
  return rebuildVertexes_.Find(address, fieldIndex) != nullptr;
}

void CDBRelationship::ClearVertexes() {
  changedVertexes_.Clear();
  locker_.Lock(1);
  rebuildVertexes_.Clear();
  locker_.Unlock();
}

int CDBRelationship::PopVertexes(int stack) { return stacks_[stack].Pop(); }

void CDBRelationship::PushVertexes(int stack, int index) { stacks_[stack].Push(index); }

CDBRelViewRebuildInfoHash* CDBRelationship::GetRelFilterRebuildInfoHash() const {
  return database_->RelFilterRebuildInfoHash();
}

// ---- the database's side ----------------------------------------------------

void CDBRelationship::AddChangeVertexes(CDBField* field, CDBRecord* record) {
  if (field == nullptr || record == nullptr || field->Table() == nullptr) return;
  DBRelGraphVertex v;
  v.address = record->Addr();
  v.tableIndex = static_cast<uint16_t>(field->Table()->Index());
  v.fieldIndex = static_cast<uint16_t>(field->Index());
  const size_t begin = dependents_.size();
  try {
    if (g_searchForTest != nullptr) {
      g_searchForTest(this, v);
    } else {
      RAddNextVertex(field->Table(), nullptr, v, scratch_[0].Count(), scratch_[1].Count(), record);
    }
    CAddRebuildVertexCallback* callback = database_->RebuildVertexCallback();
    for (size_t i = begin; i < dependents_.size(); ++i) {
      const Dependent d = dependents_[i];
      if (IsCalculating(d.vertex.address, d.vertex.fieldIndex)) continue;
      if (callback != nullptr && d.calculator != nullptr && d.calculator->ScriptID() != -1) {
        CDBTable* table = database_->GetTable(d.vertex.tableIndex);
        RecordFreeGuard dependent(table != nullptr ? table->CreateRecordMap(d.vertex.address) : nullptr);
        if (!callback->NeedAddRebuildVertex(record, field, dependent.get(), d.calculator->Field())) continue;
      }
      changedVertexes_.Add(d.vertex.address, d.vertex.tableIndex, d.vertex.fieldIndex, true);
    }
  } catch (...) {
    dependents_.resize(begin);
    throw;
  }
  dependents_.resize(begin);
}

bool CDBRelationship::IfSourceNode(CDBFieldCalculator* calculator) {
  return calculator != nullptr && calculator->RelViewCount() > 0 &&
         calculator->RelView(0)->Type() != RELVIEW_QUERY && calculator->RelFieldCount() == 0;
}

void CDBRelationship::AddIntoGraph(const FileAddress& address, int tableIndex, int fieldIndex,
                                   CDBFieldCalculator* calculator, int& count) {
  if (calculator == nullptr) return;
  if (InRebuildGraphVertexs(address, fieldIndex)) return;
  AddRebuildGraphVertex(address, tableIndex, fieldIndex);
  ++count;
}

}  // namespace qor
