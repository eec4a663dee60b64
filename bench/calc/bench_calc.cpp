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
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"
#include "field/field.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"
#include "vorn/vorndef.h"

#ifndef VORN_CALC_PEER_DIR
#error "VORN_CALC_PEER_DIR names the folder HyperFormula is installed into"
#endif
#ifndef VORN_CALC_PEER_SCRIPT
#error "VORN_CALC_PEER_SCRIPT names peer.js"
#endif

// Syncs of the whole process: the library's files reach the disk through
// fdatasync, which this program takes over to count them.
namespace {
std::atomic<long> g_syncs{0};
}  // namespace

// Seen by libvorn.so, whatever visibility this program is built with.
extern "C" [[gnu::visibility("default")]] int fdatasync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" [[gnu::visibility("default")]] int fsync(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using bench::Check;
using bench::Clock;
using bench::Fail;
using bench::Ms;

constexpr const char* kPeerVersion = "3.5.0";
constexpr int kShapes = 2;
constexpr std::array<const char*, kShapes> kShapeNames = {"chain", "fanout"};
enum { kChain, kFanOut };

// The last calculated value and the sum of all after the input became x.
struct Values {
  double last = NAN;
  double sum = NAN;
  bool operator==(const Values& o) const { return last == o.last && sum == o.sum; }
};

Values Expected(int shape, size_t n, double x) {
  const double cells = static_cast<double>(n);
  if (shape == kChain) return {x + cells, cells * (x + 1) + cells * (cells - 1) / 2};
  return {x + 1, cells * (x + 1)};
}

