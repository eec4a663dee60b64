// The paged B+ tree and R-tree against SQLite and LMDB on the same data:
// a million random int64 keys inserted in one transaction with a durable
// commit, a million point lookups, 20,000 range scans of 100 keys; a million
// boxes inserted the same way and 20,000 box searches.
//
// Every figure runs at each page-cache size of VORN_BENCH_CACHES (MiB,
// default "2,256"), the same on both sides. SQLite runs with WAL and with the
// DELETE journal, synchronous=FULL, prepared statements, reads in one
// transaction, both as a WITHOUT ROWID table (one tree, as ours) and as a
// rowid table with an index on the key (two trees); its R*Tree lives in the
// WITHOUT ROWID database. LMDB maps its file and has no cache setting; its
// commit syncs. Each phase's result is hashed: the B+ tree figures against
// the expected hash, the box searches against ours; a mismatch stops the run.
// Ratios are peer time / our time: above 1 means we are faster.
//
// Environment: VORN_BENCH_TMP (folder, default /tmp), VORN_BENCH_REPEAT
// (runs per configuration, default 1; ranges are min..max),
// VORN_BENCH_SKIP_SQLITE (ours only, for profiling).
#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/common/benchutil.h"
#include "bench/common/treedata.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/utilon/fileaddresslist.h"

namespace {

using bench::Check;
using bench::Clock;
using bench::Fail;
using bench::Ms;

constexpr int kKeys = 1000000;
constexpr int kScans = 20000;
// Scans include both ends, so one that starts at position p of the key order ends at p + 99.
constexpr int kScanLength = 100;
constexpr int kBoxes = 1000000;
constexpr int kBoxQueries = 20000;
constexpr float kWorld = 10000.0f;  // boxes lie in kWorld x kWorld x 100
constexpr float kBoxSize = 10.0f;
// With a million boxes on 10000 x 10000 there are 0.01 per unit of area. A box is 5 wide on
// average, so a query away from the border meets about 105 * 105 * 0.01 = 110 boxes.
constexpr float kQuerySize = 100.0f;

constexpr int kPhases = 5;
// These values index kPhaseNames and the arrays of Run and Data, so their order and kPhases must
// change together with the names.
enum { kBtInsert, kBtLookup, kBtScan, kRtInsert, kRtSearch };
constexpr std::array<const char*, kPhases> kPhaseNames = {
    "btree insert+commit", "btree point lookup", "btree range scan x100", "rtree insert+commit",
    "rtree box search"};

using bench::Mix;
using bench::Rec;
using bench::RecIndex;

// The input shared by all engines. A record is known by its index in keys or boxes, and that index
// is what the engines store and what gets hashed.
struct Data {
  std::vector<int64_t> keys;      // insertion order (random, unique)
  std::vector<int64_t> byKey;     // record indexes in key order
  std::vector<int64_t> lookups;   // record indexes in another random order
  std::vector<size_t> scanStart;  // positions in byKey
  std::vector<RTreeBox> boxes;    // coordinates exact in float, as SQLite's R*Tree stores them
  std::vector<RTreeBox> queries;
  std::array<uint64_t, kPhases> expected{};  // the box search's comes from our run
};

// Builds the data once, on the first call, and returns the same object afterwards. The fixed seed
// makes the data repeat from one process to the next. All parts draw from one generator in turn,
// so an added or moved draw changes everything generated after it.
const Data& D() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    std::unordered_set<int64_t> seen;
    // Draws until there are kKeys different keys. A repeated key would break the primary key of
    // the WITHOUT ROWID table and leave a lookup with two right answers.
    while (d.keys.size() < static_cast<size_t>(kKeys)) {
      const auto k = static_cast<int64_t>(rng());
      if (seen.insert(k).second) d.keys.push_back(k);
    }
    d.byKey.resize(kKeys);
    std::iota(d.byKey.begin(), d.byKey.end(), 0);
    // Sorts record indexes, not keys: byKey[0] is the record with the smallest key, and
    // d.keys[d.byKey[p]] is the key at position p.
    std::sort(d.byKey.begin(), d.byKey.end(), [&](int64_t a, int64_t b) { return d.keys[a] < d.keys[b]; });
    d.lookups.resize(kKeys);
    std::iota(d.lookups.begin(), d.lookups.end(), 0);
    std::shuffle(d.lookups.begin(), d.lookups.end(), rng);
    // The start is at most 999,899, so the last record of a scan is at 999,998 or before and
    // byKey[at + kScanLength - 1] stays in range.
    for (int i = 0; i < kScans; ++i) d.scanStart.push_back(rng() % (kKeys - kScanLength));
    std::uniform_real_distribution<float> pos(0.0f, kWorld);
    std::uniform_real_distribution<float> z(0.0f, 100.0f);
    std::uniform_real_distribution<float> size(0.0f, kBoxSize);
    for (int i = 0; i < kBoxes; ++i) {
      const float x = pos(rng);
      const float y = pos(rng);
      const float zz = z(rng);
      // Values in braces are evaluated from left to right, so the three size draws go to x, y and
      // z in that order.
      d.boxes.push_back(RTreeBox{x, y, zz, x + size(rng), y + size(rng), zz + size(rng)});
    }
    for (int i = 0; i < kBoxQueries; ++i) {
      const float x = pos(rng);
      const float y = pos(rng);
      // Box heights reach at most 100 + 10, so the range 0 to 110 takes in every z and the queries
      // select by x and y alone.
      d.queries.push_back(RTreeBox{x, y, 0.0f, x + kQuerySize, y + kQuerySize, 110.0f});
    }
    // Matches what the engines hash after the insert: the record indexes in key order, then their
    // count. A lost, extra or misplaced record changes it.
    bench::Hash all;
    for (int64_t i : d.byKey) all.Add(i);
    all.Add(int64_t{kKeys});
    d.expected[kBtInsert] = all.h;
    bench::Hash look;
    for (int64_t i : d.lookups) look.Add(i);
    d.expected[kBtLookup] = look.h;
    bench::Hash scan;
    for (size_t at : d.scanStart) {
      for (size_t j = at; j < at + kScanLength; ++j) scan.Add(d.byKey[j]);
    }
    d.expected[kBtScan] = scan.h;
    // Boxes have no common order across the engines, so their mixed indexes are summed, which
    // gives the same total in any order. The unsigned sum simply wraps.
    uint64_t sum = 0;
    for (int64_t i = 0; i < kBoxes; ++i) sum += Mix(static_cast<uint64_t>(i));
    bench::Hash boxes;
    boxes.Add(sum);
    boxes.Add(int64_t{kBoxes});
    d.expected[kRtInsert] = boxes.h;
    return d;
  }();
  return d;
}

