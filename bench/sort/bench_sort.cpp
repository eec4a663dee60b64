// Lists all records of a table and sorts the list by an int field and by a
// text field (GetAllRecords, SortByField) against SQLite's
// SELECT rowid ... ORDER BY on the same unindexed columns, with the same
// rows and page cache, both files opened afresh before the timed runs.
// Prints both times and their ratio for each key.
//
// Settings from the environment:
//   VORN_BENCH_SORT_RECORDS  records (1,000,000)
//   VORN_BENCH_SORT_CACHE    page cache of each engine in MiB (256)
//   VORN_BENCH_SORT_RUNS     timed runs of each, the best counts (3)
//   VORN_BENCH_TMP           folder for the files (/tmp)
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"
#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace {

using bench::Check;
using bench::Clock;
using bench::Exec;
using bench::Ms;

// Each byte becomes one UTF-16 unit, which is right for ASCII only; the texts MakeRows builds keep
// to that.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Rows {
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
};

// Shuffled ints with repeats and texts of varying length, the same for both.
Rows MakeRows(size_t n) {
  Rows rows;
  // The fixed seed gives the same rows on every run, so times of different runs can be compared.
  std::mt19937_64 rng(118);
  rows.ints.resize(n);
  rows.texts.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // Values run from 0 to n/2, so a value comes about twice on average: 1,000,000 records draw
    // from 0 to 500,000. The sort therefore meets ties.
    rows.ints[i] = static_cast<int32_t>(rng() % (n / 2 + 1));
    const uint64_t v = rng();
    // The shift leaves the top 10 bits, 0 to 1023. Texts run from "part-0-0" (8 characters) to
    // "part-1000002-1023" (17), and share a prefix that every comparison has to get past.
    rows.texts[i] = "part-" + std::to_string(v % 1000003) + "-" + std::to_string(v >> 54);
  }
  return rows;
}

void BuildOurs(const std::string& base, int cacheMiB, const Rows& rows) {
  qor::CDatabase db(cacheMiB, false, false);
  Check(db.New(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), nullptr, nullptr, 0),
        "cannot create our database");
  db.SetLogEnabled(false);
  qor::CDBTable* t = db.GetTable(db.AddTable(u"T", qor::TABLETYPE_NORMAL));
  qor::CDBField* i = t->GetField(t->AddField(u"I", qor::FIELDTYPE_INT));
  qor::CDBField* m = t->GetField(t->AddField(u"M", qor::FIELDTYPE_MEMO));
  constexpr size_t kBatch = 50000;
  for (size_t from = 0; from < rows.ints.size(); from += kBatch) {
    db.BeginEdit();
    // The last batch is cut to what is left: 120,000 rows make edits of 50,000, 50,000 and 20,000.
    for (size_t k = from; k < std::min(rows.ints.size(), from + kBatch); ++k) {
      // Both fields are set before InnerAddRecord puts the record into the table, and the handle
      // is freed for each row so that mapped records do not pile up.
      qor::CDBRecord* r = t->CreateRecordMap(t->DirectNewRecord());
      i->DirectSetInteger(r, rows.ints[k]);
      const std::u16string text = Wide(rows.texts[k]);
      m->DirectSetString(r, text.c_str(), false);
      t->InnerAddRecord(r, true);
      r->Free();
    }
    Check(db.EndEdit(u"撤销 添加记录", u"重复 添加记录"), "our add edit failed");
  }
  // Closed here because TimeOurs opens the same two files through a database object of its own.
  db.Close();
}

struct Times {
  // Larger than a real time, so the first measured run replaces it in std::min.
  double byInt = 1e300;
  double byText = 1e300;
};

Times TimeOurs(const std::string& base, int cacheMiB, int runs, size_t n) {
  qor::CDatabase db(cacheMiB, false, false);
  Check(db.Open(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), FILEMODE_READONLY, false, false,
                nullptr, false, true, nullptr),
        "cannot open our database");
  qor::CDBTable* t = db.GetTable(0);
  Times best;
  for (int run = 0; run < runs; ++run) {
    // The keys alternate within a run on one open database, so later runs can find pages already
    // cached and the minimum favours them.
    for (int key = 1; key <= 2; ++key) {
      const auto start = Clock::now();
      // The list is made inside the timed part, as the id vector is in TimeSqlite, so both sides
      // pay for storing their result.
      CFileAddressList list;
      t->GetAllRecords(&list);
      t->SortByField(t->GetField(key), true, list);
      // The clock is read before the count is checked, which keeps the check out of the figure.
      const double ms = Ms(start);
      Check(static_cast<size_t>(list.GetCount()) == n, "our listing lost records");
      double& slot = key == 1 ? best.byInt : best.byText;
      slot = std::min(slot, ms);
    }
  }
  return best;
}

