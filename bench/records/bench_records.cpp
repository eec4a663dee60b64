// The record life cycle against SQLite on the same rows: a million records
// (an int with a unique index, a double and an int64) are added, every value
// is read, all are updated, the update is undone (SQLite: the inverse
// UPDATE) and every other record is deleted, one edit or transaction per
// step. Both sides get the same page cache, at each size of
// VORN_BENCH_CACHES (MiB, default "2,256"); SQLite runs with WAL and with
// the DELETE journal, synchronous=FULL, prepared statements and its reads in
// one transaction. After every step each engine's content is hashed and
// compared with the expected hash: a mismatch stops the run. Ratios are peer
// time / our time: above 1 means we are faster.
//
// Environment: VORN_BENCH_TMP (folder, default /tmp), VORN_BENCH_RECORDS
// (count), VORN_BENCH_REPEAT (runs per configuration, default 1; ranges are
// min..max), VORN_BENCH_NOLOG (edits without the command log),
// VORN_BENCH_SKIP_SQLITE (ours only, for profiling),
// VORN_BENCH_BATCHES (also: the records added in edits of
// VORN_BENCH_BATCH records, default 10,000, against one edit;
// VORN_BENCH_ONLY_BATCHES: only that; VORN_BENCH_JOURNAL_MIB: our journal
// limit for it),
// VORN_BENCH_GROWTH (also: our cost per record at VORN_BENCH_GROWTH_RECORDS,
// default 10,000,000, against the base count).
//
// The process counts its heap allocations (operator new, malloc, calloc,
// realloc), so that each of our steps reports how many it makes per record.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"
#include "field/field.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

// Every heap allocation of the process, the engines' and the bench's own.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

// Each allocation counts once, whichever road it takes.
void* operator new(size_t size) {
  void* p = malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }

namespace {

using bench::Check;
using bench::Clock;
using bench::Fail;
using bench::Ms;

constexpr int kSteps = 5;
constexpr std::array<const char*, kSteps> kStepNames = {"add", "read every value", "update int+double",
                                                         "undo the update", "delete every other"};
enum { kAdd, kRead, kUpdate, kUndo, kDelete };

struct Run {
  std::array<double, kSteps> ms{};
  std::array<uint64_t, kSteps> hash{};
  std::array<bench::IoFigures, kSteps> io{};
  std::array<double, kSteps> allocsPerRecord{};  // ours: heap allocations per record of the step
  long cacheKiB = 0;       // page cache held after the add
  long fileKiB = 0;        // the files after the add (journals and logs too)
  long mainKiB = 0;        // of which the database file
  long addResidentKiB = 0;  // ours: resident growth over the add
  long updatePeakKiB = 0;   // ours: peak growth over the update edit
  long undoPeakKiB = 0;
};

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

long StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}
long PeakKiB() { return StatusKiB("VmHWM:"); }
long CurrentKiB() { return StatusKiB("VmRSS:"); }
// Starts a new peak from the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The values of record i in each state, and the hashes both engines must give.
int32_t Key(const std::vector<int32_t>& keys, size_t i, bool updated) {
  return updated ? keys[i] + static_cast<int32_t>(keys.size()) : keys[i];
}
double Dbl(const std::vector<int32_t>& keys, size_t i, bool updated) {
  return keys[i] * (updated ? 0.25 : 0.5);
}
int64_t Long(const std::vector<int32_t>& keys, size_t i) { return int64_t{keys[i]} << 20; }

// A step's checksum: the hash of the values read, then the record count
// (counted apart, so that no count is timed).
uint64_t WithCount(uint64_t values, int64_t count) {
  bench::Hash h{values};
  h.Add(count);
  return h.h;
}

uint64_t Expected(const std::vector<int32_t>& keys, bool updated, size_t first, size_t stride) {
  bench::Hash h;
  for (size_t i = first; i < keys.size(); i += stride) {
    h.Add(int64_t{Key(keys, i, updated)});
    h.Add(Dbl(keys, i, updated));
    h.Add(Long(keys, i));
  }
  return WithCount(h.h, static_cast<int64_t>((keys.size() - first + stride - 1) / stride));
}