// Widens byte by byte, which gives the right text for ASCII paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct Run {
  // Milliseconds per phase, meaningful where done is set. A phase the engine doesn't run keeps
  // done false, and both the check and the report skip it.
  std::array<double, kPhases> ms{};
  std::array<uint64_t, kPhases> hash{};
  std::array<bench::IoFigures, kPhases> io{};  // LMDB: not counted
  std::array<bool, kPhases> done{};
  // Stays -1 for an engine that doesn't fill it in, and the report then leaves that engine out.
  long cacheKiB = -1;  // page cache held after the B+ tree insert
};

// Per-query sums of the hit mix, then the hit count.
struct BoxHash {
  bench::Hash h;
  int64_t hits = 0;
  uint64_t query = 0;
  // Adds up the hits of the current query, so the order in which an engine finds them doesn't
  // matter.
  void Hit(int64_t id) {
    query += Mix(static_cast<uint64_t>(id));
    ++hits;
  }
  // Feeds the query's sum into the hash even when it had no hits. Hits that move from one query to
  // another therefore change the result.
  void EndQuery() {
    h.Add(query);
    query = 0;
  }
  // To be called once, after the last EndQuery, since it adds the hit count to the hash itself.
  uint64_t Done() {
    h.Add(hits);
    return h.h;
  }
};

// ---- ours ------------------------------------------------------------------

