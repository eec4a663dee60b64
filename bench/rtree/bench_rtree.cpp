// 1,000,000 random box inserts, then 20,000 box searches, the same data and
// queries for every engine: our paged box index (one atom, committed) and
// in-memory box index, SQLite's R*Tree (one transaction) and libspatialindex
// (R*-tree; disk storage against the paged index, memory storage against
// the in-memory one). Every engine must find the same records for every
// query; each figure and each ratio (peer time / our time) is printed.
// VORN_BENCH_CACHES sets the page-cache sizes (MiB) that every engine gets.
// Every engine's insert figure ends with its files synced.
#include <fcntl.h>
#include <sqlite3.h>
#include <spatialindex/SpatialIndex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"
#include "bench/common/treedata.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/multiwayrtree.h"

namespace {

using bench::Check;
using qor::CBox3;

// With these sizes a query should hit about 110 boxes: boxes average 5 units a side, so each of x
// and y overlaps with a chance near (100 + 5) / 10000, and 0.0105 * 0.0105 * 1000000 is about 110,
// a little less at the world's edge.
constexpr int kBoxes = 1000000;
constexpr int kQueries = 20000;
constexpr float kWorld = 10000.0f;
constexpr float kBoxSize = 10.0f;
constexpr float kQuerySize = 100.0f;

struct Data {
  std::vector<CBox3<double>> boxes;  // coordinates exact in float, as SQLite stores them
  std::vector<CBox3<double>> queries;
};

// Built once, on the first call, and then shared read-only. main calls it before any engine runs,
// so generating the data never falls inside a timed section.
const Data& D() {
  static const Data d = [] {
    Data d;
    // The fixed seed gives the same boxes and queries on every run with the same standard library.
    // The order of the draws below is part of the data: moving one changes every later box.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> pos(0.0f, kWorld), z(0.0f, 100.0f), size(0.0f, kBoxSize);
    for (int i = 0; i < kBoxes; ++i) {
      const float x = pos(rng), y = pos(rng), zz = z(rng);
      // Each sum is made in float and only then widened to double, so both corners fit a float
      // exactly. SQLite's float columns therefore round nothing, and edge cases compare alike in
      // every engine.
      d.boxes.push_back(CBox3<double>{{x, y, zz}, {x + size(rng), y + size(rng), zz + size(rng)}});
    }
    for (int i = 0; i < kQueries; ++i) {
      const float x = pos(rng), y = pos(rng);
      // The z range 0 to 110 spans every box, since z starts below 100 and a box is at most 10
      // high. Only x and y decide what a query finds.
      d.queries.push_back(CBox3<double>{{x, y, 0.0f}, {x + kQuerySize, y + kQuerySize, 110.0f}});
    }
    return d;
  }();
  return d;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII paths only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

using bench::Mix;
using bench::Rec;
using bench::RecIndex;

// What the searches found: the hit count and an order-free checksum per query.
struct Found {
  long hits = 0;
  uint64_t hash = 1469598103934665603ull;
  uint64_t query = 0;
  // Addition makes the order of the hits irrelevant, as engines return them in different orders. A
  // record reported twice is added twice, so unlike with xor it does not cancel out.
  void Hit(int64_t id) {
    query += Mix(static_cast<uint64_t>(id));
    ++hits;
  }
  // Call once after every query, also one without hits. The multiplication after each xor makes
  // the position of a query count, so hits moved from one query to another change the hash.
  void EndQuery() {
    hash = (hash ^ query) * 1099511628211ull;
    query = 0;
  }
};

struct Result {
  std::string name;
  double insertMs = 0;
  double searchMs = 0;
  // -1 when the read count is not available.
  double readsPerSearch = 0;  // file reads the searches made, per search
  Found found;
};

// Read calls this process has made so far (-1 where the kernel does not tell).
long ReadCalls() {
  // If the file cannot be opened, the loop does not run and the result is -1.
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    // Extraction stops at white space, so the colon stays part of the key.
    if (key == "syscr:") return value;
  }
  return -1;
}

// Times the searches and counts the file reads they make.
class SearchClock {
 public:
  // reads_ is declared before start_ and so is initialised first, which keeps the reading of the
  // counter out of the measured time. Stop takes the time first for the same reason.
  SearchClock() : reads_(ReadCalls()), start_(bench::Clock::now()) {}
  void Stop(Result& r) const {
    r.searchMs = bench::Ms(start_);
    const long reads = ReadCalls();
    // The difference counts read system calls, including those the kernel serves from its own page
    // cache; access through a memory map does not show. The clock's own read of the counter is
    // included too, but one call over 20000 queries is 0.00005 and prints as 0.00.
    r.readsPerSearch = reads_ < 0 || reads < 0 ? -1.0 : static_cast<double>(reads - reads_) / kQueries;
  }