std::array<uint64_t, kSteps> ExpectedHashes(const std::vector<int32_t>& keys) {
  const uint64_t added = Expected(keys, false, 0, 1);
  return {added, added, Expected(keys, true, 0, 1), added, Expected(keys, false, 1, 2)};
}

// The page cache and the files the add left.
void NoteSizes(Run& run, long cacheKiB, const std::string& dir, const char* databaseFile) {
  run.cacheKiB = cacheKiB;
  run.fileKiB = bench::FolderKiB(dir);
  run.mainKiB = static_cast<long>(std::filesystem::file_size(dir + databaseFile) / 1024);
}

void CheckHashes(const char* engine, const Run& run, const std::array<uint64_t, kSteps>& expected) {
  for (int s = 0; s < kSteps; ++s) {
    if (run.hash[s] != expected[s]) {
      Fail(std::string(engine) + ": the content after step '" + kStepNames[s] +
           "' differs from the expected one (checksum " + std::to_string(run.hash[s]) + ", expected " +
           std::to_string(expected[s]) + ")");
    }
  }
}

// ---- ours ------------------------------------------------------------------

struct Vorn {
  std::unique_ptr<qor::CDatabase> db;
  qor::CDBTable* t = nullptr;
  qor::CDBField* I = nullptr;
  qor::CDBField* D = nullptr;
  qor::CDBField* L = nullptr;
  std::vector<FileAddress> at;
};

// CDatabase(n) gives a page cache of n x 256 pages of 4 KiB: n MiB.
void VornOpen(Vorn& v, const std::string& dir, int cacheMiB, size_t n) {
  v.db = std::make_unique<qor::CDatabase>(cacheMiB, true, false);
  Check(v.db->FileManager()->GetCacheManager()->GetCapacity() == cacheMiB * 256,
        "our page cache is not the size asked");
  const std::string base = dir + "/bench";
  Check(v.db->New(Wide(base + ".vrd").c_str(), Wide(base + ".vrp").c_str(), nullptr, nullptr, 0),
        "cannot create our database in " + dir);
  if (bench::EnvOn("VORN_BENCH_NOLOG")) v.db->SetLogEnabled(false);
  v.t = v.db->GetTable(v.db->AddTable(u"T", qor::TABLETYPE_NORMAL));
  const int fi = v.t->AddField(u"I", qor::FIELDTYPE_INT);
  const int fd = v.t->AddField(u"D", qor::FIELDTYPE_DOUBLE);
  const int fl = v.t->AddField(u"L", qor::FIELDTYPE_INT64);
  v.db->BeginAtom();
  v.t->GetField(fi)->GetFieldStru()->isIndex = 1;
  v.t->GetField(fi)->GetFieldStru()->isDuplicate = 0;
  v.t->GetField(fi)->SetDataChanged();
  v.db->EndAtom();
  v.I = v.t->GetField(fi);
  v.D = v.t->GetField(fd);
  v.L = v.t->GetField(fl);
  v.at.assign(n, FileAddress{});
}

// Each step of ours is a function of its own, so that a profile can be
// split by step (perf or callgrind, on VORN_BENCH_SKIP_SQLITE=1 runs).

// Adds the records in edits of `batch` records.
[[gnu::noinline]] void VornAdd(Vorn& v, const std::vector<int32_t>& keys, size_t batch) {
  for (size_t from = 0; from < keys.size(); from += batch) {
    v.db->BeginEdit();
    for (size_t i = from; i < std::min(keys.size(), from + batch); ++i) {
      v.at[i] = v.t->DirectNewRecord();
      qor::CDBRecord* r = v.t->CreateRecordMap(v.at[i]);
      v.I->DirectSetInteger(r, Key(keys, i, false));
      v.D->DirectSetDouble(r, Dbl(keys, i, false));
      v.L->DirectSetInt64(r, Long(keys, i));
      v.t->InnerAddRecord(r, true);
      r->Free();
    }
    Check(v.db->EndEdit(u"撤销 添加记录", u"重复 添加记录"), "our add edit failed");
  }
}

