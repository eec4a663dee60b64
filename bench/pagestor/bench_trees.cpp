// The paged B+ tree and R-tree against SQLite and LMDB on the same data:
// one-transaction bulk insert with a durable commit, point lookups, range
// scans, and R-tree insert and box search. Each phase runs once; a table of
// figures and ratios follows Google Benchmark's own report.
//
// Files go to $VORN_BENCH_TMP (default /tmp) in a folder of their own.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"

namespace {

constexpr int kKeys = 1000000;
constexpr int kScans = 20000;
constexpr int kScanLength = 100;
constexpr int kBoxes = 1000000;
constexpr int kBoxQueries = 20000;
constexpr double kWorld = 10000.0;  // boxes lie in kWorld x kWorld x 100
constexpr double kBoxSize = 10.0;
constexpr double kQuerySize = 100.0;

class Int64Prop : public CBPTreeProp {
 public:
  int KeySize() override { return 8; }
  int CompareKey(const void* a, const void* b) override {
    int64_t x;
    int64_t y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
};

struct Data {
  std::vector<int64_t> keys;     // insertion order (random)
  std::vector<int64_t> sorted;   // the same keys in order
  std::vector<int64_t> lookups;  // keys in another random order
  std::vector<std::pair<int64_t, int64_t>> scans;
  std::vector<RTreeBox> boxes;
  std::vector<RTreeBox> queries;
};

Data& D() {
  static Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    d.keys.resize(kKeys);
    for (auto& k : d.keys) k = static_cast<int64_t>(rng());
    d.sorted = d.keys;
    std::sort(d.sorted.begin(), d.sorted.end());
    d.sorted.erase(std::unique(d.sorted.begin(), d.sorted.end()), d.sorted.end());
    d.lookups = d.keys;
    std::shuffle(d.lookups.begin(), d.lookups.end(), rng);
    for (int i = 0; i < kScans; ++i) {
      const size_t at = rng() % (d.sorted.size() - kScanLength);
      d.scans.emplace_back(d.sorted[at], d.sorted[at + kScanLength - 1]);
    }
    std::uniform_real_distribution<double> pos(0.0, kWorld);
    std::uniform_real_distribution<double> z(0.0, 100.0);
    std::uniform_real_distribution<double> size(0.0, kBoxSize);
    for (int i = 0; i < kBoxes; ++i) {
      RTreeBox b{pos(rng), pos(rng), z(rng), 0, 0, 0};
      b.maxX = b.minX + size(rng);
      b.maxY = b.minY + size(rng);
      b.maxZ = b.minZ + size(rng);
      d.boxes.push_back(b);
    }
    for (int i = 0; i < kBoxQueries; ++i) {
      RTreeBox q{pos(rng), pos(rng), 0, 0, 0, 110};
      q.maxX = q.minX + kQuerySize;
      q.maxY = q.minY + kQuerySize;
      d.queries.push_back(q);
    }
    return d;
  }();
  return d;
}

FileAddress Rec(int64_t i) {
  return FileAddress{static_cast<int32_t>(300 + i / 1000), static_cast<int32_t>(16 + 4 * (i % 1000))};
}

std::string Folder() {
  static std::string dir = [] {
    const char* base = std::getenv("VORN_BENCH_TMP");
    std::string d = std::string(base ? base : "/tmp") + "/vorn_bench_trees_" + std::to_string(::getpid());
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "bench failed: %s\n", what);
  std::exit(1);
}

// Seconds per (phase, engine), for the closing table.
std::map<std::string, std::map<std::string, double>>& Figures() {
  static std::map<std::string, std::map<std::string, double>> f;
  return f;
}

template <typename Body>
void Timed(benchmark::State& state, const char* phase, const char* engine, long items, Body body) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    Figures()[phase][engine] = s;
  }
  state.SetItemsProcessed(items);
}

// ---- vorn ------------------------------------------------------------------

struct Vorn {
  std::unique_ptr<CFileManager> fm;
  std::unique_ptr<CBPTree> tree;
  std::unique_ptr<CBlock> block;
  std::unique_ptr<CRTree> rtree;
  Int64Prop prop;
  int slotPage = -1;
  CFileAddressList list;
} vorn;

