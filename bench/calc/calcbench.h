// What the calculation benchmarks share: the count of the process's syncs,
// our database with the chain and the fan-out shapes, and HyperFormula's
// install and runner. Included by one source file of each program, since it
// defines the sync functions the library's files reach the disk through.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Syncs of the whole process: the library's files reach the disk through
// fdatasync, which the program takes over to count them.
namespace calcbench {
inline std::atomic<long> g_syncs{0};
}  // namespace calcbench

// Seen by libvorn.so, whatever visibility the program is built with.
extern "C" [[gnu::visibility("default")]] int fdatasync(int fd) {
  calcbench::g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" [[gnu::visibility("default")]] int fsync(int fd) {
  calcbench::g_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace calcbench {

using bench::Check;
using bench::Fail;

inline constexpr const char* kPeerVersion = "3.5.0";

// The last calculated value and the sum of all after the input became x.
struct Values {
  double last = NAN;
  double sum = NAN;
  bool operator==(const Values& o) const { return last == o.last && sum == o.sum; }
};

inline std::string Text(const Values& v) {
  char s[96];
  std::snprintf(s, sizeof s, "last %.17g, sum %.17g", v.last, v.sum);
  return s;
}

using bench::LoadAverage;

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// ---- ours --------------------------------------------------------------------

// Our database at base + ".vrd" with one calculated field over records
// listed in dependency order.
class CalcDb {
 public:
  CalcDb(const std::string& base, int cacheMiB, bool recordCache) : base_(base), cacheMiB_(cacheMiB) {
    db_ = std::make_unique<qor::CDatabase>(cacheMiB, true, recordCache);
    Check(db_->New(Wide(base_ + ".vrd").c_str(), Wide(base_ + ".vrp").c_str(), Wide(base_ + ".tmp").c_str(),
                   Wide(base_ + ".tmpp").c_str(), 0),
          "cannot create our database at " + base_);
  }
  ~CalcDb() {
    held_.reset();
    if (db_ != nullptr) db_->Close();
  }
  CalcDb(const CalcDb&) = delete;
  CalcDb& operator=(const CalcDb&) = delete;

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

 protected:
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

  // Record i: ID i + 1, Prev i (the previous record's ID; none in the
  // first); A = Prev~.A + 1 + V, V the input in the first record.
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
  }

  // Every record's B = P.Base + 1, Base the property table's input.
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
  }

  // Sets the one input cell of the chain or the fan-out.
  void SetInput(double x) {
    const bool set = input_->Type() == qor::FIELDTYPE_INT ? input_->SetInteger(inputRecord_, static_cast<int32_t>(x))
                                                          : input_->SetDouble(inputRecord_, x);
    Check(set, "our input could not be set");
  }

  struct FreeRecord {
    void operator()(qor::CDBRecord* r) const { r->Free(); }
  };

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Installs the pinned HyperFormula into the build folder unless it is there.
inline void InstallPeer(const std::string& dir) {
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

// Runs a peer script under node: "built <shape> <ms>" lines go to built,
// "<shape> <run> <ms> <last> <sum>" lines to change. Answers the settings
// line it printed.
inline std::string RunPeer(const char* script, size_t n, int runs, double first,
                           const std::function<void(const std::string& shape, double ms)>& built,
                           const std::function<void(const std::string& shape, double ms, const Values&)>& change) {
  const char* node = std::getenv("NODE");
  const std::string command = Quoted(node != nullptr && *node != 0 ? node : "node") + " " + Quoted(script) + " " +
                              Quoted(VORN_CALC_PEER_DIR) + " " + std::to_string(n) + " " + std::to_string(runs) +
                              " " + std::to_string(first);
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
    double ms = 0;
    if (std::sscanf(text.c_str(), "built %15s %lf", shape, &ms) == 2) {
      built(shape, ms);
      continue;
    }
    int run = 0;
    Values v;
    if (std::sscanf(text.c_str(), "%15s %d %lf %lf %lf", shape, &run, &ms, &v.last, &v.sum) != 5) {
      pclose(out);
      Fail("HyperFormula's side printed '" + text + "'");
    }
    change(shape, ms, v);
  }
  Check(pclose(out) == 0, "HyperFormula's side failed");
  return settings;
}

}  // namespace calcbench