[[gnu::noinline]] uint64_t VornHash(Vorn& v, size_t first, size_t stride) {
  bench::Hash h;
  for (size_t i = first; i < v.at.size(); i += stride) {
    qor::CDBRecord* r = v.t->CreateRecordMap(v.at[i]);
    h.Add(int64_t{v.I->GetInteger(r)});
    h.Add(v.D->GetDouble(r));
    h.Add(v.L->GetInt64(r));
    r->Free();
  }
  return h.h;
}

[[gnu::noinline]] void VornUpdate(Vorn& v, const std::vector<int32_t>& keys) {
  v.db->BeginEdit();
  for (size_t i = 0; i < keys.size(); ++i) {
    qor::CDBRecord* r = v.t->CreateRecordMap(v.at[i]);
    // Tested before the message is made, so that the step's allocations are the engine's.
    if (!v.I->SetInteger(r, Key(keys, i, true)) || !v.D->SetDouble(r, Dbl(keys, i, true))) Fail("our update failed");
    r->Free();
  }
  Check(v.db->EndEdit(u"撤销 修改记录", u"重复 修改记录"), "our update edit failed");
}

[[gnu::noinline]] void VornUndo(Vorn& v) { v.db->Undo(); }

[[gnu::noinline]] void VornDelete(Vorn& v) {
  v.db->BeginEdit();
  for (size_t i = 0; i < v.at.size(); i += 2) v.t->InnerDeleteRecord(v.at[i], 3);
  Check(v.db->EndEdit(u"撤销 删除记录", u"重复 删除记录"), "our delete edit failed");
}

uint64_t VornCheck(Vorn& v, uint64_t values) { return WithCount(values, v.t->RecordCount()); }

Run RunVorn(const std::string& dir, const std::vector<int32_t>& keys, int cacheMiB) {
  Run run;
  Vorn v;
  VornOpen(v, dir, cacheMiB, keys.size());
  const size_t n = keys.size();

  bench::Stopwatch watch(bench::g_ourIo);
  uint64_t allocsAtStart = 0;
  auto start = [&] {
    allocsAtStart = g_allocations.load();
    watch.Start();
  };
  auto done = [&](int step) {
    run.ms[step] = watch.Stop(&run.io[step]);
    const double records = static_cast<double>(step == kDelete ? (n + 1) / 2 : n);
    run.allocsPerRecord[step] = static_cast<double>(g_allocations.load() - allocsAtStart) / records;
  };
  // Heap left free by earlier runs would hide the add's growth.
  malloc_trim(0);
  long before = CurrentKiB();
  start();
  VornAdd(v, keys, n);
  done(kAdd);
  run.addResidentKiB = std::max(0L, CurrentKiB() - before);
  NoteSizes(run, v.db->FileManager()->GetCacheManager()->GetCachedPageCount() * 4L, dir, "/bench.vrd");
  run.hash[kAdd] = VornCheck(v, VornHash(v, 0, 1));

  start();
  run.hash[kRead] = VornHash(v, 0, 1);
  done(kRead);
  run.hash[kRead] = VornCheck(v, run.hash[kRead]);

  ResetPeak();
  before = CurrentKiB();
  start();
  VornUpdate(v, keys);
  done(kUpdate);
  run.updatePeakKiB = std::max(0L, PeakKiB() - before);
  run.hash[kUpdate] = VornCheck(v, VornHash(v, 0, 1));

  ResetPeak();
  before = CurrentKiB();
  start();
  VornUndo(v);
  done(kUndo);
  run.undoPeakKiB = std::max(0L, PeakKiB() - before);
  run.hash[kUndo] = VornCheck(v, VornHash(v, 0, 1));

  start();
  VornDelete(v);
  done(kDelete);
  run.hash[kDelete] = VornCheck(v, VornHash(v, 1, 2));
  v.db->Close();
  return run;
}

// ---- SQLite ----------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* read = nullptr;
  std::vector<int64_t> rowid;
  ~Sqlite() {
    sqlite3_finalize(insert);
    sqlite3_finalize(read);
    sqlite3_close(db);
  }
};