void VornOpen() {
  const std::string path = Folder() + "/vorn.vrd";
  vorn.fm = std::make_unique<CFileManager>(65536, 1048576, 8192, 100);
  Check(vorn.fm->New(Wide(path).c_str(), Wide(path + ".vrp").c_str(), 256, nullptr, 0), "vorn new");
  Check(vorn.fm->BeginAtom(), "atom");
  vorn.slotPage = vorn.fm->NewPage();
  char* page = vorn.fm->GetCache(vorn.slotPage, 1);
  const FileAddress none{-1, 0};
  std::memcpy(page + 64, &none, 8);
  std::memcpy(page + 128, &none, 8);
  vorn.fm->ReleaseChangedCache(vorn.slotPage, 1, false);
  const int blockRoot = CBlock::NewBlockRootPage(vorn.fm.get());
  Check(vorn.fm->EndAtom(), "atom");
  vorn.tree = std::make_unique<CBPTree>(vorn.fm.get(), FileAddress{vorn.slotPage, 64}, &vorn.prop);
  vorn.tree->SetDuplicateType(1);
  vorn.block = std::make_unique<CBlock>(vorn.fm.get(), blockRoot);
  vorn.rtree = std::make_unique<CRTree>(vorn.block.get(), FileAddress{vorn.slotPage, 128});
}

void BM_VornInsert(benchmark::State& state) {
  VornOpen();
  Timed(state, "btree insert+commit", "vorn", kKeys, [] {
    Check(vorn.fm->BeginAtom(), "atom");
    const auto& keys = D().keys;
    for (size_t i = 0; i < keys.size(); ++i) vorn.tree->Insert(&keys[i], Rec(static_cast<int64_t>(i)));
    Check(vorn.fm->EndAtom(), "commit");
  });
}

void BM_VornLookup(benchmark::State& state) {
  Timed(state, "btree point lookup", "vorn", kKeys, [] {
    int64_t found = 0;
    for (int64_t k : D().lookups) found += vorn.tree->Search(&k).page >= 0;
    Check(found == kKeys, "vorn lookups");
  });
}

void BM_VornScan(benchmark::State& state) {
  Timed(state, "btree range scan x100", "vorn", kScans, [] {
    int64_t found = 0;
    for (const auto& [lo, hi] : D().scans) {
      vorn.list.Clear();
      vorn.tree->Search(&lo, true, &hi, true, &vorn.list);
      found += vorn.list.GetCount();
    }
    Check(found == int64_t{kScans} * kScanLength, "vorn scans");
  });
}

void BM_VornRTreeInsert(benchmark::State& state) {
  Timed(state, "rtree insert+commit", "vorn", kBoxes, [] {
    Check(vorn.fm->BeginAtom(), "atom");
    const auto& boxes = D().boxes;
    for (size_t i = 0; i < boxes.size(); ++i) vorn.rtree->Insert(boxes[i], Rec(static_cast<int64_t>(i)));
    Check(vorn.fm->EndAtom(), "commit");
  });
}

int64_t vornBoxHits = 0;
void BM_VornRTreeSearch(benchmark::State& state) {
  Timed(state, "rtree box search", "vorn", kBoxQueries, [] {
    vornBoxHits = 0;
    for (const RTreeBox& q : D().queries) {
      vorn.list.Clear();
      vorn.rtree->Search(q, &vorn.list, 0.0);
      vornBoxHits += vorn.list.GetCount();
    }
  });
  state.counters["hits"] = static_cast<double>(vornBoxHits);
}

// ---- SQLite ------------------------------------------------------------------

sqlite3* db = nullptr;

void Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err ? err : "?");
    std::exit(1);
  }
}

sqlite3_stmt* Prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, sql);
  return st;
}

