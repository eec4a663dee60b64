// The recalculation after one change that feeds a million calculated cells,
// against HyperFormula on the same shapes in the same run:
//   chain:   record i's A reads record i - 1's A through an indexed foreign
//            key (A = Prev~.A + 1 + V, int fields: V is the input in the
//            first record, which reads 0 for the previous record it lacks,
//            and 0 elsewhere); in the sheet A1 is the input and
//            A(k) = A(k-1)+1.
//   fan-out: every record's B reads one property-table value
//            (B = P.Base + 1); in the sheet every B(k) = $A$1+1.
// Building either side is not timed. A timed change is, on our side, one
// edit that sets the input and ends with its commit (undoable, synced), as a
// host makes it; on HyperFormula's, one setCellContents, which recalculates
// every dependent before it returns. The program installs the relationship
// engine, as a host does until the library installs it when it loads, and
// stops unless the engine calculated every dependent at EndEdit. After each
// change both sides read every
// calculated value back (not timed); the last value and the sum must be the
// expected ones on both sides, or the run stops. Our values are read raw
// (nothing calculates) after the edit, and again after reopening the file.
// Beside our wall time the program prints the calling thread's processor
// time of each change, steadier on a shared machine, and the machine's load.
//
// Settings from the environment:
//   VORN_BENCH_CALC_CELLS  calculated cells of each shape (1,000,000)
//   VORN_BENCH_CALC_RUNS   changes timed on each side; figures are min..max (3)
//   VORN_BENCH_CALC_CACHE  our page cache in MiB (256)
//   VORN_BENCH_CALC_PEER   0: our side only (profiling)
//   VORN_BENCH_TMP         folder for our files (/tmp)
//   NODE                   the node program (node)
// HyperFormula is installed into this program's build folder by npm the
// first time the benchmark runs. Its build of the fan-out sheet grows with
// the square of the cells (each new dependent of A1 is looked for among
// those before it): at a million cells it takes many minutes, not counted.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/calc/calcbench.h"
#include "bench/common/benchutil.h"

#ifndef VORN_CALC_PEER_SCRIPT
#error "VORN_CALC_PEER_SCRIPT names peer.js"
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

constexpr int kShapes = 2;
constexpr std::array<const char*, kShapes> kShapeNames = {"chain", "fanout"};
enum { kChain, kFanOut };

Values Expected(int shape, size_t n, double x) {
  const double cells = static_cast<double>(n);
  if (shape == kChain) return {x + cells, cells * (x + 1) + cells * (cells - 1) / 2};
  return {x + 1, cells * (x + 1)};
}

struct Side {
  double buildMs = NAN;  // not counted: shown beside the figures
  bench::Samples ms;
  bench::Samples cpuMs;  // ours only
  bench::Samples syncs;
};

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// ---- ours --------------------------------------------------------------------

class Ours : public calcbench::CalcDb {
 public:
  Ours(int shape, const std::string& dir, int cacheMiB, size_t n, double initial)
      : CalcDb(dir + "/" + kShapeNames[shape], cacheMiB, false), shape_(shape) {
    if (shape == kChain) {
      BuildChain(n, initial);
    } else {
      BuildFanOut(n, initial);
    }
    Settle(n, initial);
  }

  // One timed change of the input to x; the syncs it made go to *syncs and
  // the calling thread's processor time to *cpuMs (on a loaded machine
  // steadier than the wall time).
  double Change(double x, long* syncs, double* cpuMs = nullptr) {
    const long syncsBefore = g_syncs.load();
    const double cpuBefore = ThreadCpuMs();
    const auto start = Clock::now();
    db_->BeginEdit();
    SetInput(x);
    Check(db_->EndEdit(u"撤销 修改输入", u"重复 修改输入"), "our edit failed");
    const double ms = Ms(start);
    if (cpuMs != nullptr) *cpuMs = ThreadCpuMs() - cpuBefore;
    *syncs = g_syncs.load() - syncsBefore;
    return ms;
  }

 private:
  // An untimed change that leaves every cell calculated for the input
  // `initial`.
  void Settle(size_t n, double initial) {
    long syncs = 0;
    Change(initial - 1, &syncs);
    Change(initial, &syncs);
    const Values stored = Stored();
    if (!(stored == Expected(shape_, n, initial))) {
      Fail(std::string("ours, ") + kShapeNames[shape_] + ", after building: " + Text(stored) + ", expected " +
           Text(Expected(shape_, n, initial)) + " (the engine did not calculate every dependent at EndEdit)");
    }
  }

  int shape_;
};

// ---- HyperFormula --------------------------------------------------------------

int ShapeOf(const std::string& name) { return name == kShapeNames[kChain] ? kChain : kFanOut; }

// Runs peer.js; each change line gives its time and the values read back.
std::string RunPeer(size_t n, int runs, double first, std::array<Side, kShapes>& sides,
                    std::array<std::vector<Values>, kShapes>& values) {
  const std::string settings = calcbench::RunPeer(
      VORN_CALC_PEER_SCRIPT, n, runs, first,
      [&](const std::string& shape, double ms) { sides[ShapeOf(shape)].buildMs = ms; },
      [&](const std::string& shape, double ms, const Values& v) {
        sides[ShapeOf(shape)].ms.Add(ms);
        values[ShapeOf(shape)].push_back(v);
      });
  for (int s = 0; s < kShapes; ++s) {
    Check(values[s].size() == static_cast<size_t>(runs), "HyperFormula's side gave too few changes");
  }
  return settings;
}

}  // namespace

