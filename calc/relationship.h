// The relationship engine: records which cells changed and which calculated
// cells must run again, and recalculates every dependent cell in
// dependency order. A calculation is a loop of rounds; each round orders
// the pending cells depth-first (finding dependents through the relation
// fields, never storing the graph), reports cycles, and evaluates the
// listed cells by pending-input counts, on the calling thread or, for a
// large calculation with the multi-thread switch on, in waves on worker
// threads (calc/workers.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "calc/relcontainers.h"
#include "core/relengine.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/locker.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabase;
class CDBField;
class CDBFieldCalculator;
class CDBRecord;
class CDBTable;
class CDBRelViewRebuildInfoHash;
class CCalcValueCache;
class CWaveWorkers;

class VORN_API CDBRelationship : public CRelationshipEngine {
 public:
  static constexpr int kStackCount = 64;

  explicit CDBRelationship(CDatabase* database);
  ~CDBRelationship() override;
  CDBRelationship(const CDBRelationship&) = delete;
  CDBRelationship& operator=(const CDBRelationship&) = delete;

  void Calculate(bool stopOnError) override;
  void CalculateAfterRollback() override;
  void AddRebuildGraphVertex(const FileAddress& address, int tableIndex, int fieldIndex) override;
  void AddChangedVertex(const FileAddress& address, int tableIndex, int fieldIndex,
                        bool calculateThis) override;
  void DeleteRecord(const FileAddress& address, int fieldCount) override;
  bool IsCalculating() const override { return calculating_ != 0; }
  bool IsCalculating(const FileAddress& address, int fieldIndex) const;
  bool IsCalculated(const FileAddress& address, int fieldIndex) const;
  bool NeedCalculate() const override;
  int HasChangedVertex() const { return changedVertexes_.Count() > 0 ? 1 : 0; }
  int GetRebuildOrChangedVertexCount() const override;
  bool InChangedVertexs(const FileAddress& address, int tableIndex, int fieldIndex) const;
  bool InRebuildGraphVertexs(const FileAddress& address, int fieldIndex) const;
  void ClearVertexes();
  void AddPauseCalculateCount(int delta) override { pauseCount_.fetch_add(delta); }
  int PauseCalculateCount() const { return pauseCount_.load(); }
  void SetAfterCalculateEvent(void (*callback)()) { afterCalculate_ = callback; }
  CDatabase* Database() const { return database_; }
  CDBRelCalculateList& CalculateList() { return calculateList_; }
  int32_t& CalculatedNumber() { return remaining_; }
  int PopVertexes(int stack);
  void PushVertexes(int stack, int index);
  bool ForceCalculate() { return false; }
  void DoWhenSetMultiThreadCalc(bool on);

  // The database's own steps around a calculation: DoCalculate inside the
  // cycle check and the after-calculation callback, with the guard.
  void CalculateWithoutErrorCheck(bool stopOnError);

  // Called by the dependency search for each cell that reads the vertex
  // being expanded, in the order found; the ordering visits them in that
  // order once the search is done and links each into the vertex. The
  // calculator is the dependent cell's.
  void AddNextVertex(const FileAddress& address, int tableIndex, int fieldIndex,
                     CDBFieldCalculator* calculator);
  // The two ping-pong address lists of the dependency search.
  CFileAddressList& ScratchList(int which) { return scratch_[which & 1]; }
  CDBRelViewRebuildInfoHash* GetRelFilterRebuildInfoHash() const;

  // The database's side (CRelationshipEngine).
  CDBRelationship* Self() override { return this; }
  CDBRelFieldHash* FieldHash() override { return fieldHash_; }
  bool IsCellCalculating(const FileAddress& address, int fieldIndex) const override {
    return IsCalculating(address, fieldIndex);
  }
  void AddChangeVertexes(CDBField* field, CDBRecord* record) override;
  void AddRebuildRelGraphVertexes(CDBField* field, CDBRecord* record) override;
  bool IfSourceNode(CDBFieldCalculator* calculator) override;
  void AddIntoGraph(const FileAddress& address, int tableIndex, int fieldIndex,
                    CDBFieldCalculator* calculator, int& count) override;
  CCalcValueQueue* WaveValueQueue() override;