void BM_SqliteInsert(benchmark::State& state) {
  Check(sqlite3_open((Folder() + "/sqlite.db").c_str(), &db) == SQLITE_OK, "sqlite open");
  Exec("PRAGMA synchronous=FULL");
  Exec("PRAGMA cache_size=-262144");  // 256 MiB, as the paged file's cache
  Exec("CREATE TABLE t(k INTEGER, v INTEGER)");
  Exec("CREATE INDEX tk ON t(k)");
  Timed(state, "btree insert+commit", "sqlite", kKeys, [] {
    Exec("BEGIN");
    sqlite3_stmt* st = Prepare("INSERT INTO t(k, v) VALUES(?, ?)");
    const auto& keys = D().keys;
    for (size_t i = 0; i < keys.size(); ++i) {
      sqlite3_bind_int64(st, 1, keys[i]);
      sqlite3_bind_int64(st, 2, static_cast<int64_t>(i));
      Check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  });
}

// The lookups ask for the rowid, which the index holds itself: key -> rowid
// from the index alone, as the paged tree gives key -> address. Reads run in
// one read transaction (as LMDB's), so no statement pays for file locks.
void BM_SqliteLookup(benchmark::State& state) {
  Timed(state, "btree point lookup", "sqlite", kKeys, [] {
    Exec("BEGIN");
    sqlite3_stmt* st = Prepare("SELECT rowid FROM t WHERE k = ?");
    int64_t found = 0;
    for (int64_t k : D().lookups) {
      sqlite3_bind_int64(st, 1, k);
      while (sqlite3_step(st) == SQLITE_ROW) ++found;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
    Check(found >= kKeys, "sqlite lookups");
  });
}

void BM_SqliteScan(benchmark::State& state) {
  Timed(state, "btree range scan x100", "sqlite", kScans, [] {
    Exec("BEGIN");
    sqlite3_stmt* st = Prepare("SELECT rowid FROM t WHERE k BETWEEN ? AND ?");
    int64_t found = 0;
    for (const auto& [lo, hi] : D().scans) {
      sqlite3_bind_int64(st, 1, lo);
      sqlite3_bind_int64(st, 2, hi);
      while (sqlite3_step(st) == SQLITE_ROW) found += sqlite3_column_int64(st, 0) >= 0;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
    Check(found >= int64_t{kScans} * kScanLength, "sqlite scans");
  });
}

void BM_SqliteRTreeInsert(benchmark::State& state) {
  Exec("CREATE VIRTUAL TABLE r USING rtree(id, minX, maxX, minY, maxY, minZ, maxZ)");
  Timed(state, "rtree insert+commit", "sqlite", kBoxes, [] {
    Exec("BEGIN");
    sqlite3_stmt* st = Prepare("INSERT INTO r VALUES(?, ?, ?, ?, ?, ?, ?)");
    const auto& boxes = D().boxes;
    for (size_t i = 0; i < boxes.size(); ++i) {
      const RTreeBox& b = boxes[i];
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i));
      sqlite3_bind_double(st, 2, b.minX);
      sqlite3_bind_double(st, 3, b.maxX);
      sqlite3_bind_double(st, 4, b.minY);
      sqlite3_bind_double(st, 5, b.maxY);
      sqlite3_bind_double(st, 6, b.minZ);
      sqlite3_bind_double(st, 7, b.maxZ);
      Check(sqlite3_step(st) == SQLITE_DONE, "sqlite rtree insert");
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  });
}

int64_t sqliteBoxHits = 0;
void BM_SqliteRTreeSearch(benchmark::State& state) {
  Timed(state, "rtree box search", "sqlite", kBoxQueries, [] {
    sqlite3_stmt* st = Prepare(
        "SELECT id FROM r WHERE maxX >= ? AND minX <= ? AND maxY >= ? AND minY <= ? AND maxZ >= ? AND minZ <= ?");
    Exec("BEGIN");
    sqliteBoxHits = 0;
    for (const RTreeBox& q : D().queries) {
      sqlite3_bind_double(st, 1, q.minX);
      sqlite3_bind_double(st, 2, q.maxX);
      sqlite3_bind_double(st, 3, q.minY);
      sqlite3_bind_double(st, 4, q.maxY);
      sqlite3_bind_double(st, 5, q.minZ);
      sqlite3_bind_double(st, 6, q.maxZ);
      while (sqlite3_step(st) == SQLITE_ROW) ++sqliteBoxHits;
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Exec("COMMIT");
  });
  state.counters["hits"] = static_cast<double>(sqliteBoxHits);
  sqlite3_close(db);
}

// ---- LMDB ----------------------------------------------------------------------

MDB_env* env = nullptr;
MDB_dbi dbi;

// Big-endian with the sign bit flipped: byte order equals signed order.
void KeyBytes(int64_t k, unsigned char* out) {
  const uint64_t u = static_cast<uint64_t>(k) ^ (uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(u >> (56 - 8 * i));
}

void BM_LmdbInsert(benchmark::State& state) {
  const std::string dir = Folder() + "/lmdb";
  std::filesystem::create_directories(dir);
  Check(mdb_env_create(&env) == 0, "lmdb env");
  mdb_env_set_mapsize(env, size_t{4} << 30);
  Check(mdb_env_open(env, dir.c_str(), 0, 0644) == 0, "lmdb open");
  Timed(state, "btree insert+commit", "lmdb", kKeys, [] {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "lmdb txn");
    Check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "lmdb dbi");
    const auto& keys = D().keys;
    unsigned char kb[8];
    for (size_t i = 0; i < keys.size(); ++i) {
      KeyBytes(keys[i], kb);
      FileAddress v = Rec(static_cast<int64_t>(i));
      MDB_val key{8, kb};
      MDB_val val{8, &v};
      Check(mdb_put(txn, dbi, &key, &val, 0) == 0, "lmdb put");
    }
    Check(mdb_txn_commit(txn) == 0, "lmdb commit");
  });
}

void BM_LmdbLookup(benchmark::State& state) {
  Timed(state, "btree point lookup", "lmdb", kKeys, [] {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
    int64_t found = 0;
    unsigned char kb[8];
    for (int64_t k : D().lookups) {
      KeyBytes(k, kb);
      MDB_val key{8, kb};
      MDB_val val;
      found += mdb_get(txn, dbi, &key, &val) == 0;
    }
    mdb_txn_abort(txn);
    Check(found == kKeys, "lmdb lookups");
  });
}

void BM_LmdbScan(benchmark::State& state) {
  Timed(state, "btree range scan x100", "lmdb", kScans, [] {
    MDB_txn* txn = nullptr;
    Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
    MDB_cursor* cur = nullptr;
    Check(mdb_cursor_open(txn, dbi, &cur) == 0, "lmdb cursor");
    int64_t found = 0;
    unsigned char lo[8];
    unsigned char hi[8];
    for (const auto& [a, b] : D().scans) {
      KeyBytes(a, lo);
      KeyBytes(b, hi);
      MDB_val key{8, lo};
      MDB_val val;
      int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
      while (rc == 0 && std::memcmp(key.mv_data, hi, 8) <= 0) {
        ++found;
        rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT);
      }
    }
    mdb_cursor_close(cur);
    mdb_txn_abort(txn);
    Check(found == int64_t{kScans} * kScanLength, "lmdb scans");
  });
  mdb_env_close(env);
}

void PrintTable() {
  std::printf("\n%-24s %12s %12s %12s %14s %14s\n", "phase", "vorn ms", "sqlite ms", "lmdb ms",
              "sqlite/vorn", "lmdb/vorn");
  const char* phases[] = {"btree insert+commit", "btree point lookup", "btree range scan x100",
                          "rtree insert+commit", "rtree box search"};
  for (const char* phase : phases) {
    auto& row = Figures()[phase];
    auto ms = [&](const char* e) { return row.count(e) ? row[e] * 1000.0 : -1.0; };
    auto ratio = [&](const char* e) {
      return row.count(e) && row.count("vorn") && row["vorn"] > 0 ? row[e] / row["vorn"] : -1.0;
    };
    std::printf("%-24s %12.1f %12.1f %12.1f %14.2f %14.2f\n", phase, ms("vorn"), ms("sqlite"), ms("lmdb"),
                ratio("sqlite"), ratio("lmdb"));
  }
  std::printf("(ratios above 1: the paged trees are faster; -1: not measured)\n");
  std::printf("box search hits: vorn %lld, sqlite %lld\n", static_cast<long long>(vornBoxHits),
              static_cast<long long>(sqliteBoxHits));
}

void Register() {
  D();
  auto once = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  };
  once(benchmark::RegisterBenchmark("vorn/btree_insert_commit", BM_VornInsert));
  once(benchmark::RegisterBenchmark("sqlite/btree_insert_commit", BM_SqliteInsert));
  once(benchmark::RegisterBenchmark("lmdb/btree_insert_commit", BM_LmdbInsert));
  once(benchmark::RegisterBenchmark("vorn/btree_point_lookup", BM_VornLookup));
  once(benchmark::RegisterBenchmark("sqlite/btree_point_lookup", BM_SqliteLookup));
  once(benchmark::RegisterBenchmark("lmdb/btree_point_lookup", BM_LmdbLookup));
  once(benchmark::RegisterBenchmark("vorn/btree_range_scan", BM_VornScan));
  once(benchmark::RegisterBenchmark("sqlite/btree_range_scan", BM_SqliteScan));
  once(benchmark::RegisterBenchmark("lmdb/btree_range_scan", BM_LmdbScan));
  once(benchmark::RegisterBenchmark("vorn/rtree_insert_commit", BM_VornRTreeInsert));
  once(benchmark::RegisterBenchmark("sqlite/rtree_insert_commit", BM_SqliteRTreeInsert));
  once(benchmark::RegisterBenchmark("vorn/rtree_box_search", BM_VornRTreeSearch));
  once(benchmark::RegisterBenchmark("sqlite/rtree_box_search", BM_SqliteRTreeSearch));
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTable();
  if (vorn.fm) {
    vorn.rtree.reset();
    vorn.block.reset();
    vorn.tree.reset();
    vorn.fm->Close();
  }
  std::filesystem::remove_all(Folder());
  return 0;
}