void BuildSqlite(const std::string& path, int cacheMiB, const Rows& rows) {
  sqlite3* db = bench::OpenSqlite(path, "WAL", cacheMiB);
  Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, m TEXT)");
  // One transaction spans all inserts; without it SQLite would commit after each row.
  Exec(db, "BEGIN");
  sqlite3_stmt* st = bench::Prepare(db, "INSERT INTO t(i, m) VALUES(?, ?)");
  for (size_t k = 0; k < rows.ints.size(); ++k) {
    sqlite3_bind_int(st, 1, rows.ints[k]);
    // SQLITE_STATIC makes SQLite keep the pointer instead of copying, which holds because rows
    // outlives the statement and is not changed.
    sqlite3_bind_text(st, 2, rows.texts[k].c_str(), -1, SQLITE_STATIC);
    bench::StepDone(db, st);
  }
  // Finalized before the close below, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  // Moves the logged pages into the database file and empties the WAL, so the timed reads come
  // from the main file.
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

Times TimeSqlite(const std::string& path, int cacheMiB, int runs, size_t n) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "cannot open " + path);
  // A negative cache_size counts KiB, not pages: 256 MiB becomes -262144.
  Exec(db, "PRAGMA cache_size=-" + std::to_string(cacheMiB * 1024));
  Times best;
  const char* queries[2] = {"SELECT rowid FROM t ORDER BY i", "SELECT rowid FROM t ORDER BY m"};
  for (int run = 0; run < runs; ++run) {
    for (int key = 0; key < 2; ++key) {
      const auto start = Clock::now();
      std::vector<int64_t> ids;
      // Room for all ids is reserved at once, so regrowth of the vector does not count against
      // SQLite.
      ids.reserve(n);
      sqlite3_stmt* st = bench::Prepare(db, queries[key]);
      while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      const double ms = Ms(start);
      Check(ids.size() == n, "SQLite's listing lost rows");
      double& slot = key == 0 ? best.byInt : best.byText;
      slot = std::min(slot, ms);
    }
  }
  sqlite3_close(db);
  return best;
}

}  // namespace

int main() {
  const size_t n = static_cast<size_t>(bench::EnvLong("VORN_BENCH_SORT_RECORDS", 1000000));
  const int cacheMiB = static_cast<int>(bench::EnvLong("VORN_BENCH_SORT_CACHE", 256));
  // At least one run, or the 1e300 start values would be printed as times.
  const int runs = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_SORT_RUNS", 3)));
  const std::string dir = bench::Folder("vorn-bench-sort");
  // Leftovers of an aborted run would make CREATE TABLE fail. The whole folder goes, here and at
  // the end, so nothing else may be kept in it.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const Rows rows = MakeRows(n);
  BuildOurs(dir + "/bench", cacheMiB, rows);
  BuildSqlite(dir + "/bench.sqlite", cacheMiB, rows);
  const Times ours = TimeOurs(dir + "/bench", cacheMiB, runs, n);
  const Times sqlite = TimeSqlite(dir + "/bench.sqlite", cacheMiB, runs, n);

  std::printf("list and sort %zu records, %d MiB page cache, best of %d\n", n, cacheMiB, runs);
  // A ratio above 1 means vorn was faster: 300 ms against 100 ms prints 3.00x.
  std::printf("  by int:  vorn %10.1f ms   SQLite ORDER BY %10.1f ms   ratio (SQLite / vorn) %6.2fx\n",
              ours.byInt, sqlite.byInt, sqlite.byInt / ours.byInt);
  std::printf("  by text: vorn %10.1f ms   SQLite ORDER BY %10.1f ms   ratio (SQLite / vorn) %6.2fx\n",
              ours.byText, sqlite.byText, sqlite.byText / ours.byText);
  std::filesystem::remove_all(dir);
  return 0;
}
