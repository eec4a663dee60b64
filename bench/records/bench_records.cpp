// Adding, reading, updating and deleting a million records (an int with a
// unique index, a double and an int64) in single edits, against SQLite
// doing the same in single transactions with an index on the int column.
// The update edit writes every record's int and double through the typed
// setters and is then undone; SQLite runs the same UPDATE and its inverse.
// Each step runs once; the figures, the ratios and the peak memory the
// update edit added are printed at the end.
//
// Files go to $VORN_BENCH_TMP (default /tmp) in a folder of their own.
// VORN_BENCH_RECORDS overrides the record count; VORN_BENCH_NOLOG runs the
// edits without the command log; VORN_BENCH_SKIP_SQLITE leaves SQLite out
// (for profiling).
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

struct Step {
  const char* name;
  double vorn = 0;
  double sqlite = 0;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Peak resident memory of the process in KiB (VmHWM); ResetPeak starts a
// new peak from the current size.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
long CurrentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long g_updateGrowthKiB = -1;
long g_undoGrowthKiB = -1;

void RunVorn(const std::string& dir, const std::vector<int32_t>& keys, std::vector<Step>& steps) {
  qor::CDatabase db(1024, true, false);
  const std::string base = dir + "/bench";
  if (!db.New(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), nullptr, nullptr, 0)) {
    std::fprintf(stderr, "cannot create the database in %s\n", dir.c_str());
    std::exit(1);
  }
  // The edits are undoable unless VORN_BENCH_NOLOG is set.
  if (std::getenv("VORN_BENCH_NOLOG") != nullptr) db.SetLogEnabled(false);
  qor::CDBTable* t = db.GetTable(db.AddTable(u"T", qor::TABLETYPE_NORMAL));
  const int fi = t->AddField(u"I", qor::FIELDTYPE_INT);
  const int fd = t->AddField(u"D", qor::FIELDTYPE_DOUBLE);
  const int fl = t->AddField(u"L", qor::FIELDTYPE_INT64);
  db.BeginAtom();
  t->GetField(fi)->GetFieldStru()->isIndex = 1;
  t->GetField(fi)->GetFieldStru()->isDuplicate = 0;
  t->GetField(fi)->SetDataChanged();
  db.EndAtom();
  qor::CDBField* I = t->GetField(fi);
  qor::CDBField* D = t->GetField(fd);
  qor::CDBField* L = t->GetField(fl);
  std::vector<FileAddress> at(keys.size());

  auto start = Clock::now();
  db.BeginEdit();
  for (size_t i = 0; i < keys.size(); ++i) {
    at[i] = t->DirectNewRecord();
    qor::CDBRecord* r = t->CreateRecordMap(at[i]);
    I->DirectSetInteger(r, keys[i]);
    D->DirectSetDouble(r, keys[i] * 0.5);
    L->DirectSetInt64(r, int64_t{keys[i]} << 20);
    t->InnerAddRecord(r, true);
    r->Free();
  }
  if (!db.EndEdit(u"撤销 添加记录", u"重复 添加记录")) std::fprintf(stderr, "add failed\n");
  steps[0].vorn = Ms(start);

  start = Clock::now();
  int64_t sum = 0;
  for (const FileAddress& a : at) {
    qor::CDBRecord* r = t->CreateRecordMap(a);
    sum += I->GetInteger(r) + static_cast<int64_t>(D->GetDouble(r)) + L->GetInt64(r);
    r->Free();
  }
  steps[1].vorn = Ms(start);
  if (sum == 42) std::puts("");

  const int32_t shift = static_cast<int32_t>(keys.size());
  ResetPeak();
  const long before = CurrentKiB();
  start = Clock::now();
  db.BeginEdit();
  for (size_t i = 0; i < at.size(); ++i) {
    qor::CDBRecord* r = t->CreateRecordMap(at[i]);
    if (!I->SetInteger(r, keys[i] + shift) || !D->SetDouble(r, keys[i] * 0.25)) {
      std::fprintf(stderr, "update failed\n");
    }
    r->Free();
  }
  if (!db.EndEdit(u"撤销 修改记录", u"重复 修改记录")) std::fprintf(stderr, "update edit failed\n");
  steps[2].vorn = Ms(start);
  g_updateGrowthKiB = PeakKiB() - before;

  ResetPeak();
  const long beforeUndo = CurrentKiB();
  start = Clock::now();
  db.Undo();
  steps[3].vorn = Ms(start);
  g_undoGrowthKiB = PeakKiB() - beforeUndo;
  {
    qor::CDBRecord* r = t->CreateRecordMap(at[0]);
    if (I->GetInteger(r) != keys[0]) std::fprintf(stderr, "undo did not restore\n");
    r->Free();
  }