// A function of its own, so that a profile can be split by phase.
[[gnu::noinline]] uint64_t VornBoxSearch(CRTree& rtree, CFileAddressList& list) {
  BoxHash h;
  for (const RTreeBox& q : D().queries) {
    list.Clear();
    rtree.Search(q, &list, 0.0);
    for (int j = 0; j < list.GetCount(); ++j) h.Hit(RecIndex(list[j]));
    h.EndQuery();
  }
  return h.Done();
}

// Creates a new database file, sets up the roots of both trees untimed, then runs the five phases
// in the order of the enum. Each insert phase is one atom whose EndAtom is inside the time, so the
// commit is paid for. The reads that verify the inserts come after the watch has stopped.
Run RunVorn(const std::string& dir, int cacheMiB) {
  const Data& d = D();
  Run run;
  const std::string path = dir + "/vorn.vrd";
  // A page is 4 KiB, so 256 pages make one MiB: a 2 MiB cache is 512 pages. The next line makes
  // sure that the manager took this size, as the comparison depends on equal caches.
  CFileManager fm(cacheMiB * 256, 1048576, 8192, 100);
  Check(fm.GetCacheManager()->GetCapacity() == cacheMiB * 256, "our page cache is not the size asked");
  Check(fm.New(Wide(path).c_str(), Wide(path + ".vrp").c_str(), 256, nullptr, 0), "vorn new");
  Check(fm.BeginAtom(), "atom");
  const int slotPage = fm.NewPage();
  char* page = fm.GetCache(slotPage, 1);
  // The address that marks a tree without a root yet. It is written into two 8-byte slots of one
  // page, at 64 for the B+ tree and at 128 for the R-tree, and the constructors below are given
  // the same two offsets.
  const FileAddress none{-1, 0};
  std::memcpy(page + 64, &none, 8);
  std::memcpy(page + 128, &none, 8);
  fm.ReleaseChangedCache(slotPage, 1, false);
  const int blockRoot = CBlock::NewBlockRootPage(&fm);
  Check(fm.EndAtom(), "atom");
  CBPTreeProp_Int64 prop;
  CFileAddressList list;
  {
    // The trees and the block refer to fm, so they live in a scope of their own that ends before
    // fm.Close().
    CBPTree tree(&fm, FileAddress{slotPage, 64}, &prop);
    tree.SetDuplicateType(1);
    CBlock block(&fm, blockRoot);
    CRTree rtree(&block, FileAddress{slotPage, 128});
    bench::Stopwatch watch(bench::g_ourIo);
    auto begin = [&] { watch.Start(); };
    auto end = [&](int phase) {
      run.ms[phase] = watch.Stop(&run.io[phase]);
      run.done[phase] = true;
    };

    begin();
    Check(fm.BeginAtom(), "atom");
    for (size_t i = 0; i < d.keys.size(); ++i) {
      // Rec turns the record index into the address stored with the key, and RecIndex turns it
      // back when results are hashed.
      Check(tree.Insert(&d.keys[i], Rec(static_cast<int64_t>(i))), "vorn insert");
    }
    Check(fm.EndAtom(), "vorn commit");
    end(kBtInsert);
    // Read before the full scan below, which brings other pages into the cache.
    run.cacheKiB = fm.GetCacheManager()->GetCachedPageCount() * 4L;
    {
      // The whole int64 range with both ends included returns the complete tree in key order. The
      // other engines do a full read at this point too, so all go into the lookups after the same
      // kind of work.
      const int64_t lo = std::numeric_limits<int64_t>::min();
      const int64_t hi = std::numeric_limits<int64_t>::max();
      list.Clear();
      Check(tree.Search(&lo, true, &hi, true, &list), "vorn full scan");
      bench::Hash h;
      for (int j = 0; j < list.GetCount(); ++j) h.Add(RecIndex(list[j]));
      h.Add(int64_t{list.GetCount()});
      run.hash[kBtInsert] = h.h;
    }

    begin();
    {
      bench::Hash h;
      for (int64_t i : d.lookups) h.Add(RecIndex(tree.Search(&d.keys[i])));
      run.hash[kBtLookup] = h.h;
    }
    end(kBtLookup);

    begin();
    {
      bench::Hash h;
      for (size_t at : d.scanStart) {
        list.Clear();
        // Both ends are included, so a correct scan returns exactly kScanLength records. The count
        // isn't tested here: a missing or extra record shows up in the hash.
        tree.Search(&d.keys[d.byKey[at]], true, &d.keys[d.byKey[at + kScanLength - 1]], true, &list);
        for (int j = 0; j < list.GetCount(); ++j) h.Add(RecIndex(list[j]));
      }
      run.hash[kBtScan] = h.h;
    }
    end(kBtScan);

    begin();
    Check(fm.BeginAtom(), "atom");
    for (size_t i = 0; i < d.boxes.size(); ++i) {
      Check(rtree.Insert(d.boxes[i], Rec(static_cast<int64_t>(i))), "vorn rtree insert");
    }
    Check(fm.EndAtom(), "vorn rtree commit");
    end(kRtInsert);
    {
      list.Clear();
      // Larger than the space the boxes can fill: they reach at most 10010 in x and y and 110 in
      // z, and the box goes to 10011 and 200.
      rtree.Search(RTreeBox{-1, -1, -1, kWorld + kBoxSize + 1, kWorld + kBoxSize + 1, 200}, &list, 0.0);
      bench::Hash x;
      uint64_t sum = 0;
      for (int j = 0; j < list.GetCount(); ++j) sum += Mix(static_cast<uint64_t>(RecIndex(list[j])));
      x.Add(sum);
      x.Add(int64_t{list.GetCount()});
      run.hash[kRtInsert] = x.h;
    }

    begin();
    run.hash[kRtSearch] = VornBoxSearch(rtree, list);
    end(kRtSearch);
  }
  fm.Close();
  return run;
}

