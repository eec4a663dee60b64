// The checker at level 1 (file layout, structures, the index trees, the
// InnerID walk over every record and the record pass) against SQLite's
// PRAGMA integrity_check on the same rows: a table of n records with one
// unique int index, both with the same page cache, both files closed and
// opened again before the timed check. Prints both times and their ratio.
//
// Settings from the environment:
//   VORN_BENCH_CHECK_RECORDS  records (1,000,000)
//   VORN_BENCH_CHECK_CACHE    page cache of each engine in MiB (256)
//   VORN_BENCH_CHECK_RUNS     timed runs of each, the best counts (3)
//   VORN_BENCH_TMP            folder for the files (/tmp)
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"
#include "field/field.h"
#include "maintenance/dbchecker.h"
#include "platform/os/system.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

using bench::Check;
using bench::Clock;
using bench::Exec;
using bench::Ms;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Unique keys in a shuffled order, the same for both engines.
std::vector<int32_t> Keys(size_t n) {
  std::vector<int32_t> keys(n);
  std::iota(keys.begin(), keys.end(), 0);
  std::mt19937_64 rng(26);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

void BuildOurs(const std::string& base, int cacheMiB, const std::vector<int32_t>& keys) {
  qor::CDatabase db(cacheMiB, false, false);
  Check(db.New(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), nullptr, nullptr, 0),
        "cannot create our database");
  db.SetLogEnabled(false);
  qor::CDBTable* t = db.GetTable(db.AddTable(u"T", qor::TABLETYPE_NORMAL));
  const int fi = t->AddField(u"I", qor::FIELDTYPE_INT);
  db.BeginAtom();
  t->GetField(fi)->GetFieldStru()->isIndex = 1;
  t->GetField(fi)->GetFieldStru()->isDuplicate = 0;
  t->GetField(fi)->SetDataChanged();
  db.EndAtom();
  db.Close();
  Check(db.Open(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), FILEMODE_NORMAL, false, false, nullptr,
                false, true, nullptr),
        "cannot reopen our database");
  db.SetLogEnabled(false);
  t = db.GetTable(0);
  qor::CDBField* field = t->GetField(fi);
  constexpr size_t kBatch = 50000;
  for (size_t from = 0; from < keys.size(); from += kBatch) {
    db.BeginEdit();
    for (size_t i = from; i < std::min(keys.size(), from + kBatch); ++i) {
      qor::CDBRecord* r = t->CreateRecordMap(t->DirectNewRecord());
      field->DirectSetInteger(r, keys[i]);
      t->InnerAddRecord(r, true);
      r->Free();
    }
    Check(db.EndEdit(u"撤销 添加记录", u"重复 添加记录"), "our add edit failed");
  }
  db.Close();
}

double CheckOurs(const std::string& base, int cacheMiB) {
  qor::CDatabase db(cacheMiB, false, false);
  Check(db.Open(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), FILEMODE_READONLY, false, false,
                nullptr, false, true, nullptr),
        "cannot open our database");
  // A checker of its own: the database's is made only where the checker's
  // code is linked in whole (libvorn.so), not from the archives.
  qor::CDBChecker checker;
  const auto start = Clock::now();
  const bool ok = checker.Check(&db, qor::CHECKLEVEL_CONTENT, false);
  const double ms = Ms(start);
  Check(ok, "our check failed on a sound file (see CheckDBReport.txt)");
  return ms;
}

void BuildSqlite(const std::string& path, int cacheMiB, const std::vector<int32_t>& keys) {
  sqlite3* db = bench::OpenSqlite(path, "WAL", cacheMiB);
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER)");
  Exec(db, "CREATE UNIQUE INDEX ti ON t(i)");
  Exec(db, "BEGIN");
  sqlite3_stmt* st = bench::Prepare(db, "INSERT INTO t(i) VALUES(?)");
  for (int32_t key : keys) {
    sqlite3_bind_int(st, 1, key);
    bench::StepDone(db, st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

double CheckSqlite(const std::string& path, int cacheMiB) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "cannot open " + path);
  Exec(db, "PRAGMA cache_size=-" + std::to_string(cacheMiB * 1024));
  const auto start = Clock::now();
  sqlite3_stmt* st = bench::Prepare(db, "PRAGMA integrity_check");
  Check(sqlite3_step(st) == SQLITE_ROW, "integrity_check gave no row");
  const std::string answer = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  const double ms = Ms(start);
  Check(answer == "ok", "SQLite's integrity check answered " + answer);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main() {
  const size_t n = static_cast<size_t>(bench::EnvLong("VORN_BENCH_CHECK_RECORDS", 1000000));
  const int cacheMiB = static_cast<int>(bench::EnvLong("VORN_BENCH_CHECK_CACHE", 256));
  const int runs = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_CHECK_RUNS", 3)));
  const std::string dir = bench::Folder("vorn-bench-checker");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The check report lies beside the files.
  os::SetExecutableDirectoryOverride(Wide(dir));

  const std::vector<int32_t> keys = Keys(n);
  BuildOurs(dir + "/bench", cacheMiB, keys);
  BuildSqlite(dir + "/bench.sqlite", cacheMiB, keys);

  double ours = 1e300;
  double sqlite = 1e300;
  for (int run = 0; run < runs; ++run) {
    ours = std::min(ours, CheckOurs(dir + "/bench", cacheMiB));
    sqlite = std::min(sqlite, CheckSqlite(dir + "/bench.sqlite", cacheMiB));
  }
  std::printf("check of %zu records with one unique int index, %d MiB page cache, best of %d\n", n, cacheMiB,
              runs);
  std::printf("  vorn checker, level 1:        %10.1f ms\n", ours);
  std::printf("  SQLite PRAGMA integrity_check: %9.1f ms\n", sqlite);
  std::printf("  ratio (SQLite / vorn):         %9.2fx\n", sqlite / ours);
  std::filesystem::remove_all(dir);
  return 0;
}