  start = Clock::now();
  db.BeginEdit();
  for (size_t i = 0; i < at.size(); i += 2) t->InnerDeleteRecord(at[i], 3);
  if (!db.EndEdit(u"撤销 删除记录", u"重复 删除记录")) std::fprintf(stderr, "delete failed\n");
  steps[4].vorn = Ms(start);
  if (t->RecordCount() != static_cast<int>(keys.size() / 2)) {
    std::fprintf(stderr, "unexpected record count %d\n", t->RecordCount());
  }
  db.Close();
}

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", error);
    sqlite3_free(error);
    std::exit(1);
  }
}

void RunSqlite(const std::string& dir, const std::vector<int32_t>& keys, std::vector<Step>& steps) {
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/bench.sqlite").c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL");
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, d REAL, l INTEGER)");
  Exec(db, "CREATE UNIQUE INDEX ti ON t(i)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(i, d, l) VALUES(?, ?, ?)", -1, &insert, nullptr);
  std::vector<int64_t> rowid(keys.size());

  auto start = Clock::now();
  Exec(db, "BEGIN");
  for (size_t i = 0; i < keys.size(); ++i) {
    sqlite3_bind_int(insert, 1, keys[i]);
    sqlite3_bind_double(insert, 2, keys[i] * 0.5);
    sqlite3_bind_int64(insert, 3, int64_t{keys[i]} << 20);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    rowid[i] = sqlite3_last_insert_rowid(db);
  }
  Exec(db, "COMMIT");
  steps[0].sqlite = Ms(start);

  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, "SELECT i, d, l FROM t WHERE id = ?", -1, &read, nullptr);
  start = Clock::now();
  int64_t sum = 0;
  for (int64_t id : rowid) {
    sqlite3_bind_int64(read, 1, id);
    if (sqlite3_step(read) == SQLITE_ROW) {
      sum += sqlite3_column_int(read, 0) + static_cast<int64_t>(sqlite3_column_double(read, 1)) +
             sqlite3_column_int64(read, 2);
    }
    sqlite3_reset(read);
  }
  steps[1].sqlite = Ms(start);
  if (sum == 42) std::puts("");

  const std::string n = std::to_string(keys.size());
  start = Clock::now();
  Exec(db, "BEGIN");
  Exec(db, ("UPDATE t SET i = i + " + n + ", d = d * 0.5").c_str());
  Exec(db, "COMMIT");
  steps[2].sqlite = Ms(start);
  start = Clock::now();
  Exec(db, "BEGIN");
  Exec(db, ("UPDATE t SET i = i - " + n + ", d = d * 2").c_str());
  Exec(db, "COMMIT");
  steps[3].sqlite = Ms(start);

  sqlite3_stmt* del = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM t WHERE id = ?", -1, &del, nullptr);
  start = Clock::now();
  Exec(db, "BEGIN");
  for (size_t i = 0; i < rowid.size(); i += 2) {
    sqlite3_bind_int64(del, 1, rowid[i]);
    sqlite3_step(del);
    sqlite3_reset(del);
  }
  Exec(db, "COMMIT");
  steps[4].sqlite = Ms(start);
  sqlite3_finalize(insert);
  sqlite3_finalize(read);
  sqlite3_finalize(del);
  sqlite3_close(db);
}

}  // namespace

int main() {
  const char* tmp = std::getenv("VORN_BENCH_TMP");
  const std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/vorn_bench_records";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const char* count = std::getenv("VORN_BENCH_RECORDS");
  const size_t n = count != nullptr ? std::strtoul(count, nullptr, 10) : 1000000;

  std::vector<int32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int32_t>(i);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));

  std::vector<Step> steps = {{"add (one edit)"},
                             {"read every value"},
                             {"update int and double"},
                             {"undo the update"},
                             {"delete every other"}};
  RunVorn(dir, keys, steps);
  if (std::getenv("VORN_BENCH_SKIP_SQLITE") == nullptr) RunSqlite(dir, keys, steps);
  std::printf("%zu records\n%-22s %12s %12s %8s\n", n, "step", "vorn ms", "sqlite ms", "ratio");
  for (const Step& s : steps) {
    std::printf("%-22s %12.1f %12.1f %8.2f\n", s.name, s.vorn, s.sqlite, s.sqlite / s.vorn);
  }
  std::printf("ratio = sqlite / vorn: above 1 means vorn is faster\n");
  std::printf("peak memory added by the update edit: %ld KiB, by its undo: %ld KiB\n",
              g_updateGrowthKiB, g_undoGrowthKiB);
  std::filesystem::remove_all(dir);
  return 0;
}