std::string Text(const Values& v) {
  char s[96];
  std::snprintf(s, sizeof s, "last %.17g, sum %.17g", v.last, v.sum);
  return s;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Side {
  double buildMs = NAN;  // not counted: shown beside the figures
  bench::Samples ms;
  bench::Samples syncs;
};

// ---- ours --------------------------------------------------------------------

class Ours {
 public:
  Ours(int shape, const std::string& dir, int cacheMiB, size_t n, double initial)
      : shape_(shape), base_(dir + "/" + kShapeNames[shape]), cacheMiB_(cacheMiB) {
    db_ = std::make_unique<qor::CDatabase>(cacheMiB, true, false);
    Check(db_->New(Wide(base_ + ".vrd").c_str(), Wide(base_ + ".vrp").c_str(), Wide(base_ + ".tmp").c_str(),
                   Wide(base_ + ".tmpp").c_str(), 0),
          "cannot create our database in " + dir);
    if (shape == kChain) {
      BuildChain(n, initial);
    } else {
      BuildFanOut(n, initial);
    }
  }
  ~Ours() {
    held_.reset();
    if (db_ != nullptr) db_->Close();
  }

  // One timed change of the input to x; the syncs it made go to *syncs.
  double Change(double x, long* syncs) {
    const long syncsBefore = g_syncs.load();
    const auto start = Clock::now();
    db_->BeginEdit();
    SetInput(x);
    Check(db_->EndEdit(u"撤销 修改输入", u"重复 修改输入"), "our edit failed");
    const double ms = Ms(start);
    *syncs = g_syncs.load() - syncsBefore;
    return ms;
  }

  // The stored values, read raw: nothing calculates.
  Values Stored() {
    Values v{NAN, 0};
    for (const FileAddress& at : at_) {
      qor::RecordFreeGuard r(table_->CreateRecordMap(at));
      Check(r.get() != nullptr, "one of our records cannot be mapped");
      v.last = calc_->Type() == qor::FIELDTYPE_INT ? calc_->DirectGetInteger(r.get())
                                                   : calc_->DirectGetDouble(r.get());
      v.sum += v.last;
    }
    return v;
  }

  // Closes the file and reads the stored values of a fresh open.
  Values StoredAfterReopen() {
    const int table = TableIndex();
    const int field = calc_->Index();
    held_.reset();
    db_->Close();
    db_ = std::make_unique<qor::CDatabase>(cacheMiB_, true, false);
    Check(db_->Open(Wide(base_ + ".vrd").c_str(), Wide(base_ + ".vrp").c_str(), FILEMODE_READONLY, false, false,
                    nullptr, false, true, nullptr),
          "cannot open our database again (open error " + std::to_string(db_->GetOpenDBErrorCode()) + ")");
    table_ = db_->GetTable(table);
    calc_ = table_->GetField(field);
    input_ = nullptr;
    inputRecord_ = nullptr;
    const Values v = Stored();
    db_->Close();
    db_.reset();
    return v;
  }

 private:
  qor::CDBField* NewField(qor::CDBTable* table, const char16_t* name, qor::FieldType type) {
    const int index = table->AddField(name, type);
    Check(index >= 0, "our field could not be added");
    return table->GetField(index);
  }

  qor::CDBTable* NewTable(const char16_t* name, qor::TableType type) {
    const int index = db_->AddTable(name, type);
    Check(index >= 0, "our table could not be added");
    return db_->GetTable(index);
  }

  int TableIndex() const {
    for (int i = 0; i < db_->TableCount(); ++i) {
      if (db_->GetTable(i) == table_) return i;
    }
    Fail("our table is gone");
  }

  // Adds n records in edits of 50,000 without the command log; set(i, r)
  // writes record i's inputs.
  template <typename Set>
  void AddRecords(size_t n, Set&& set) {
    constexpr size_t kBatch = 50000;
    db_->SetLogEnabled(false);
    at_.assign(n, FileAddress{});
    for (size_t from = 0; from < n; from += kBatch) {
      db_->BeginEdit();
      for (size_t i = from; i < std::min(n, from + kBatch); ++i) {
        at_[i] = table_->DirectNewRecord();
        qor::CDBRecord* r = table_->CreateRecordMap(at_[i]);
        set(i, r);
        table_->InnerAddRecord(r, true);
        r->Free();
      }
      Check(db_->EndEdit(u"撤销 添加记录", u"重复 添加记录"), "our add edit failed");
    }
    db_->SetLogEnabled(true);
  }

  // Compiles the calculated field's script, which calculates every cell
  // once: in one atom, not in one atom per cell.
  void SetScript(const char16_t* text) {
    Check(db_->CompileAll(nullptr, true), "our schema does not compile");
    qor::CCompilerErrorList errors;
    Check(db_->BeginAtom(), "our atom could not begin");
    calc_->SetCalculatorScript(text, errors);
    Check(db_->EndAtom(), "our calculated cells could not be written");
    Check(errors.Count() == 0, "our calculator script does not compile");
  }

  // Record i: ID i + 1, Prev i (the previous record's ID; none in the first).
  void BuildChain(size_t n, double initial) {
    table_ = NewTable(u"Chain", qor::TABLETYPE_NORMAL);
    qor::CDBField* id = NewField(table_, u"ID", qor::FIELDTYPE_INT);
    qor::CDBField* prev = NewField(table_, u"Prev", qor::FIELDTYPE_INT);
    input_ = NewField(table_, u"V", qor::FIELDTYPE_INT);
    calc_ = NewField(table_, u"A", qor::FIELDTYPE_INT);
    Check(id->SetPrimaryKeyField(), "our primary key could not be set");
    Check(prev->SetForeignKeyField(table_), "our foreign key could not be set");
    AddRecords(n, [&](size_t i, qor::CDBRecord* r) {
      id->DirectSetInteger(r, static_cast<int32_t>(i + 1));
      if (i > 0) prev->DirectSetInteger(r, static_cast<int32_t>(i));
      input_->DirectSetInteger(r, i == 0 ? static_cast<int32_t>(initial) : 0);
      calc_->DirectSetInteger(r, 0);
    });
    SetScript(u"Prev~.A + 1 + V");
    inputRecord_ = table_->CreateRecordMap(at_[0]);
    held_.reset(inputRecord_);
    Settle(n, initial);
  }

  void BuildFanOut(size_t n, double initial) {
    qor::CDBTable* prop = NewTable(u"P", qor::TABLETYPE_PROP);
    input_ = NewField(prop, u"Base", qor::FIELDTYPE_DOUBLE);
    table_ = NewTable(u"Fan", qor::TABLETYPE_NORMAL);
    calc_ = NewField(table_, u"B", qor::FIELDTYPE_DOUBLE);
    inputRecord_ = prop->GetPropRecord();
    Check(inputRecord_ != nullptr, "our property table has no record");
    db_->BeginEdit();
    SetInput(initial);
    Check(db_->EndEdit(u"撤销 修改输入", u"重复 修改输入"), "our property edit failed");
    AddRecords(n, [&](size_t, qor::CDBRecord* r) { calc_->DirectSetDouble(r, 0); });
    SetScript(u"P.Base + 1");
    Settle(n, initial);
  }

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

  void SetInput(double x) {
    const bool set = input_->Type() == qor::FIELDTYPE_INT ? input_->SetInteger(inputRecord_, static_cast<int32_t>(x))
                                                          : input_->SetDouble(inputRecord_, x);
    Check(set, "our input could not be set");
  }

  struct FreeRecord {
    void operator()(qor::CDBRecord* r) const { r->Free(); }
  };

  int shape_;
  std::string base_;
  int cacheMiB_;
  std::unique_ptr<qor::CDatabase> db_;
  qor::CDBTable* table_ = nullptr;
  qor::CDBField* input_ = nullptr;
  qor::CDBField* calc_ = nullptr;
  qor::CDBRecord* inputRecord_ = nullptr;
  std::unique_ptr<qor::CDBRecord, FreeRecord> held_;  // the chain's input record, mapped for the run
  std::vector<FileAddress> at_;                        // the calculated records, in dependency order
};

// ---- HyperFormula --------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Installs the pinned HyperFormula into the build folder unless it is there.
void InstallPeer(const std::string& dir) {
  const std::string manifest = dir + "/node_modules/hyperformula/package.json";
  const std::string pinned = std::string("\"version\": \"") + kPeerVersion + "\"";
  if (ReadFile(manifest).find(pinned) != std::string::npos) return;
  std::printf("installing HyperFormula %s into %s\n", kPeerVersion, dir.c_str());
  std::fflush(stdout);
  std::filesystem::create_directories(dir);
  const std::string command = "npm install --prefix " + Quoted(dir) +
                              " --no-save --no-package-lock --no-audit --no-fund --loglevel=error hyperformula@" +
                              kPeerVersion;
  Check(std::system(command.c_str()) == 0, "npm could not install HyperFormula " + std::string(kPeerVersion));
  Check(ReadFile(manifest).find(pinned) != std::string::npos,
        "npm installed a HyperFormula other than " + std::string(kPeerVersion));
}

// Runs peer.js; each change line gives its time and the values read back.
std::string RunPeer(size_t n, int runs, double first, std::array<Side, kShapes>& sides,
                    std::array<std::vector<Values>, kShapes>& values) {
  const char* node = std::getenv("NODE");
  const std::string command = Quoted(node != nullptr && *node != 0 ? node : "node") + " " +
                              Quoted(VORN_CALC_PEER_SCRIPT) + " " + Quoted(VORN_CALC_PEER_DIR) + " " +
                              std::to_string(n) + " " + std::to_string(runs) + " " + std::to_string(first);
  FILE* out = popen(command.c_str(), "r");
  Check(out != nullptr, "cannot start node");
  std::string settings;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.rfind("settings ", 0) == 0) {
      settings = text.substr(9);
      continue;
    }
    char shape[16];
    double built = 0;
    if (std::sscanf(text.c_str(), "built %15s %lf", shape, &built) == 2) {
      sides[std::string(shape) == kShapeNames[kChain] ? kChain : kFanOut].buildMs = built;
      continue;
    }
    int run = 0;
    double ms = 0;
    Values v;
    if (std::sscanf(text.c_str(), "%15s %d %lf %lf %lf", shape, &run, &ms, &v.last, &v.sum) != 5) {
      pclose(out);
      Fail("HyperFormula's side printed '" + text + "'");
    }
    const int s = std::string(shape) == kShapeNames[kChain] ? kChain : kFanOut;
    sides[s].ms.Add(ms);
    values[s].push_back(v);
  }
  Check(pclose(out) == 0, "HyperFormula's side failed");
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
  const std::string dir = bench::Folder("vorn-bench-calc");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (withPeer) InstallPeer(VORN_CALC_PEER_DIR);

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
      ours[s].ms.Add(side.Change(x, &syncs));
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
  std::printf("ratio = HyperFormula ms / vorn ms (>1: vorn faster), of the best changes and change by change\n");
  std::printf("%-8s %18s %6s %20s %12s %16s\n", "shape", "vorn ms", "syncs", "HyperFormula ms", "best ratio",
              "ratio by change");
  for (int s = 0; s < kShapes; ++s) {
    std::string best = "-";
    if (!peer[s].ms.Empty()) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", peer[s].ms.Min() / ours[s].ms.Min());
      best = text;
    }
    std::printf("%-8s %18s %6s %20s %12s %16s\n", kShapeNames[s], ours[s].ms.Range(1).c_str(),
                ours[s].syncs.Range(0).c_str(), peer[s].ms.Range(1).c_str(), best.c_str(),
                bench::Ratios(peer[s].ms, ours[s].ms).Range(2).c_str());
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