int main() {
  const size_t n = static_cast<size_t>(bench::EnvLong("VORN_BENCH_CALC_CELLS", 1000000));
  const int runs = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_CALC_RUNS", 3)));
  const int cacheMiB = static_cast<int>(bench::EnvLong("VORN_BENCH_CALC_CACHE", 256));
  const char* peerSwitch = std::getenv("VORN_BENCH_CALC_PEER");
  const bool withPeer = peerSwitch == nullptr || std::string(peerSwitch) != "0";
  Check(n >= 2 && n < (1u << 30), "VORN_BENCH_CALC_CELLS out of range");
  Check(cacheMiB > 0, "VORN_BENCH_CALC_CACHE must be a positive MiB count");
  const std::string loadBefore = LoadAverage();
  const std::string dir = bench::Folder("vorn-bench-calc");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (withPeer) calcbench::InstallPeer(VORN_CALC_PEER_DIR);

  // The input before the timed changes, and the value of the first of them.
  const double first = 10;
  std::array<Side, kShapes> ours;
  std::array<Side, kShapes> peer;
  std::array<std::vector<Values>, kShapes> peerValues;
  for (int s = 0; s < kShapes; ++s) {
    const auto built = Clock::now();
    Ours side(s, dir, cacheMiB, n, first - 1);
    ours[s].buildMs = Ms(built);
    Values last;
    for (int run = 0; run < runs; ++run) {
      const double x = first + run;
      long syncs = 0;
      double cpuMs = 0;
      ours[s].ms.Add(side.Change(x, &syncs, &cpuMs));
      ours[s].cpuMs.Add(cpuMs);
      ours[s].syncs.Add(static_cast<double>(syncs));
      last = side.Stored();
      if (!(last == Expected(s, n, x))) {
        Fail(std::string("ours, ") + kShapeNames[s] + ", input " + std::to_string(x) + ": " + Text(last) +
             ", expected " + Text(Expected(s, n, x)));
      }
    }
    const Values reopened = side.StoredAfterReopen();
    if (!(reopened == last)) {
      Fail(std::string("ours, ") + kShapeNames[s] + ": the reopened file holds " + Text(reopened) +
           ", the last edit left " + Text(last));
    }
  }
  std::filesystem::remove_all(dir);

  std::string peerSettings = "not run (VORN_BENCH_CALC_PEER=0)";
  if (withPeer) {
    peerSettings = RunPeer(n, runs, first, peer, peerValues);
    for (int s = 0; s < kShapes; ++s) {
      for (int run = 0; run < runs; ++run) {
        const Values want = Expected(s, n, first + run);
        if (!(peerValues[s][run] == want)) {
          Fail(std::string("HyperFormula, ") + kShapeNames[s] + ", input " + std::to_string(first + run) + ": " +
               Text(peerValues[s][run]) + ", expected " + Text(want) + " as ours");
        }
      }
    }
  }

  std::printf("recalculation after one change feeding %zu calculated cells, %d change(s) each; "
              "figures are min..max over the changes\n", n, runs);
  std::printf("  vorn:         page cache %d MiB; each change one edit that the relationship engine calculates "
              "at EndEdit, command log on (undoable), committed with its syncs\n", cacheMiB);
  std::printf("  HyperFormula: %s; each change one setCellContents\n", peerSettings.c_str());
  std::printf("  chain:   A = Prev~.A + 1 + V through an indexed foreign key | A(k) = A(k-1)+1\n");
  std::printf("  fan-out: B = P.Base + 1 from a property table              | B(k) = $A$1+1\n");
  std::printf("  machine load (1, 5, 15 minutes) at the start: %s; at the end: %s\n", loadBefore.c_str(),
              LoadAverage().c_str());
  std::printf("ratio = HyperFormula ms / vorn ms (>1: vorn faster), of the best changes and change by change\n");
  std::printf("%-8s %18s %18s %6s %20s %12s %16s\n", "shape", "vorn ms", "vorn cpu ms", "syncs",
              "HyperFormula ms", "best ratio", "ratio by change");
  for (int s = 0; s < kShapes; ++s) {
    std::string best = "-";
    if (!peer[s].ms.Empty()) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", peer[s].ms.Min() / ours[s].ms.Min());
      best = text;
    }
    std::printf("%-8s %18s %18s %6s %20s %12s %16s\n", kShapeNames[s], ours[s].ms.Range(1).c_str(),
                ours[s].cpuMs.Range(1).c_str(), ours[s].syncs.Range(0).c_str(), peer[s].ms.Range(1).c_str(),
                best.c_str(), bench::Ratios(peer[s].ms, ours[s].ms).Range(2).c_str());
  }
  std::printf("building (not counted), ms: ");
  for (int s = 0; s < kShapes; ++s) {
    std::printf("%s%s vorn %.0f, HyperFormula %.0f", s == 0 ? "" : "; ", kShapeNames[s], ours[s].buildMs,
                peer[s].buildMs);
  }
  std::printf("\n");
  if (withPeer) {
    std::printf("both sides give the expected last value and sum after every change\n");
  }
  return 0;
}