  // The value cache, while one exists (a calculation in waves, or
  // DoWhenSetMultiThreadCalc(true) until the end of the next one).
  CCalcValueCache* ValueCache() const { return valueCache_.get(); }
  // Of the last calculation: its worker count and the waves it ran.
  int LastWorkerCount() const { return lastWorkerCount_; }
  int LastWaveCount() const { return lastWaveCount_; }
  // Where the calculations' time went since the engine was made, in
  // milliseconds: the whole calculations, and of them ordering and listing,
  // running the cells (on the calling thread, or handing them out and the
  // waves), the calling thread's replay of the workers' deferred writes and
  // writing the value cache. Benchmarks take differences.
  struct Times {
    double total = 0;
    double ordering = 0;
    double running = 0;
    double replay = 0;
    double valueCache = 0;
  };
  const Times& CalculationTimes() const { return times_; }

  // Lets the database hand over the relation-field hash it keeps.
  void SetFieldHash(CDBRelFieldHash* hash) { fieldHash_ = hash; }

  // Replaces the dependency search, so that the ordering can be driven by a
  // graph a test describes; null restores the search. Gives the previous.
  using DependencySearch = void (*)(CDBRelationship* engine, const DBRelGraphVertex& vertex);
  static DependencySearch SetDependencySearchForTest(DependencySearch search);

 private:
  struct WorkerParameter {
    CDBRelationship* engine;
    int32_t count;
    int32_t index;
    bool stopOnError;
  };
  struct Deferred {
    int32_t listIndex;
    int32_t sequence;
    std::function<void()> action;
  };
  // A cell made ready during a wave, with its record's address, so the
  // next wave hands it out without looking it up.
  struct ReadyCell {
    int32_t index;
    FileAddress address;
  };
  // A worker's view of its wave: its cells, and what it leaves to the
  // calling thread. Workers write their own only, each on its own cache
  // lines.
  class alignas(64) WaveWorker : public CWaveDeferral {
   public:
    void Defer(std::function<void()> action) override;
    bool IsOwnCell(const FileAddress& address, int fieldIndex) const override;
    int32_t current = -1;
    FileAddress ownAddress;
    int ownField = -1;
    int32_t sequence = 0;
    std::vector<Deferred> deferred;
    static constexpr int kPieces = 8;
    // The worker's pieces of the wave, each lowest list index first, and
    // the next one not taken (by it or, in a large wave, another worker);
    // the successors the worker made ready, which wait for the next wave;
    // how many cells it ran.
    std::vector<int32_t> pieces[kPieces];
    std::atomic<int32_t> nextPiece{0};
    std::vector<ReadyCell> readied;
    int32_t ran = 0;
  };

  // The worker count of a calculation with this many changed cells.
  int ChooseWorkerCount() const;
  void EvaluateOnCallingThread(bool stopOnError);
  void EvaluateInWaves(std::vector<WorkerParameter>& blocks, std::unique_ptr<CWaveWorkers>& threads,
                       bool stopOnError);
  void RunVertexOnWorker(int index, WaveWorker& worker);
  // False when the wave stops.
  bool RunPiece(const std::vector<int32_t>& piece, WaveWorker& worker, bool stopOnError);
  // Runs what the workers of the last wave left, in calculate-list order.
  void ReplayDeferred();
  void ApplyValueCache();

