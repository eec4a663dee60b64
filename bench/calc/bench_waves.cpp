// Calculations in waves against HyperFormula in the same run, and against
// our own calculation on one thread:
//   chain, fan-out: bench_calc's shapes (peer.js builds the sheets), with the
//            database's multi-thread switch on and 8 workers; one changed
//            input cell, so the engine may keep them on the calling thread.
//   wide:    every record's A reads its own V (A = V + 1, int fields); one
//            edit sets every record's V (record i gets x + i mod 10), so
//            every input and every calculated cell changes at once. Timed
//            with the worker count 8 and with 1 (the calling thread), change
//            by change in turn on the same database. In the sheet one
//            setCellContents of the whole input column, B(k) = A(k)+1.
// Building either side is not timed. A timed change is, on our side, one
// edit that sets the inputs and ends with its commit (undoable, synced); the
// time of EndEdit (calculation and commit) is shown beside it. After each
// change both sides read every calculated value back (not timed); the last
// value and the sum must be the expected ones, or the run stops. Ours are
// read raw after the edit, and again after reopening the file. A second
// table splits our edits: setting the inputs (the calling thread, before
// EndEdit), and of EndEdit the calculation (ordering and listing, running
// the cells, the calling thread's replay of deferred writes and value-cache
// writes, the rest) and what follows it (the commit), so the speed-up of 8
// workers is stated for the calculation, the running of the cells and the
// whole edit.
//
// Settings from the environment:
//   VORN_BENCH_WAVES_CELLS  calculated cells of the wide shape (1,000,000)
//   VORN_BENCH_WAVES_SHAPE_CELLS  of the chain and the fan-out (the same)
//   VORN_BENCH_WAVES_RUNS   changes timed on each side; figures are min..max (3)
//   VORN_BENCH_CALC_CACHE   our page cache in MiB (256)
//   VORN_BENCH_CALC_PEER    0: our side only (profiling)
//   VORN_BENCH_TMP          folder for our files (/tmp)
//   NODE                    the node program (node)
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/calc/calcbench.h"
#include "bench/common/benchutil.h"
#include "calc/relationship.h"
#include "calc/workers.h"

#ifndef VORN_CALC_PEER_SCRIPT
#error "VORN_CALC_PEER_SCRIPT names peer.js"
#endif
#ifndef VORN_CALC_PEER_WIDE_SCRIPT
#error "VORN_CALC_PEER_WIDE_SCRIPT names peer_wide.js"
#endif

namespace {

using bench::Check;
using bench::Clock;
using bench::Fail;
using bench::Ms;
using calcbench::g_syncs;
using calcbench::LoadAverage;
using calcbench::Text;
using calcbench::Values;

constexpr int kWaveWorkers = 8;
enum Shape { kChain, kFanOut, kWide, kShapes };
constexpr std::array<const char*, kShapes> kShapeNames = {"chain", "fanout", "wide"};

Values Expected(int shape, size_t n, double x) {
  const double cells = static_cast<double>(n);
  if (shape == kChain) return {x + cells, cells * (x + 1) + cells * (cells - 1) / 2};
  if (shape == kFanOut) return {x + 1, cells * (x + 1)};
  const double r = static_cast<double>(n % 10);
  const double offsets = static_cast<double>(n / 10) * 45 + r * (r - 1) / 2;
  return {x + static_cast<double>((n - 1) % 10) + 1, cells * (x + 1) + offsets};
}

// One timed change on our side.
struct Change {
  double ms = NAN;
  double endEditMs = NAN;
  qor::CDBRelationship::Times calc;  // the engine's figures of this change
  long syncs = 0;
  int workers = 0;  // the engine's last worker count
};

struct Figures {
  bench::Samples ms, endEditMs, syncs, peerMs;
  // The split of our edit.
  bench::Samples inputsMs, calcMs, orderingMs, runningMs, replayMs, valueCacheMs, commitMs;
  std::vector<int> workers;
  double buildMs = NAN, peerBuildMs = NAN;