void SqliteOpen(Sqlite& s, const std::string& dir, const char* journal, int cacheMiB, size_t n) {
  s.db = bench::OpenSqlite(dir + "/bench.sqlite", journal, cacheMiB);
  bench::Exec(s.db, "CREATE TABLE t(id INTEGER PRIMARY KEY, i INTEGER, d REAL, l INTEGER)");
  bench::Exec(s.db, "CREATE UNIQUE INDEX ti ON t(i)");
  s.insert = bench::Prepare(s.db, "INSERT INTO t(i, d, l) VALUES(?, ?, ?)");
  s.read = bench::Prepare(s.db, "SELECT i, d, l FROM t WHERE id = ?");
  s.rowid.assign(n, 0);
}

void SqliteAdd(Sqlite& s, const std::vector<int32_t>& keys, size_t batch) {
  for (size_t from = 0; from < keys.size(); from += batch) {
    bench::Exec(s.db, "BEGIN");
    for (size_t i = from; i < std::min(keys.size(), from + batch); ++i) {
      sqlite3_bind_int(s.insert, 1, Key(keys, i, false));
      sqlite3_bind_double(s.insert, 2, Dbl(keys, i, false));
      sqlite3_bind_int64(s.insert, 3, Long(keys, i));
      bench::StepDone(s.db, s.insert);
      s.rowid[i] = sqlite3_last_insert_rowid(s.db);
    }
    bench::Exec(s.db, "COMMIT");
  }
}

// Reads inside one transaction, as ours run without per-read locking.
uint64_t SqliteHash(Sqlite& s, size_t first, size_t stride) {
  bench::Exec(s.db, "BEGIN");
  bench::Hash h;
  for (size_t i = first; i < s.rowid.size(); i += stride) {
    sqlite3_bind_int64(s.read, 1, s.rowid[i]);
    if (sqlite3_step(s.read) == SQLITE_ROW) {
      h.Add(int64_t{sqlite3_column_int64(s.read, 0)});
      h.Add(sqlite3_column_double(s.read, 1));
      h.Add(int64_t{sqlite3_column_int64(s.read, 2)});
    }
    sqlite3_reset(s.read);
  }
  bench::Exec(s.db, "COMMIT");
  return h.h;
}

uint64_t SqliteCheck(Sqlite& s, uint64_t values) {
  sqlite3_stmt* count = bench::Prepare(s.db, "SELECT count(*) FROM t");
  Check(sqlite3_step(count) == SQLITE_ROW, "sqlite count");
  const int64_t rows = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  return WithCount(values, rows);
}

Run RunSqlite(const std::string& dir, const std::vector<int32_t>& keys, const char* journal, int cacheMiB) {
  Run run;
  Sqlite s;
  SqliteOpen(s, dir, journal, cacheMiB, keys.size());
  bench::Stopwatch watch(bench::g_sqliteIo);
  auto done = [&](int step) { run.ms[step] = watch.Stop(&run.io[step]); };
  watch.Start();
  SqliteAdd(s, keys, keys.size());
  done(kAdd);
  NoteSizes(run, bench::SqliteCacheKiB(s.db), dir, "/bench.sqlite");
  run.hash[kAdd] = SqliteCheck(s, SqliteHash(s, 0, 1));

  watch.Start();
  run.hash[kRead] = SqliteHash(s, 0, 1);
  done(kRead);
  run.hash[kRead] = SqliteCheck(s, run.hash[kRead]);

  // The update and its inverse as SQLite would write them: one statement each.
  const std::string n = std::to_string(keys.size());
  const std::string update[2] = {"UPDATE t SET i = i + " + n + ", d = d * 0.5",
                                 "UPDATE t SET i = i - " + n + ", d = d * 2"};
  for (int step : {kUpdate, kUndo}) {
    sqlite3_stmt* st = bench::Prepare(s.db, update[step == kUndo].c_str());
    watch.Start();
    bench::Exec(s.db, "BEGIN");
    bench::StepDone(s.db, st);
    bench::Exec(s.db, "COMMIT");
    done(step);
    sqlite3_finalize(st);
    run.hash[step] = SqliteCheck(s, SqliteHash(s, 0, 1));
  }

  sqlite3_stmt* del = bench::Prepare(s.db, "DELETE FROM t WHERE id = ?");
  watch.Start();
  bench::Exec(s.db, "BEGIN");
  for (size_t i = 0; i < s.rowid.size(); i += 2) {
    sqlite3_bind_int64(del, 1, s.rowid[i]);
    bench::StepDone(s.db, del);
  }
  bench::Exec(s.db, "COMMIT");
  done(kDelete);
  sqlite3_finalize(del);
  run.hash[kDelete] = SqliteCheck(s, SqliteHash(s, 1, 2));
  return run;
}