  void DoCalculate(bool stopOnError);
  void AdjustRelGraph();
  // Orders the cells reached from vertex; returns its calculate-list index,
  // or -1 when it is not listed or closes a cycle.
  int DFS(const DBRelGraphVertex& vertex, bool listed, bool root);
  void AddLink(DBRelGraphVertex& vertex, int index);
  bool WithoutDependents(const DBRelGraphVertex& vertex) {
    const ReaderMemo& memo = readerMemo_;
    if (memo.known && memo.table == vertex.tableIndex && memo.field == vertex.fieldIndex) return memo.none;
    return AskWithoutDependents(vertex);
  }
  bool AskWithoutDependents(const DBRelGraphVertex& vertex);
  // Finds the cells that read the vertex's field of table and reports each
  // through AddNextVertex; the lengths are those of the scratch lists when
  // the search began. item is the vertex's entry in the calculation set, or
  // null when the database's update hook searches outside a round.
  // held is the vertex's record when the caller has it mapped.
  void RAddNextVertex(CDBTable* table, DBRelGraphVertexHashItem* item, const DBRelGraphVertex& vertex,
                      int rememberedLength0, int rememberedLength1, CDBRecord* held = nullptr);
  static uint32_t MultiThreadCalculate(void* parameter);
  void SetValuesByCache();
  class KeptCells;
  void RunVertex(int index, KeptCells& kept);
  void ReportCycle(const DBRelGraphVertex& vertex);
  // Ends a round that an exception left: flag, links, list, sets, stacks.
  void AbandonCalculation();
  DBRelGraphLink* NewLink();

  struct Dependent {
    DBRelGraphVertex vertex;
    CDBFieldCalculator* calculator;
  };
  // An open vertex of the depth-first ordering: its dependents are
  // dependents_[begin, end), visited up to next.
  struct Expansion {
    DBRelGraphVertexHashItem* item;
    bool listed;
    size_t begin;
    size_t next;
    size_t end;
  };

  CDBRelGraphVertexHash rebuildVertexes_;
  CDBRelChangedVertexList changedVertexes_;
  CDatabase* database_;
  int32_t calculating_ = 0;
  int32_t remaining_ = 0;
  std::atomic<int32_t> pauseCount_{0};  // workers raise it too, through their setters
  void (*afterCalculate_)() = nullptr;
  CDBRelVertexStack stacks_[kStackCount];
  bool cycle_ = false;
  bool quietCycles_ = false;  // while the calculation after a rollback runs
  CLocker locker_;
  CDBRelGraphVertexHash calculationVertexes_;
  CDBRelCalculateList calculateList_;
  CFileAddressList scratch_[2];
  std::unique_ptr<CCalcValueCache> valueCache_;

  // Waves: one per possible worker; the first exception a worker met.
  std::vector<WaveWorker> waveWorkers_;
  std::vector<uint32_t> waveOwners_;  // the wave split's counts and owners by key
  std::atomic<bool> waveRunning_{false};
  std::atomic<bool> waveStop_{false};
  // Whether workers take others' pieces in the running wave; a wave needs
  // this many cells per worker for it.
  static constexpr int kStealCellsPerWorker = 1024;
  bool waveSteals_ = false;
  std::mutex workerErrorLock_;
  std::exception_ptr workerError_;  // guarded by workerErrorLock_
  int lastWorkerCount_ = 1;
  int lastWaveCount_ = 0;
  Times times_;

  CDBRelFieldHash* fieldHash_ = nullptr;
  // Dependents reported by the search, per open expansion.
  std::vector<Dependent> dependents_;
  std::vector<Expansion> path_;
  // The walk of the changed cells' tree, kept between rounds.
  std::vector<const DBRelChangedVertexNode*> preOrder_;
  // The last field WithoutDependents answered for, in this round.
  struct ReaderMemo {
    bool known = false;
    bool none = false;
    uint16_t table = 0;
    uint16_t field = 0;
  };
  ReaderMemo readerMemo_;
  // Link nodes of the running round, freed together at its end.
  std::vector<DBRelGraphLink*> linkBlocks_;
  int32_t linkUsed_ = 0;
};

// Makes sure the engine factory is installed (the part's static
// registration does it when it loads); idempotent.
VORN_API void InstallRelationshipEngine();

}  // namespace qor