  void Add(const Change& c) {
    ms.Add(c.ms);
    endEditMs.Add(c.endEditMs);
    syncs.Add(static_cast<double>(c.syncs));
    workers.push_back(c.workers);
    inputsMs.Add(c.ms - c.endEditMs);
    calcMs.Add(c.calc.total);
    orderingMs.Add(c.calc.ordering);
    runningMs.Add(c.calc.running);
    replayMs.Add(c.calc.replay);
    valueCacheMs.Add(c.calc.valueCache);
    commitMs.Add(c.endEditMs - c.calc.total);
  }
};

// ---- ours --------------------------------------------------------------------

class Ours : public calcbench::CalcDb {
 public:
  // Waves need the record cache.
  Ours(int shape, const std::string& dir, int cacheMiB, size_t n, double initial)
      : CalcDb(dir + "/" + kShapeNames[shape], cacheMiB, true), shape_(shape) {
    if (shape == kChain) {
      BuildChain(n, initial);
    } else if (shape == kFanOut) {
      BuildFanOut(n, initial);
    } else {
      BuildWide(n, initial);
    }
    Check(db_->SetMultiThreadCalc(true), "our multi-thread switch is refused");
    Settle(n, initial);
  }

  Change Run(double x) {
    Change c;
    const long syncsBefore = g_syncs.load();
    const qor::CDBRelationship::Times before = db_->Relationship()->CalculationTimes();
    const auto start = Clock::now();
    db_->BeginEdit();
    SetInputs(x);
    const auto endEdit = Clock::now();
    Check(db_->EndEdit(u"撤销 修改输入", u"重复 修改输入"), "our edit failed");
    c.ms = Ms(start);
    c.endEditMs = Ms(endEdit);
    const qor::CDBRelationship::Times& after = db_->Relationship()->CalculationTimes();
    c.calc.total = after.total - before.total;
    c.calc.ordering = after.ordering - before.ordering;
    c.calc.running = after.running - before.running;
    c.calc.replay = after.replay - before.replay;
    c.calc.valueCache = after.valueCache - before.valueCache;
    c.syncs = g_syncs.load() - syncsBefore;
    c.workers = db_->Relationship()->LastWorkerCount();
    return c;
  }

 private:
  void BuildWide(size_t n, double initial) {
    table_ = NewTable(u"Wide", qor::TABLETYPE_NORMAL);
    input_ = NewField(table_, u"V", qor::FIELDTYPE_INT);
    calc_ = NewField(table_, u"A", qor::FIELDTYPE_INT);
    AddRecords(n, [&](size_t i, qor::CDBRecord* r) {
      input_->DirectSetInteger(r, static_cast<int32_t>(initial) + static_cast<int32_t>(i % 10));
      calc_->DirectSetInteger(r, 0);
    });
    SetScript(u"V + 1");
  }

  // Untimed changes that leave every cell calculated for the input `initial`.
  void Settle(size_t n, double initial) {
    Run(initial - 1);
    Run(initial);
    const Values stored = Stored();
    if (!(stored == Expected(shape_, n, initial))) {
      Fail(std::string("ours, ") + kShapeNames[shape_] + ", after building: " + Text(stored) + ", expected " +
           Text(Expected(shape_, n, initial)) + " (the engine did not calculate every dependent at EndEdit)");
    }
  }

  void SetInputs(double x) {
    if (shape_ == kWide) {
      for (size_t i = 0; i < at_.size(); ++i) {
        qor::RecordFreeGuard r(table_->CreateRecordMap(at_[i]));
        Check(r.get() != nullptr && input_->SetInteger(r.get(), static_cast<int32_t>(x) + static_cast<int32_t>(i % 10)),
              "our input could not be set");
      }
      return;
    }
    SetInput(x);
  }