// ---- SQLite ------------------------------------------------------------------

struct Schema {
  // The SQL texts of one table layout, so that RunSqlite can run the same steps on either. create
  // may hold several statements; the others are prepared one at a time.
  const char* name;
  const char* create;
  // The parameter order is fixed for both layouts, which is why the WITHOUT ROWID text lists its
  // columns as (v, k).
  const char* insert;  // (record index, key)
  const char* lookup;
  const char* scan;
  const char* all;
  // Set for one layout only, so that the R*Tree, which doesn't depend on the key table, isn't
  // measured twice for each journal mode.
  bool rtree;
};

const Schema kWithoutRowid = {
    "WITHOUT ROWID", "CREATE TABLE w(k INTEGER PRIMARY KEY, v INTEGER NOT NULL) WITHOUT ROWID",
    "INSERT INTO w(v, k) VALUES(?, ?)", "SELECT v FROM w WHERE k = ?",
    "SELECT v FROM w WHERE k BETWEEN ? AND ? ORDER BY k", "SELECT v FROM w ORDER BY k", true};
// The lookups ask for the rowid, which the index holds itself.
const Schema kRowidIndex = {
    "rowid+index", "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER NOT NULL); CREATE INDEX tk ON t(k)",
    "INSERT INTO t(id, k) VALUES(?, ?)", "SELECT id FROM t WHERE k = ?",
    "SELECT id FROM t WHERE k BETWEEN ? AND ? ORDER BY k", "SELECT id FROM t ORDER BY k", false};

// Binds minX, maxX, minY, maxY, minZ, maxZ from parameter `first` on.
void BindBox(sqlite3_stmt* st, int first, const RTreeBox& b) {
  // Minimum and maximum alternate by axis, which is the column order of the virtual table and
  // differs from the field order of RTreeBox.
  const double v[6] = {b.minX, b.maxX, b.minY, b.maxY, b.minZ, b.maxZ};
  for (int k = 0; k < 6; ++k) sqlite3_bind_double(st, first + k, v[k]);
}