 private:
  long reads_;
  bench::Clock::time_point start_;
};

// Shared by both of our indexes. A null fm means no atom and no commit; otherwise no atom may be
// open yet, as this function opens its own around all the inserts.
template <typename Index>
void InsertAndSearch(Index& index, Result& r, CFileManager* fm) {
  const Data& d = D();
  auto start = bench::Clock::now();
  if (fm != nullptr) Check(fm->BeginAtom(), "atom");
  for (int i = 0; i < kBoxes; ++i) Check(index.Insert(0, d.boxes[i], Rec(i)), "vorn insert");
  // The commit comes before the time is taken, so its cost belongs to the insert figure.
  if (fm != nullptr) Check(fm->EndAtom(), "vorn commit");
  r.insertMs = bench::Ms(start);
  CFileAddressList list;
  const SearchClock clock;
  for (const CBox3<double>& q : d.queries) {
    // The list is reused, so the previous query's hits must go or they would be counted again.
    list.Clear();
    index.Search(0, q, &list, 0.0, true);
    // RecIndex turns the record address back into the box number given to Rec, so the hashed ids
    // match the plain numbers the other engines store.
    for (int j = 0; j < list.GetCount(); ++j) r.found.Hit(RecIndex(list[j]));
    r.found.EndQuery();
  }
  clock.Stop(r);
}

Result RunPaged(const std::string& dir, int cacheMiB) {
  Result r{"vorn paged (CMultiWayRTree)", 0, 0, 0, {}};
  const std::string path = dir + "/vorn.vrd";
  // One MiB is 256 pages of 4096 bytes, so 64 MiB gives 16384 pages.
  CFileManager fm(cacheMiB * 256, 1048576, 8192, 100);
  Check(fm.New(Wide(path).c_str(), Wide(path + ".vrp").c_str(), 256, nullptr, 0), "vorn new");
  Check(fm.BeginAtom(), "atom");
  const int slotPage = fm.NewPage();
  char* page = fm.GetCache(slotPage, 1);
  const FileAddress none{-1, 0};
  // Puts an address with page -1 at offset 64 of the new page, the same place that is handed to
  // the index below. It must be there before the index is constructed.
  std::memcpy(page + 64, &none, 8);
  fm.ReleaseChangedCache(slotPage, 1, false);
  const int blockRoot = CBlock::NewBlockRootPage(&fm);
  // Ends the set-up atom, leaving InsertAndSearch free to open its own and keeping the set-up
  // untimed.
  Check(fm.EndAtom(), "atom");
  {
    // The inner scope destroys the index and the block before fm.Close, because both work through
    // fm.
    CBlock block(&fm, blockRoot);
    qor::CMultiWayRTree index(&block, FileAddress{slotPage, 64}, nullptr, 0);
    InsertAndSearch(index, r, &fm);
  }
  fm.Close();
  return r;
}

Result RunMemory() {
  Result r{"vorn in memory (CComMultiWayMemoryRTreeIntf)", 0, 0, 0, {}};
  qor::CComMultiWayMemoryRTreeIntf index(nullptr, nullptr, 0, 1e-6, false);
  InsertAndSearch(index, r, nullptr);
  return r;
}

Result RunSqlite(const std::string& dir, int cacheMiB) {
  const Data& d = D();
  Result r{"SQLite R*Tree (WAL)", 0, 0, 0, {}};
  sqlite3* db = bench::OpenSqlite(dir + "/sqlite.db", "WAL", cacheMiB);
  bench::Exec(db, "CREATE VIRTUAL TABLE r USING rtree(id, minX, maxX, minY, maxY, minZ, maxZ)");
  // Binds six values from parameter first on, in the table's column order of min and max per axis.
  // Inserts start at 2, as parameter 1 is the id.
  auto bind = [](sqlite3_stmt* st, int first, const CBox3<double>& b) {
    const double v[6] = {b.min.x, b.max.x, b.min.y, b.max.y, b.min.z, b.max.z};
    for (int k = 0; k < 6; ++k) sqlite3_bind_double(st, first + k, v[k]);
  };
  sqlite3_stmt* st = bench::Prepare(db, "INSERT INTO r VALUES(?, ?, ?, ?, ?, ?, ?)");
  auto start = bench::Clock::now();
  // Without an explicit transaction each insert would commit on its own.
  bench::Exec(db, "BEGIN");
  for (int i = 0; i < kBoxes; ++i) {
    sqlite3_bind_int64(st, 1, i);
    bind(st, 2, d.boxes[static_cast<size_t>(i)]);
    bench::StepDone(db, st);
  }
  bench::Exec(db, "COMMIT");
  r.insertMs = bench::Ms(start);
  sqlite3_finalize(st);
  // The bounds are inclusive, so boxes that only touch the query count. Each query minimum is
  // compared with a box maximum and the reverse: for a query from 100 to 200, a box from 95 to 105
  // passes, as 105 >= 100 and 95 <= 200.
  st = bench::Prepare(db,
                      "SELECT id FROM r WHERE maxX >= ? AND minX <= ? AND maxY >= ? AND minY <= ? "
                      "AND maxZ >= ? AND minZ <= ?");
  const SearchClock clock;
  // One read transaction spans all searches, so SQLite does not start and end one per SELECT.
  bench::Exec(db, "BEGIN");
  for (const CBox3<double>& q : d.queries) {
    const double v[6] = {q.min.x, q.max.x, q.min.y, q.max.y, q.min.z, q.max.z};
    for (int k = 0; k < 6; ++k) sqlite3_bind_double(st, 1 + k, v[k]);
    while (sqlite3_step(st) == SQLITE_ROW) r.found.Hit(sqlite3_column_int64(st, 0));
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(st);
    r.found.EndQuery();
  }
  bench::Exec(db, "COMMIT");
  clock.Stop(r);
  // sqlite3_close refuses to close a connection that still has unfinalized statements.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return r;
}

// Passes the ids libspatialindex reports to a Found that it does not own and that must outlive it.
// Visits to inner nodes are ignored; both forms of visitData count, one hit per entry.
class Collect : public SpatialIndex::IVisitor {
 public:
  explicit Collect(Found* found) : found_(found) {}
  void visitNode(const SpatialIndex::INode&) override {}
  void visitData(const SpatialIndex::IData& in) override { found_->Hit(in.getIdentifier()); }
  void visitData(std::vector<const SpatialIndex::IData*>& v) override {
    for (const auto* in : v) found_->Hit(in->getIdentifier());
  }