  int shape_;
};

// ---- HyperFormula --------------------------------------------------------------

int ShapeOf(const std::string& name) {
  for (int s = 0; s < kShapes; ++s) {
    if (name == kShapeNames[s]) return s;
  }
  Fail("HyperFormula's side named the shape '" + name + "'");
}

// Runs one peer script; its change lines give times and the values read back.
std::string RunPeer(const char* script, size_t n, int runs, double first, std::array<Figures, kShapes>& figures,
                    std::array<std::vector<Values>, kShapes>& values) {
  return calcbench::RunPeer(
      script, n, runs, first, [&](const std::string& shape, double ms) { figures[ShapeOf(shape)].peerBuildMs = ms; },
      [&](const std::string& shape, double ms, const Values& v) {
        figures[ShapeOf(shape)].peerMs.Add(ms);
        values[ShapeOf(shape)].push_back(v);
      });
}

std::string Ratio(double a, double b) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

std::string WorkerText(const std::vector<int>& workers) {
  const auto [lo, hi] = std::minmax_element(workers.begin(), workers.end());
  return *lo == *hi ? std::to_string(*lo) : std::to_string(*lo) + ".." + std::to_string(*hi);
}

// One row; HyperFormula's times come from `peer` when given (the wide shape
// on one thread compares with the one sheet run).
void Line(const char* name, const Figures& f, const Figures* peer = nullptr) {
  const Figures& p = peer != nullptr ? *peer : f;
  std::printf("%-14s %8s %16s %16s %6s %16s %10s %14s\n", name, WorkerText(f.workers).c_str(), f.ms.Range(1).c_str(),
              f.endEditMs.Range(1).c_str(), f.syncs.Range(0).c_str(), p.peerMs.Range(1).c_str(),
              p.peerMs.Empty() ? "-" : Ratio(p.peerMs.Min(), f.ms.Min()).c_str(),
              bench::Ratios(p.peerMs, f.ms).Range(2).c_str());
}

// One row of the split of our edits.
void SplitLine(const char* name, const Figures& f) {
  std::printf("%-14s %14s %14s %14s %14s %14s %12s %12s %14s\n", name, f.inputsMs.Range(1).c_str(),
              f.endEditMs.Range(1).c_str(), f.calcMs.Range(1).c_str(), f.orderingMs.Range(1).c_str(),
              f.runningMs.Range(1).c_str(), f.replayMs.Range(1).c_str(), f.valueCacheMs.Range(1).c_str(),
              f.commitMs.Range(1).c_str());
}

void SpeedUp(const char* what, const bench::Samples& one, const bench::Samples& eight) {
  std::printf("  %-24s best %s, by change %s\n", what, Ratio(one.Min(), eight.Min()).c_str(),
              bench::Ratios(one, eight).Range(2).c_str());
}

}  // namespace