// Goes through the same phases as RunVorn on a new database file. Statements are prepared before
// the watch starts and finalized after it stops, so the times hold the transactions alone. The
// R*Tree phases depend on schema.rtree and otherwise stay not done.
Run RunSqlite(const std::string& dir, const char* journal, const Schema& schema, int cacheMiB) {
  const Data& d = D();
  Run run;
  sqlite3* db = bench::OpenSqlite(dir + "/sqlite.db", journal, cacheMiB);
  bench::Exec(db, schema.create);
  bench::Stopwatch watch(bench::g_sqliteIo);
  auto begin = [&] { watch.Start(); };
  auto end = [&](int phase) {
    run.ms[phase] = watch.Stop(&run.io[phase]);
    run.done[phase] = true;
  };

  sqlite3_stmt* st = bench::Prepare(db, schema.insert);
  begin();
  bench::Exec(db, "BEGIN");
  for (size_t i = 0; i < d.keys.size(); ++i) {
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(i));
    sqlite3_bind_int64(st, 2, d.keys[i]);
    bench::StepDone(db, st);
  }
  bench::Exec(db, "COMMIT");
  end(kBtInsert);
  sqlite3_finalize(st);
  run.cacheKiB = bench::SqliteCacheKiB(db);
  {
    // Untimed check of the insert. ORDER BY k returns the rows in the order the expected hash was
    // built in.
    st = bench::Prepare(db, schema.all);
    bench::Hash h;
    int64_t rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      h.Add(int64_t{sqlite3_column_int64(st, 0)});
      ++rows;
    }
    sqlite3_finalize(st);
    h.Add(rows);
    run.hash[kBtInsert] = h.h;
  }

  st = bench::Prepare(db, schema.lookup);
  begin();
  // Without an open transaction each SELECT would be one of its own and take and release the file
  // lock a million times.
  bench::Exec(db, "BEGIN");
  {
    bench::Hash h;
    for (int64_t i : d.lookups) {
      sqlite3_bind_int64(st, 1, d.keys[i]);
      while (sqlite3_step(st) == SQLITE_ROW) h.Add(int64_t{sqlite3_column_int64(st, 0)});
      // A statement must be reset before its parameters can be bound again.
      sqlite3_reset(st);
    }
    run.hash[kBtLookup] = h.h;
  }
  bench::Exec(db, "COMMIT");
  end(kBtLookup);
  sqlite3_finalize(st);

  st = bench::Prepare(db, schema.scan);
  begin();
  bench::Exec(db, "BEGIN");
  {
    bench::Hash h;
    for (size_t at : d.scanStart) {
      sqlite3_bind_int64(st, 1, d.keys[d.byKey[at]]);
      sqlite3_bind_int64(st, 2, d.keys[d.byKey[at + kScanLength - 1]]);
      while (sqlite3_step(st) == SQLITE_ROW) h.Add(int64_t{sqlite3_column_int64(st, 0)});
      sqlite3_reset(st);
    }
    run.hash[kBtScan] = h.h;
  }
  bench::Exec(db, "COMMIT");
  end(kBtScan);
  sqlite3_finalize(st);

  if (schema.rtree) {
    bench::Exec(db, "CREATE VIRTUAL TABLE r USING rtree(id, minX, maxX, minY, maxY, minZ, maxZ)");
    st = bench::Prepare(db, "INSERT INTO r VALUES(?, ?, ?, ?, ?, ?, ?)");
    begin();
    bench::Exec(db, "BEGIN");
    for (size_t i = 0; i < d.boxes.size(); ++i) {
      const RTreeBox& b = d.boxes[i];
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(i));
      // Parameter 1 is the id, so the box starts at 2.
      BindBox(st, 2, b);
      bench::StepDone(db, st);
    }
    bench::Exec(db, "COMMIT");
    end(kRtInsert);
    sqlite3_finalize(st);
    {
      st = bench::Prepare(db, "SELECT id FROM r");
      // The query has no ORDER BY, so the rows may come in any order and are summed as in D().
      uint64_t sum = 0;
      int64_t rows = 0;
      while (sqlite3_step(st) == SQLITE_ROW) {
        sum += Mix(static_cast<uint64_t>(sqlite3_column_int64(st, 0)));
        ++rows;
      }
      sqlite3_finalize(st);
      bench::Hash h;
      h.Add(sum);
      h.Add(rows);
      run.hash[kRtInsert] = h.h;
    }

    st = bench::Prepare(
        db, "SELECT id FROM r WHERE maxX >= ? AND minX <= ? AND maxY >= ? AND minY <= ? AND maxZ >= ? AND minZ <= ?");
    begin();
    bench::Exec(db, "BEGIN");
    {
      BoxHash h;
      for (const RTreeBox& q : d.queries) {
        // The conditions pair each minimum of the query with a box maximum and the reverse, so the
        // order of BindBox fits here too. On x, a query from 100 to 200 finds a box from 195 to
        // 203, since 203 >= 100 and 195 <= 200. Boxes that just touch count as hits.
        BindBox(st, 1, q);
        while (sqlite3_step(st) == SQLITE_ROW) h.Hit(sqlite3_column_int64(st, 0));
        sqlite3_reset(st);
        h.EndQuery();
      }
      run.hash[kRtSearch] = h.Done();
    }
    bench::Exec(db, "COMMIT");
    end(kRtSearch);
    sqlite3_finalize(st);
  }
  // SQLite refuses to close while a statement is still open, so this also catches a missing
  // finalize.
  Check(sqlite3_close(db) == SQLITE_OK, "sqlite close");
  return run;
}