// ---- the report ----------------------------------------------------------------

struct Engine {
  const char* name;
  const char* journal;  // nullptr: ours
  std::vector<Run> runs;
};

bench::Samples Figure(const Engine& e, int step) {
  bench::Samples s;
  for (const Run& r : e.runs) s.Add(r.ms[step]);
  return s;
}

void PrintSettings(size_t n, int cacheMiB, int repeat) {
  std::printf("\n== records: %zu (int with a unique index, double, int64); page cache %d MiB on each side\n", n,
              cacheMiB);
  std::printf("   vorn:   CDatabase(%d) = %d pages x 4 KiB; journal copied into the file past %d MiB; %s\n",
              cacheMiB, cacheMiB * 256, CFileManager::kDefaultJournalLimit >> 20,
              bench::EnvOn("VORN_BENCH_NOLOG") ? "no command log" : "command log on (undoable edits)");
  std::printf("   sqlite: %s, cache_size=-%d (KiB), page_size=4096, synchronous=FULL, rowid table + unique index;\n"
              "           prepared statements, reads in one transaction, update/undo as one UPDATE statement each\n",
              sqlite3_libversion(), cacheMiB * 1024);
  std::printf("   %d run(s) per engine; figures are min..max over the runs; ratio = peer ms / vorn ms (>1: vorn faster)\n",
              repeat);
}

void PrintTable(const std::vector<Engine>& engines) {
  std::printf("%-20s", "step");
  for (const Engine& e : engines) std::printf(" %17s", (std::string(e.name) + " ms").c_str());
  for (size_t k = 1; k < engines.size(); ++k) {
    std::printf(" %13s", (std::string(engines[k].name) + "/vorn").c_str());
  }
  // File work of each engine's first run.
  for (const char* what : {"  syncs ", "  MiB written "}) {
    std::printf("%s", what);
    for (size_t k = 0; k < engines.size(); ++k) std::printf("%s%s", k == 0 ? "" : "/", engines[k].name);
  }
  std::printf("\n");
  for (int step = 0; step < kSteps; ++step) {
    std::printf("%-20s", kStepNames[step]);
    for (const Engine& e : engines) std::printf(" %17s", Figure(e, step).Range(0).c_str());
    for (size_t k = 1; k < engines.size(); ++k) {
      std::printf(" %13s", bench::Ratios(Figure(engines[k], step), Figure(engines[0], step)).Range(2).c_str());
    }
    std::string syncs;
    std::string written;
    for (size_t k = 0; k < engines.size(); ++k) {
      const bench::IoFigures io = engines[k].runs[0].io[step];
      if (k > 0) {
        syncs += '/';
        written += '/';
      }
      syncs += std::to_string(io.syncs);
      written += std::to_string((io.writtenKiB + 512) / 1024);
    }
    std::printf("  %-21s %s\n", syncs.c_str(), written.c_str());
  }
  std::printf("after the add, KiB of page cache held / all files / the database file:");
  for (const Engine& e : engines) {
    bench::Samples cache;
    bench::Samples files;
    bench::Samples main;
    for (const Run& r : e.runs) {
      cache.Add(static_cast<double>(r.cacheKiB));
      files.Add(static_cast<double>(r.fileKiB));
      main.Add(static_cast<double>(r.mainKiB));
    }
    std::printf(" %s %s / %s / %s;", e.name, cache.Range(0).c_str(), files.Range(0).c_str(), main.Range(0).c_str());
  }
  bench::Samples add;
  bench::Samples update;
  bench::Samples undo;
  for (const Run& r : engines[0].runs) {
    add.Add(static_cast<double>(r.addResidentKiB));
    update.Add(static_cast<double>(r.updatePeakKiB));
    undo.Add(static_cast<double>(r.undoPeakKiB));
  }
  std::printf("\nvorn heap allocations per record:");
  for (int step = 0; step < kSteps; ++step) {
    bench::Samples allocs;
    for (const Run& r : engines[0].runs) allocs.Add(r.allocsPerRecord[step]);
    std::printf("%s %s %s", step == 0 ? "" : ";", kStepNames[step], allocs.Range(2).c_str());
  }
  std::printf("\nvorn memory: resident growth over the add %s KiB; peak growth over the update edit %s KiB, "
              "over its undo %s KiB\n",
              add.Range(0).c_str(), update.Range(0).c_str(), undo.Range(0).c_str());
  std::printf("every step's checksum matches the expected content, for every engine\n");
}

