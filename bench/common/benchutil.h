// What the engine-against-engine benchmarks share: settings from the
// environment, timing and figure ranges, a hash of what each step saw (the
// engines must agree on it), sync counters for our files (a file system
// wrapper) and for SQLite's (a VFS shim), and SQLite calls that stop the run
// on any error.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "tests/testutil/forwarding_fs.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "bench failed: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

inline void Check(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// Timed loops check every step; a literal must not build a string each time.
inline void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

inline bool EnvOn(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

inline long EnvLong(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtol(v, nullptr, 10) : fallback;
}

// Page-cache sizes every figure runs at, in MiB: VORN_BENCH_CACHES="2,256".
inline std::vector<int> CacheSizesMiB() {
  std::vector<int> sizes;
  const char* v = std::getenv("VORN_BENCH_CACHES");
  std::string list = v != nullptr && *v != 0 ? v : "2,256";
  for (size_t at = 0; at < list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const int mib = std::atoi(list.substr(at, comma - at).c_str());
    Check(mib > 0, "VORN_BENCH_CACHES holds a size that is not a positive MiB count");
    sizes.push_back(mib);
    at = comma + 1;
  }
  return sizes;
}

// Bytes of every file below a folder, in KiB.
inline long FolderKiB(const std::string& dir) {
  uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<long>(bytes / 1024);
}

// The machine's load averages over 1, 5 and 15 minutes: the machine may be
// shared.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline std::string Folder(const char* name) {
  const char* base = std::getenv("VORN_BENCH_TMP");
  return std::string(base != nullptr ? base : "/tmp") + "/" + name;
}

// Order-dependent FNV-1a over 64-bit words.
struct Hash {
  uint64_t h = 14695981039346656037ull;
  void Add(uint64_t v) { h = (h ^ v) * 1099511628211ull; }
  void Add(int64_t v) { Add(static_cast<uint64_t>(v)); }
  void Add(double v) { Add(std::bit_cast<uint64_t>(v)); }
};

// One figure over the repeated runs of a configuration.
struct Samples {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  bool Empty() const { return v.empty(); }
  double Min() const { return *std::min_element(v.begin(), v.end()); }
  double Max() const { return *std::max_element(v.begin(), v.end()); }
  // "12.3" for one run, "12.3..14.0" for several; "-" when not measured.
  std::string Range(int decimals) const {
    if (v.empty()) return "-";
    char a[64];
    char b[64];
    std::snprintf(a, sizeof a, "%.*f", decimals, Min());
    std::snprintf(b, sizeof b, "%.*f", decimals, Max());
    return v.size() == 1 || std::strcmp(a, b) == 0 ? std::string(a) : std::string(a) + ".." + b;
  }
};

// Ratios peer / ours, run by run.
inline Samples Ratios(const Samples& peer, const Samples& ours) {
  Samples r;
  for (size_t i = 0; i < std::min(peer.v.size(), ours.v.size()); ++i) {
    if (ours.v[i] > 0) r.Add(peer.v[i] / ours.v[i]);
  }
  return r;
}

// ---- our files: the library's file system, wrapped to count syncs and writes

// Syncs and bytes written, over all files of one engine.
struct IoCount {
  std::atomic<long> syncs{0};
  std::atomic<long long> written{0};
};
inline IoCount g_ourIo;
inline IoCount g_sqliteIo;

// What one step made an engine do to its files; -1: not counted.
struct IoFigures {
  long syncs = -1;
  long writtenKiB = -1;
};

// Times one step at a time and counts the file work an engine did over it.
class Stopwatch {
 public:
  explicit Stopwatch(const IoCount& counter) : counter_(counter) {}
  void Start() {
    syncs_ = counter_.syncs;
    written_ = counter_.written;
    start_ = Clock::now();
  }
  // Milliseconds since Start; *io: the file work since Start.
  double Stop(IoFigures* io) const {
    const double ms = Ms(start_);
    io->syncs = counter_.syncs - syncs_;
    io->writtenKiB = static_cast<long>((counter_.written - written_) / 1024);
    return ms;
  }

 private:
  const IoCount& counter_;
  long syncs_ = 0;
  long long written_ = 0;
  Clock::time_point start_;
};

class CountingFile : public vorntest::ForwardingFile {
 public:
  using ForwardingFile::ForwardingFile;
  os::Status Write(uint64_t offset, const void* buf, size_t n) override {
    g_ourIo.written += static_cast<long long>(n);
    return ForwardingFile::Write(offset, buf, n);
  }
  os::Status Sync() override {
    ++g_ourIo.syncs;
    return ForwardingFile::Sync();
  }
};

class CountingFileSystem : public vorntest::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    std::unique_ptr<os::File> f;
    const os::Status s = base()->Open(path, mode, options, &f);
    if (s == os::Status::Ok) *out = std::make_unique<CountingFile>(std::move(f));
    return s;
  }
};

// Puts the counting file system in place for the whole run (before any file opens).
inline void CountOurSyncs() {
  static CountingFileSystem fs(os::CurrentFileSystem());
  os::SetCurrentFileSystem(&fs);
}

// ---- SQLite: a VFS shim over the default one that counts syncs and writes --

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the default VFS's file, right behind this struct
};

inline sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