// ---- LMDB ----------------------------------------------------------------------

// Big-endian with the sign bit flipped: byte order equals signed order.
void KeyBytes(int64_t k, unsigned char* out) {
  // LMDB compares keys as plain bytes. With the sign bit flipped, -1 becomes 7F FF .. FF, 0
  // becomes 80 00 .. 00 and 1 becomes 80 00 .. 01, which sort in that order. The top byte goes
  // first.
  const uint64_t u = static_cast<uint64_t>(k) ^ (uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(u >> (56 - 8 * i));
}

// Copies the value out, because mv_data points into the mapped file: it need not be aligned for an
// int64 and is valid only within the transaction.
int64_t LmdbValue(const MDB_val& v) {
  int64_t i;
  Check(v.mv_size == 8, "lmdb value size");
  std::memcpy(&i, v.mv_data, 8);
  return i;
}

// Runs the three B+ tree phases; the box phases stay not done. The times start before the
// transaction is opened, and for the insert they include the commit, which syncs.
Run RunLmdb(const std::string& dir) {
  const Data& d = D();
  Run run;
  const std::string folder = dir + "/lmdb";
  std::filesystem::create_directories(folder);
  MDB_env* env = nullptr;
  MDB_dbi dbi;
  Check(mdb_env_create(&env) == 0, "lmdb env");
  // The map size is the upper limit of the database, 4 GiB here. A put that needs more fails and
  // stops the run.
  mdb_env_set_mapsize(env, size_t{4} << 30);
  Check(mdb_env_open(env, folder.c_str(), 0, 0644) == 0, "lmdb open");
  Clock::time_point start;
  auto end = [&](int phase) {
    run.ms[phase] = Ms(start);
    run.done[phase] = true;
  };
  // kb holds the key in use or the start of a scan, hb the end of a scan. mdb_put copies key and
  // value, so the buffers can be filled again at once.
  unsigned char kb[8];
  unsigned char hb[8];

  start = Clock::now();
  MDB_txn* txn = nullptr;
  Check(mdb_txn_begin(env, nullptr, 0, &txn) == 0, "lmdb txn");
  // A null name opens the main database. Once this transaction commits, the handle stays valid for
  // the read transactions that follow.
  Check(mdb_dbi_open(txn, nullptr, 0, &dbi) == 0, "lmdb dbi");
  for (size_t i = 0; i < d.keys.size(); ++i) {
    KeyBytes(d.keys[i], kb);
    int64_t v = static_cast<int64_t>(i);
    MDB_val key{8, kb};
    MDB_val val{8, &v};
    Check(mdb_put(txn, dbi, &key, &val, 0) == 0, "lmdb put");
  }
  Check(mdb_txn_commit(txn) == 0, "lmdb commit");
  end(kBtInsert);

  Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
  MDB_cursor* cur = nullptr;
  Check(mdb_cursor_open(txn, dbi, &cur) == 0, "lmdb cursor");
  {
    bench::Hash h;
    int64_t rows = 0;
    MDB_val key;
    MDB_val val;
    // Walks in byte order, which KeyBytes makes the key order. Any code other than 0 ends the
    // loop, the end of the data as well as an error; an early end changes the count and so the
    // hash.
    for (int rc = mdb_cursor_get(cur, &key, &val, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
      h.Add(LmdbValue(val));
      ++rows;
    }
    h.Add(rows);
    run.hash[kBtInsert] = h.h;
  }
  // In a read-only transaction the cursor isn't freed with the transaction and has to be closed by
  // hand. The abort just ends the reading, as there is nothing to commit.
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);

  start = Clock::now();
  Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
  {
    bench::Hash h;
    for (int64_t i : d.lookups) {
      KeyBytes(d.keys[i], kb);
      MDB_val key{8, kb};
      MDB_val val;
      if (mdb_get(txn, dbi, &key, &val) == 0) h.Add(LmdbValue(val));
    }
    run.hash[kBtLookup] = h.h;
  }
  mdb_txn_abort(txn);
  end(kBtLookup);

  start = Clock::now();
  Check(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0, "lmdb txn");
  Check(mdb_cursor_open(txn, dbi, &cur) == 0, "lmdb cursor");
  {
    bench::Hash h;
    for (size_t at : d.scanStart) {
      KeyBytes(d.keys[d.byKey[at]], kb);
      KeyBytes(d.keys[d.byKey[at + kScanLength - 1]], hb);
      MDB_val key{8, kb};
      MDB_val val;
      // MDB_SET_RANGE goes to the first key not below kb and stores the key it found in key. The
      // walk then runs up to and including hb, compared as bytes just as LMDB does.
      for (int rc = mdb_cursor_get(cur, &key, &val, MDB_SET_RANGE);
           rc == 0 && std::memcmp(key.mv_data, hb, 8) <= 0; rc = mdb_cursor_get(cur, &key, &val, MDB_NEXT)) {
        h.Add(LmdbValue(val));
      }
    }
    run.hash[kBtScan] = h.h;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  end(kBtScan);
  mdb_env_close(env);
  return run;
}

// ---- the report ----------------------------------------------------------------

struct Engine {
  // One configuration and its runs. main picks the runner from the fields: lmdb set means LMDB, a
  // schema means SQLite, neither means ours.
  std::string name;
  const char* journal;    // SQLite only
  const Schema* schema;   // SQLite only
  bool lmdb;
  std::vector<Run> runs;
};

// Collects the times of one phase over all runs. For a phase the engine doesn't have the result is
// empty, and Print leaves out the row.
bench::Samples Figure(const Engine& e, int phase) {
  bench::Samples s;
  for (const Run& r : e.runs) {
    if (r.done[phase]) s.Add(r.ms[phase]);
  }
  return s;
}

// Compares each finished phase with its expected hash and stops at the first difference. The box
// searches have no precomputed answer, so there our run of the same round is the reference, and
// our own run is compared with itself.
void CheckRun(const Engine& e, const Run& run, const Run& ours) {
  for (int p = 0; p < kPhases; ++p) {
    if (!run.done[p]) continue;
    const uint64_t want = p == kRtSearch ? ours.hash[p] : D().expected[p];
    if (run.hash[p] != want) {
      Fail(e.name + ": the result of '" + kPhaseNames[p] + "' differs (checksum " + std::to_string(run.hash[p]) +
           ", expected " + std::to_string(want) + (p == kRtSearch ? ", vorn's)" : ")"));
    }
  }
}

void Print(const std::vector<Engine>& engines, int cacheMiB, int repeat) {
  std::printf("\n== trees: %d random int64 keys, %d range scans of %d; %d boxes, %d box searches; "
              "page cache %d MiB on each side\n",
              kKeys, kScans, kScanLength, kBoxes, kBoxQueries, cacheMiB);
  std::printf("   vorn:   CFileManager(%d pages x 4 KiB), one atom per insert phase, journal copied into the file past 1 MiB\n",
              cacheMiB * 256);
  std::printf("   sqlite: %s, cache_size=-%d (KiB), page_size=4096, synchronous=FULL, prepared statements,\n"
              "           reads in one transaction; R*Tree in the WITHOUT ROWID database\n",
              sqlite3_libversion(), cacheMiB * 1024);
  std::printf("   lmdb:   %s, memory-mapped (no cache setting: the OS page cache), durable commit\n",
              MDB_VERSION_STRING);
  std::printf("   %d run(s) per engine; figures are min..max over the runs; ratio = peer ms / vorn ms (>1: vorn faster)\n",
              repeat);
  std::printf("%-32s %17s %13s %7s %12s\n", "phase / engine", "ms", "peer/vorn", "syncs", "MiB written");
  for (int p = 0; p < kPhases; ++p) {
    std::printf("%s\n", kPhaseNames[p]);
    for (const Engine& e : engines) {
      const bench::Samples ms = Figure(e, p);
      if (ms.Empty()) continue;
      // A negative count is printed as "-". Adding 512 before the division rounds to the nearest
      // MiB: 1535 KiB gives 1, 1536 KiB gives 2.
      const bench::IoFigures io = e.runs[0].io[p];  // of the first run
      std::printf("  %-30s %17s %13s %7s %12s\n", e.name.c_str(), ms.Range(1).c_str(),
                  &e == &engines[0] ? "" : bench::Ratios(ms, Figure(engines[0], p)).Range(2).c_str(),
                  io.syncs < 0 ? "-" : std::to_string(io.syncs).c_str(),
                  io.writtenKiB < 0 ? "-" : std::to_string((io.writtenKiB + 512) / 1024).c_str());
    }
  }
  std::printf("page cache held after the B+ tree insert:");
  for (const Engine& e : engines) {
    if (e.runs[0].cacheKiB >= 0) std::printf(" %s %ld KiB;", e.name.c_str(), e.runs[0].cacheKiB);
  }
  std::printf("\nchecksums agree: the B+ tree phases with the expected content, the box searches with ours\n");
}

}  // namespace

int main() {
  bench::CountOurSyncs();
  const std::string dir = bench::Folder("vorn_bench_trees");
  // At least one run, since Print reads runs[0] of each engine.
  const int repeat = static_cast<int>(std::max(1L, bench::EnvLong("VORN_BENCH_REPEAT", 1)));
  // Builds the data now, so that the work doesn't fall into the first engine's run.
  D();
  for (int cacheMiB : bench::CacheSizesMiB()) {
    std::vector<Engine> engines;
    // Ours must stay first: CheckRun takes its reference from engines[0], which has to have run
    // already in the same round, and Print uses it as the base of the ratios.
    engines.push_back({"vorn", nullptr, nullptr, false, {}});
    if (!bench::EnvOn("VORN_BENCH_SKIP_SQLITE")) {
      for (const Schema* schema : {&kWithoutRowid, &kRowidIndex}) {
        for (const char* journal : {"WAL", "DELETE"}) {
          engines.push_back({std::string("sqlite ") + schema->name + ", " + journal, journal, schema, false, {}});
        }
      }
      engines.push_back({"lmdb", nullptr, nullptr, true, {}});
    }
    // Engines take turns run by run, so a change in the machine's load hits all.
    for (int r = 0; r < repeat; ++r) {
      for (Engine& e : engines) {
        // Each run starts in an empty folder, so no engine finds files of an earlier run or of
        // another engine.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        e.runs.push_back(e.lmdb ? RunLmdb(dir)
                         : e.schema != nullptr ? RunSqlite(dir, e.journal, *e.schema, cacheMiB)
                                               : RunVorn(dir, cacheMiB));
        CheckRun(e, e.runs.back(), engines[0].runs.back());
      }
    }
    Print(engines, cacheMiB, repeat);
    // Shows the table of this cache size before the next one starts, even when the output goes to
    // a pipe or a file.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