std::vector<int32_t> Keys(size_t n) {
  std::vector<int32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = static_cast<int32_t>(i);
  std::shuffle(keys.begin(), keys.end(), std::mt19937(42));
  return keys;
}

void Fresh(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

// Records added in many small edits against one edit of them all, each
// engine's one edit and many edits taking turns VORN_BENCH_REPEAT times;
// the best time of each is shown.
void Batches(const std::string& dir, const std::vector<int32_t>& keys, int cacheMiB, bool withSqlite, int repeat) {
  const size_t batch = static_cast<size_t>(std::max(1L, bench::EnvLong("VORN_BENCH_BATCH", 10000)));
  const size_t edits = (keys.size() + batch - 1) / batch;
  const uint64_t expected = Expected(keys, false, 0, 1);
  const long journalMiB = bench::EnvLong("VORN_BENCH_JOURNAL_MIB", CFileManager::kDefaultJournalLimit >> 20);
  std::printf("\n== %zu records added in %zu edits of %zu against one edit; page cache %d MiB on each side; "
              "vorn journal limit %ld MiB; best of %d; load %s\n",
              keys.size(), edits, batch, cacheMiB, journalMiB, repeat, bench::LoadAverage().c_str());
  std::printf("%-14s %12s %12s %10s %10s %16s %12s %14s %16s\n", "engine", "one edit ms", "edits ms", "edits/one",
              "syncs one", "syncs per edit", "MiB one", "MiB per edit", "edits peer/vorn");
  double ours = 0;  // our time for the many edits
  auto report = [&](const char* name, const double* ms, const bench::IoFigures* io) {
    std::printf("%-14s %12.0f %12.0f %10.2f %10ld %16.2f %12.0f %14.1f %16.2f\n", name, ms[0], ms[1], ms[1] / ms[0],
                io[0].syncs, static_cast<double>(io[1].syncs) / static_cast<double>(edits),
                io[0].writtenKiB / 1024.0, io[1].writtenKiB / 1024.0 / static_cast<double>(edits),
                ours > 0 ? ms[1] / ours : 1.0);
  };
  // Keeps the best time of each pass, with its file work.
  auto keep = [](double* best, bench::IoFigures* bestIo, int pass, double ms, const bench::IoFigures& io) {
    if (best[pass] < 0 || ms < best[pass]) {
      best[pass] = ms;
      bestIo[pass] = io;
    }
  };
  double ms[2] = {-1, -1};
  bench::IoFigures io[2];
  for (int r = 0; r < repeat; ++r) {
    for (int pass = 0; pass < 2; ++pass) {
      Fresh(dir);
      Vorn v;
      VornOpen(v, dir, cacheMiB, keys.size());
      v.db->FileManager()->SetJournalLimit(static_cast<int>(journalMiB << 20));
      bench::Stopwatch watch(bench::g_ourIo);
      bench::IoFigures figures;
      watch.Start();
      VornAdd(v, keys, pass == 0 ? keys.size() : batch);
      keep(ms, io, pass, watch.Stop(&figures), figures);
      Check(VornCheck(v, VornHash(v, 0, 1)) == expected, "vorn: the records added in edits differ from the expected ones");
      v.db->Close();
    }
  }
  report("vorn", ms, io);
  ours = ms[1];
  if (!withSqlite) return;
  for (const char* journal : {"WAL", "DELETE"}) {
    ms[0] = ms[1] = -1;
    for (int r = 0; r < repeat; ++r) {
      for (int pass = 0; pass < 2; ++pass) {
        Fresh(dir);
        Sqlite s;
        SqliteOpen(s, dir, journal, cacheMiB, keys.size());
        bench::Stopwatch watch(bench::g_sqliteIo);
        bench::IoFigures figures;
        watch.Start();
        SqliteAdd(s, keys, pass == 0 ? keys.size() : batch);
        keep(ms, io, pass, watch.Stop(&figures), figures);
        Check(SqliteCheck(s, SqliteHash(s, 0, 1)) == expected, "sqlite: the rows added in transactions differ from the expected ones");
      }
    }
    report((std::string("sqlite ") + journal).c_str(), ms, io);
  }
  std::printf("load at the end %s\n", bench::LoadAverage().c_str());
}

// Our cost per record at a large count against the base count.
void Growth(const std::string& dir, const std::vector<int32_t>& keys, int cacheMiB) {
  const size_t big = static_cast<size_t>(bench::EnvLong("VORN_BENCH_GROWTH_RECORDS", 10000000));
  const std::vector<int32_t> bigKeys = Keys(big);
  Fresh(dir);
  const Run small = RunVorn(dir, keys, cacheMiB);
  CheckHashes("vorn", small, ExpectedHashes(keys));
  Fresh(dir);
  const Run large = RunVorn(dir, bigKeys, cacheMiB);
  CheckHashes("vorn", large, ExpectedHashes(bigKeys));
  std::printf("\n== vorn cost per record at %zu against %zu records; page cache %d MiB\n", big, keys.size(),
              cacheMiB);
  std::printf("%-20s %14s %14s %10s\n", "step", "us/record small", "us/record large", "large/small");
  for (int step = 0; step < kSteps; ++step) {
    const double a = small.ms[step] * 1000.0 / static_cast<double>(keys.size());
    const double b = large.ms[step] * 1000.0 / static_cast<double>(big);
    std::printf("%-20s %14.3f %14.3f %10.2f\n", kStepNames[step], a, b, b / a);
  }
  std::printf("resident growth over the add: %.0f bytes/record small, %.0f bytes/record large\n",
              small.addResidentKiB * 1024.0 / static_cast<double>(keys.size()),
              large.addResidentKiB * 1024.0 / static_cast<double>(big));
}

}  // namespace