 private:
  Found* found_;
};

// Node capacity 100 each way, R*-tree, fill factor 0.7; on disk through a
// buffer of the cache size (in 4 KiB pages' worth of nodes: a node of 70
// entries takes 4212 bytes). Its storage writes through streams and never
// syncs: the insert figure syncs its two files after the flush, as the
// other engines' commits do.
Result RunSpatialIndex(const std::string& dir, int cacheMiB, bool disk) {
  const Data& d = D();
  Result r{disk ? "libspatialindex R*-tree, disk" : "libspatialindex R*-tree, memory", 0, 0, 0, {}};
  // Declaration order matters: destruction runs backwards, so the tree goes first, then the buffer
  // it writes through, then the storage under the buffer.
  std::unique_ptr<SpatialIndex::IStorageManager> storage;
  std::unique_ptr<SpatialIndex::StorageManager::IBuffer> buffer;
  SpatialIndex::IStorageManager* sm = nullptr;
  if (disk) {
    std::string base = dir + "/sidx";
    storage.reset(SpatialIndex::StorageManager::createNewDiskStorageManager(base, 4096));
    // The final false turns write-through off, so changed nodes may stay in the buffer until they
    // are evicted or flushed.
    buffer.reset(SpatialIndex::StorageManager::createNewRandomEvictionsBuffer(
        *storage, static_cast<uint32_t>(cacheMiB * 256), false));
    sm = buffer.get();
  } else {
    storage.reset(SpatialIndex::StorageManager::createNewMemoryStorageManager());
    sm = storage.get();
  }
  SpatialIndex::id_type indexId = 0;
  std::unique_ptr<SpatialIndex::ISpatialIndex> tree(SpatialIndex::RTree::createNewRTree(
      *sm, 0.7, 100, 100, 3, SpatialIndex::RTree::RV_RSTAR, indexId));
  auto start = bench::Clock::now();
  for (int i = 0; i < kBoxes; ++i) {
    const CBox3<double>& b = d.boxes[static_cast<size_t>(i)];
    const double lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
    // No payload is stored with a box, only its number as the identifier.
    tree->insertData(0, nullptr, SpatialIndex::Region(lo, hi, 3), i);
  }
  tree->flush();
  if (disk) {
    for (const char* ext : {".idx", ".dat"}) {
      const std::string file = dir + "/sidx" + ext;
      // fsync works on the file, not on what this descriptor wrote, so a fresh read-only
      // descriptor also syncs the data written through the library's streams.
      const int fd = ::open(file.c_str(), O_RDONLY);
      Check(fd >= 0 && ::fsync(fd) == 0, "cannot sync " + file);
      ::close(fd);
    }
  }
  r.insertMs = bench::Ms(start);
  Collect visitor(&r.found);
  const SearchClock clock;
  for (const CBox3<double>& q : d.queries) {
    const double lo[3] = {q.min.x, q.min.y, q.min.z}, hi[3] = {q.max.x, q.max.y, q.max.z};
    tree->intersectsWithQuery(SpatialIndex::Region(lo, hi, 3), visitor);
    r.found.EndQuery();
  }
  clock.Stop(r);
  return r;
}

void PrintFigures(const Result& r) {
  std::printf("  %-46s insert %9.1f ms  search %9.1f ms  hits %ld  reads/search %.2f\n", r.name.c_str(),
              r.insertMs, r.searchMs, r.found.hits, r.readsPerSearch);
}

void Print(const Result& ours, const Result& peer) {
  PrintFigures(peer);
  // A ratio above 1 means ours was faster: 3000 ms against 1500 ms prints x2.00. The empty name
  // only pads the line to the column above.
  std::printf("  %-46s insert x%.2f  search x%.2f  (peer time / our time, against %s)\n", "",
              peer.insertMs / ours.insertMs, peer.searchMs / ours.searchMs, ours.name.c_str());
}

}  // namespace