inline sqlite3_io_methods& ShimMethods() {
  static sqlite3_io_methods m = [] {
    sqlite3_io_methods io{};
    io.iVersion = 3;
    io.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
    io.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return Real(f)->pMethods->xRead(Real(f), b, n, o);
    };
    io.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      g_sqliteIo.written += n;
      return Real(f)->pMethods->xWrite(Real(f), b, n, o);
    };
    io.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return Real(f)->pMethods->xTruncate(Real(f), n); };
    io.xSync = [](sqlite3_file* f, int flags) {
      ++g_sqliteIo.syncs;
      return Real(f)->pMethods->xSync(Real(f), flags);
    };
    io.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return Real(f)->pMethods->xFileSize(Real(f), n); };
    io.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
    io.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
    io.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
    };
    io.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return Real(f)->pMethods->xFileControl(Real(f), op, a);
    };
    io.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
    io.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
    };
    io.xShmMap = [](sqlite3_file* f, int pg, int sz, int ext, void volatile** p) {
      return Real(f)->pMethods->xShmMap(Real(f), pg, sz, ext, p);
    };
    io.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return Real(f)->pMethods->xShmLock(Real(f), o, n, fl);
    };
    io.xShmBarrier = [](sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); };
    io.xShmUnmap = [](sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); };
    io.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return Real(f)->pMethods->xFetch(Real(f), o, n, p);
    };
    io.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return Real(f)->pMethods->xUnfetch(Real(f), o, p);
    };
    return io;
  }();
  return m;
}

// Registers the shim as "bench_count" (once) and returns its name.
inline const char* CountingVfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    Check(real != nullptr && real->iVersion >= 1, "no default SQLite VFS");
    sqlite3_vfs v = *real;
    v.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
    v.zName = "bench_count";
    v.pNext = nullptr;
    v.pAppData = real;
    v.xOpen = [](sqlite3_vfs* self, const char* name, sqlite3_file* f, int flags, int* outFlags) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      auto* shim = reinterpret_cast<ShimFile*>(f);
      shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
      const int rc = r->xOpen(r, name, shim->real, flags, outFlags);
      // A failed open leaves no methods: SQLite then never calls xClose.
      shim->base.pMethods = shim->real->pMethods != nullptr ? &ShimMethods() : nullptr;
      return rc;
    };
    v.xDelete = [](sqlite3_vfs* self, const char* name, int syncDir) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      if (syncDir != 0) ++g_sqliteIo.syncs;
      return r->xDelete(r, name, syncDir);
    };
    v.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* out) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xAccess(r, name, flags, out);
    };
    v.xFullPathname = [](sqlite3_vfs* self, const char* name, int n, char* out) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xFullPathname(r, name, n, out);
    };
    v.xDlOpen = nullptr;
    v.xDlError = nullptr;
    v.xDlSym = nullptr;
    v.xDlClose = nullptr;
    v.xRandomness = [](sqlite3_vfs* self, int n, char* out) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xRandomness(r, n, out);
    };
    v.xSleep = [](sqlite3_vfs* self, int us) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xSleep(r, us);
    };
    v.xCurrentTime = [](sqlite3_vfs* self, double* t) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xCurrentTime(r, t);
    };
    v.xGetLastError = [](sqlite3_vfs* self, int n, char* out) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xGetLastError != nullptr ? r->xGetLastError(r, n, out) : 0;
    };
    v.iVersion = std::min(real->iVersion, 2);
    v.xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* t) {
      auto* r = static_cast<sqlite3_vfs*>(self->pAppData);
      return r->xCurrentTimeInt64(r, t);
    };
    return v;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  Check(registered, "cannot register the counting SQLite VFS");
  return vfs.zName;
}

inline void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string what = "sqlite: " + sql + ": " + (error != nullptr ? error : "?");
    sqlite3_free(error);
    Fail(what);
  }
}

inline sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    Fail(std::string("sqlite prepare: ") + sql + ": " + sqlite3_errmsg(db));
  }
  return st;
}

// A step that must finish the statement; the statement is reset for reuse.
inline void StepDone(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) Fail(std::string("sqlite step: ") + sqlite3_errmsg(db));
  sqlite3_reset(st);
}

// A fresh database in one journal mode ("WAL" or "DELETE") with a page cache
// of cacheMiB, synchronous=FULL, through the sync-counting VFS.
inline sqlite3* OpenSqlite(const std::string& path, const char* journal, int cacheMiB) {
  std::remove(path.c_str());
  std::remove((path + "-wal").c_str());
  std::remove((path + "-shm").c_str());
  std::remove((path + "-journal").c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, CountingVfs()) !=
      SQLITE_OK) {
    Fail("cannot open " + path);
  }
  Exec(db, "PRAGMA page_size=4096");
  sqlite3_stmt* st = Prepare(db, (std::string("PRAGMA journal_mode=") + journal).c_str());
  Check(sqlite3_step(st) == SQLITE_ROW, "journal_mode");
  std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  std::transform(mode.begin(), mode.end(), mode.begin(), ::toupper);
  Check(mode == journal, "SQLite refused journal_mode=" + std::string(journal));
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA cache_size=-" + std::to_string(cacheMiB * 1024));
  return db;
}

// Bytes SQLite's page cache holds now.
inline long SqliteCacheKiB(sqlite3* db) {
  int cur = 0;
  int high = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &cur, &high, 0);
  return cur / 1024;
}

}  // namespace bench