int main() {
  const size_t wideCells = static_cast<size_t>(bench::EnvLong("VORN_BENCH_WAVES_CELLS", 1000000));
  const size_t shapeCells =
      static_cast<size_t>(bench::EnvLong("VORN_BENCH_WAVES_SHAPE_CELLS", static_cast<long>(wideCells)));
  const int runs = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_WAVES_RUNS", 3)));
  const int cacheMiB = static_cast<int>(bench::EnvLong("VORN_BENCH_CALC_CACHE", 256));
  const char* peerSwitch = std::getenv("VORN_BENCH_CALC_PEER");
  const bool withPeer = peerSwitch == nullptr || std::string(peerSwitch) != "0";
  Check(wideCells >= 2 && wideCells < (1u << 30), "VORN_BENCH_WAVES_CELLS out of range");
  Check(shapeCells >= 2 && shapeCells < (1u << 30), "VORN_BENCH_WAVES_SHAPE_CELLS out of range");
  Check(cacheMiB > 0, "VORN_BENCH_CALC_CACHE must be a positive MiB count");
  const std::string dir = bench::Folder("vorn-bench-waves");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (withPeer) calcbench::InstallPeer(VORN_CALC_PEER_DIR);
  const std::string loadBefore = LoadAverage();

  const double first = 10;
  std::array<Figures, kShapes> figures;
  Figures oneThread;  // the wide shape with the worker count 1
  for (int s = 0; s < kShapes; ++s) {
    const size_t n = s == kWide ? wideCells : shapeCells;
    qor::SetCalcWorkerCount(kWaveWorkers);
    const auto built = Clock::now();
    Ours side(s, dir, cacheMiB, n, first - 1);
    figures[s].buildMs = Ms(built);
    Values last;
    for (int run = 0; run < runs; ++run) {
      // The wide shape alternates 8 workers and one thread, so both see the
      // same machine load.
      for (int pass = 0; pass < (s == kWide ? 2 : 1); ++pass) {
        Figures& f = pass == 0 ? figures[s] : oneThread;
        qor::SetCalcWorkerCount(pass == 0 ? kWaveWorkers : 1);
        // The one-thread pass sets other inputs, so every value changes again.
        const double input = first + run + (pass == 0 ? 0 : 100);
        f.Add(side.Run(input));
        last = side.Stored();
        if (!(last == Expected(s, n, input))) {
          Fail(std::string("ours, ") + kShapeNames[s] + ", input " + std::to_string(input) + ": " + Text(last) +
               ", expected " + Text(Expected(s, n, input)));
        }
      }
    }
    if (s == kWide) {
      Check(*std::min_element(figures[s].workers.begin(), figures[s].workers.end()) == kWaveWorkers,
            "the wide edit did not run in waves on 8 workers");
    }
    const Values reopened = side.StoredAfterReopen();
    if (!(reopened == last)) {
      Fail(std::string("ours, ") + kShapeNames[s] + ": the reopened file holds " + Text(reopened) +
           ", the last edit left " + Text(last));
    }
  }
  qor::SetCalcWorkerCount(0);
  std::filesystem::remove_all(dir);

  std::string peerSettings = "not run (VORN_BENCH_CALC_PEER=0)";
  if (withPeer) {
    std::array<std::vector<Values>, kShapes> peerValues;
    peerSettings = RunPeer(VORN_CALC_PEER_SCRIPT, shapeCells, runs, first, figures, peerValues);
    RunPeer(VORN_CALC_PEER_WIDE_SCRIPT, wideCells, runs, first, figures, peerValues);
    for (int s = 0; s < kShapes; ++s) {
      const size_t n = s == kWide ? wideCells : shapeCells;
      Check(peerValues[s].size() == static_cast<size_t>(runs), "HyperFormula's side gave too few changes");
      for (int run = 0; run < runs; ++run) {
        const Values want = Expected(s, n, first + run);
        if (!(peerValues[s][run] == want)) {
          Fail(std::string("HyperFormula, ") + kShapeNames[s] + ", input " + std::to_string(first + run) + ": " +
               Text(peerValues[s][run]) + ", expected " + Text(want) + " as ours");
        }
      }
    }
  }

  std::printf("calculation in waves: chain and fan-out of %zu calculated cells, wide of %zu inputs each feeding "
              "one calculated cell; %d change(s) each, figures min..max over the changes\n",
              shapeCells, wideCells, runs);
  std::printf("  machine: %u processors; load average %s before, %s after\n", std::thread::hardware_concurrency(),
              loadBefore.c_str(), LoadAverage().c_str());
  std::printf("  vorn:         page cache %d MiB, record cache, multi-thread switch on; each change one edit the "
              "engine calculates at EndEdit, command log on (undoable), committed with its syncs\n",
              cacheMiB);
  std::printf("  HyperFormula: %s; chain and fan-out one setCellContents of the input cell, wide one of the "
              "whole input column\n", peerSettings.c_str());
  std::printf("  chain:   A = Prev~.A + 1 + V through an indexed foreign key | A(k) = A(k-1)+1\n");
  std::printf("  fan-out: B = P.Base + 1 from a property table              | B(k) = $A$1+1\n");
  std::printf("  wide:    A = V + 1, every V set in one edit               | B(k) = A(k)+1, column A set at once\n");
  std::printf("workers: the count the engine calculated with (1: the calling thread)\n");
  std::printf("ratio = HyperFormula ms / vorn ms (>1: vorn faster), of the best changes and change by change\n");
  std::printf("%-14s %8s %16s %16s %6s %16s %10s %14s\n", "shape", "workers", "vorn ms", "of it EndEdit",
              "syncs", "HyperFormula ms", "best ratio", "by change");
  Line("chain", figures[kChain]);
  Line("fanout", figures[kFanOut]);
  Line("wide, 8", figures[kWide]);
  Line("wide, 1", oneThread, &figures[kWide]);
  std::printf("our edits split, ms: inputs set before EndEdit; of EndEdit the calculation, and of it ordering "
              "and listing, running the cells, replay of deferred writes, value-cache writes; commit = EndEdit "
              "after the calculation\n");
  std::printf("%-14s %14s %14s %14s %14s %14s %12s %12s %14s\n", "shape", "inputs", "EndEdit", "calculation",
              "ordering", "running", "replay", "value cache", "commit");
  SplitLine("chain", figures[kChain]);
  SplitLine("fanout", figures[kFanOut]);
  SplitLine("wide, 8", figures[kWide]);
  SplitLine("wide, 1", oneThread);
  std::printf("wide speed-up, one thread ms / 8 workers ms:\n");
  SpeedUp("whole edit", oneThread.ms, figures[kWide].ms);
  SpeedUp("EndEdit", oneThread.endEditMs, figures[kWide].endEditMs);
  SpeedUp("calculation", oneThread.calcMs, figures[kWide].calcMs);
  SpeedUp("running the cells", oneThread.runningMs, figures[kWide].runningMs);
  std::printf("building (not counted), ms:");
  for (int s = 0; s < kShapes; ++s) {
    std::printf("%s %s vorn %.0f, HyperFormula %.0f", s == 0 ? "" : ";", kShapeNames[s], figures[s].buildMs,
                figures[s].peerBuildMs);
  }
  std::printf("\n");
  if (withPeer) std::printf("both sides give the expected last value and sum after every change\n");
  return 0;
}