int main() {
  const std::string dir = bench::Folder("vorn_bench_rtree");
  D();
  for (int cacheMiB : bench::CacheSizesMiB()) {
    // Every engine creates its files anew, so those of the previous cache size are removed first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::printf("R-tree, %d boxes, %d box searches, page caches %d MiB\n", kBoxes, kQueries, cacheMiB);
    std::printf("  vorn: 4096-byte pages, cache %d pages, inserts in one atom, committed (synced)\n"
                "  SQLite: WAL, synchronous=FULL, page_size 4096, cache_size -%d KiB, inserts in one transaction\n"
                "  libspatialindex: R*-tree, capacity 100/100, fill 0.7, 4096-byte disk pages, random-eviction "
                "buffer of %d nodes, files synced after the flush\n",
                cacheMiB * 256, cacheMiB * 1024, cacheMiB * 256);
    const Result paged = RunPaged(dir, cacheMiB);
    const Result memory = RunMemory();
    const Result sqlite = RunSqlite(dir, cacheMiB);
    const Result diskIndex = RunSpatialIndex(dir, cacheMiB, true);
    const Result memoryIndex = RunSpatialIndex(dir, cacheMiB, false);
    // The paged result is the reference; engines that all agree with it also agree with each
    // other. This runs before any figure is printed.
    for (const Result* r : {&memory, &sqlite, &diskIndex, &memoryIndex}) {
      Check(r->found.hits == paged.found.hits && r->found.hash == paged.found.hash,
            r->name + " found other records than " + paged.name);
    }
    PrintFigures(paged);
    PrintFigures(memory);
    // SQLite is set against both of our indexes, while each libspatialindex variant meets only the
    // one with the same kind of storage.
    Print(paged, sqlite);
    Print(memory, sqlite);
    Print(paged, diskIndex);
    Print(memory, memoryIndex);
    // Shows each cache size's figures as soon as they are ready, even when the output goes to a
    // pipe or file.
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