int main() {
  bench::CountOurSyncs();
  const std::string dir = bench::Folder("vorn_bench_records");
  const size_t n = static_cast<size_t>(bench::EnvLong("VORN_BENCH_RECORDS", 1000000));
  const int repeat = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_REPEAT", 1)));
  const bool withSqlite = !bench::EnvOn("VORN_BENCH_SKIP_SQLITE");
  const bool onlyBatches = bench::EnvOn("VORN_BENCH_ONLY_BATCHES");
  Check(n >= 2 && n < (1u << 30), "VORN_BENCH_RECORDS out of range");
  const std::vector<int32_t> keys = Keys(n);
  const std::array<uint64_t, kSteps> expected = ExpectedHashes(keys);

  for (int cacheMiB : bench::CacheSizesMiB()) {
    std::vector<Engine> engines = {{"vorn", nullptr, {}}};
    if (withSqlite) {
      engines.push_back({"WAL", "WAL", {}});
      engines.push_back({"DELETE", "DELETE", {}});
    }
    // Engines take turns run by run, so a change in the machine's load hits all.
    for (int r = 0; r < repeat && !onlyBatches; ++r) {
      for (Engine& e : engines) {
        Fresh(dir);
        e.runs.push_back(e.journal == nullptr ? RunVorn(dir, keys, cacheMiB)
                                              : RunSqlite(dir, keys, e.journal, cacheMiB));
        CheckHashes(e.journal == nullptr ? "vorn" : e.journal, e.runs.back(), expected);
      }
    }
    if (!onlyBatches) {
      PrintSettings(n, cacheMiB, repeat);
      PrintTable(engines);
      std::fflush(stdout);
    }
    if (bench::EnvOn("VORN_BENCH_BATCHES") || onlyBatches) Batches(dir, keys, cacheMiB, withSqlite, repeat);
    if (bench::EnvOn("VORN_BENCH_GROWTH")) Growth(dir, keys, cacheMiB);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
