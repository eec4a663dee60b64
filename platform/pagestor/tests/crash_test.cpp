// Power cuts, I/O errors and a full disk at every write and sync of a random
// workload of atoms: the reopened file pair always shows the state of the
// last completed atom (or, for the atom cut while it committed, possibly that
// atom's state), and the file passes the layout checks.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "platform/os/fault_file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/tests/layout_check.h"

namespace {

constexpr const char16_t* kDb = u"crash.vrd";
constexpr const char16_t* kLog = u"crash.log";
constexpr int kCachePages = 16;       // small: atoms spill into the journal
constexpr int kJournalLimit = 65536;  // small: checkpoints happen often

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// What the file should hold: block items and raw pages (bytes 4..4095).
struct Model {
  std::map<FileAddress, std::string> items;
  std::map<int, std::string> pages;
  bool operator==(const Model&) const = default;
};

struct Store {
  std::unique_ptr<CFileManager> fm;
  std::unique_ptr<CBlock> block;
  int root = -1;

  bool Open() {
    fm = std::make_unique<CFileManager>(kCachePages, kJournalLimit, 8192, 100);
    if (!fm->Open(kDb, kLog)) return false;
    char* p0 = fm->GetCache(0);
    if (p0 == nullptr) return false;
    std::memcpy(&root, p0 + 4, 4);
    fm->ReleaseCache(0);
    block = std::make_unique<CBlock>(fm.get(), root);
    return block->IsValid();
  }
  void Drop() {
    block.reset();
    fm.reset();
  }
};

// "" when the store holds exactly the model's items and pages.
std::string Compare(Store& s, const Model& m) {
  for (const auto& [a, bytes] : m.items) {
    if (s.block->Size(a) != CBlock::NormalSize(static_cast<int>(bytes.size()))) return "item size";
    char* p = s.block->GetData(a);
    if (p == nullptr) return "item unreadable";
    bool same = std::memcmp(p, bytes.data(), bytes.size()) == 0;
    s.block->ReleaseData(a, false);
    if (!same) return "item bytes";
  }
  for (const auto& [page, bytes] : m.pages) {
    char* p = s.fm->GetCache(page);
    if (p == nullptr) return "page unreadable";
    int32_t title;
    std::memcpy(&title, p, 4);
    bool same = title == page && std::memcmp(p + 4, bytes.data(), bytes.size()) == 0;
    s.fm->ReleaseCache(page);
    if (!same) return "page bytes";
  }
  return "";
}

// One random atom of `ops` operations; false when an operation failed (the
// fault struck).
bool RunAtom(Store& s, Model& m, std::mt19937& rng, int ops = 3) {
  static const int kSizes[] = {10, 4080, 10000, 300, 4070};
  if (!s.fm->BeginAtom()) return false;
  for (int op = 0; op < ops; ++op) {
    int what = static_cast<int>(rng() % 7);
    if (what <= 1 || m.items.empty()) {
      std::string bytes = Pattern(static_cast<size_t>(kSizes[rng() % 5]), rng());
      FileAddress a = s.block->Alloc(static_cast<int>(bytes.size()));
      char* p = a.IsNull() ? nullptr : s.block->GetData(a);
      if (p == nullptr) return false;
      std::memcpy(p, bytes.data(), bytes.size());
      s.block->ReleaseData(a, true);
      m.items[a] = bytes;
    } else if (what == 2) {
      auto it = std::next(m.items.begin(), static_cast<long>(rng() % m.items.size()));
      s.block->Free(it->first);
      m.items.erase(it);
    } else if (what == 3) {
      auto it = std::next(m.items.begin(), static_cast<long>(rng() % m.items.size()));
      std::string bytes = Pattern(static_cast<size_t>(kSizes[rng() % 5]), rng());
      FileAddress a = s.block->Realloc(it->first, static_cast<int>(bytes.size()));
      char* p = a.IsNull() ? nullptr : s.block->GetData(a);
      if (p == nullptr) return false;
      std::memcpy(p, bytes.data(), bytes.size());
      s.block->ReleaseData(a, true);
      m.items.erase(it);
      m.items[a] = bytes;
    } else if (what == 4 || m.pages.empty()) {
      int page = s.fm->NewPage();
      char* p = page < 0 ? nullptr : s.fm->GetCache(page);
      if (p == nullptr) return false;
      std::string bytes = Pattern(4092, rng());
      std::memcpy(p + 4, bytes.data(), bytes.size());
      s.fm->ReleaseChangedCache(page);
      m.pages[page] = bytes;
    } else if (what == 5) {
      auto it = std::next(m.pages.begin(), static_cast<long>(rng() % m.pages.size()));
      if (!s.fm->DeletePage(it->first)) return false;
      m.pages.erase(it);
    } else {
      auto it = std::next(m.pages.begin(), static_cast<long>(rng() % m.pages.size()));
      char* p = s.fm->GetCache(it->first);
      if (p == nullptr) return false;
      it->second = Pattern(4092, rng());
      std::memcpy(p + 4, it->second.data(), it->second.size());
      s.fm->ReleaseChangedCache(it->first);
    }
  }
  return s.fm->EndAtom();
}

class CrashTest : public ::testing::Test {
 protected:
  // A fresh copy of the base pair on a fault-injecting disk, in use while it lives.
  struct Disk {
    Disk(const std::string& db, const std::string& log, uint64_t seed) : fault(&mem, seed), scope(&fault) {
      mem.SetContents(kDb, db);
      mem.SetContents(kLog, log);
    }
    os::MemFileSystem mem;
    os::FaultFileSystem fault;
    os::ScopedFileSystem scope;
  };

  // The layout and protection-file checks of the pair; "" when fine.
  static std::string CheckFiles(os::MemFileSystem& mem) {
    std::string db, log;
    mem.GetContents(kDb, &db);
    mem.GetContents(kLog, &log);
    std::string err = pagestor_test::CheckLayout(db);
    if (err.empty()) err = pagestor_test::CheckProtection(db, log);
    return err;
  }

  // fn(kind) for every kind over a base made for each seed of first..last.
  template <class Fn>
  void EachSeedAndKind(uint32_t first, uint32_t last, std::initializer_list<os::FaultKind> kinds, Fn fn) {
    for (uint32_t seed = first; seed <= last; ++seed) {
      MakeBase(seed);
      for (os::FaultKind kind : kinds) {
        fn(seed, kind);
        if (HasFatalFailure()) return;
      }
    }
  }

  // A base file pair with some content, closed cleanly.
  void MakeBase(uint32_t seed) {
    os::MemFileSystem mem;
    os::ScopedFileSystem scope(&mem);
    Store s;
    s.fm = std::make_unique<CFileManager>(kCachePages, kJournalLimit, 8192, 100);
    CFileManager& fm = *s.fm;
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    ASSERT_EQ(fm.NewPage(), 0);
    int root = CBlock::NewBlockRootPage(&fm);
    std::memcpy(fm.GetCache(0) + 4, &root, 4);
    fm.ReleaseChangedCache(0);
    ASSERT_TRUE(fm.EndAtom());
    s.block = std::make_unique<CBlock>(&fm, root);
    std::mt19937 rng(seed);
    base_ = Model{};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunAtom(s, base_, rng));
    s.block.reset();
    ASSERT_TRUE(fm.Close());
    mem.GetContents(kDb, &baseDb_);
    mem.GetContents(kLog, &baseLog_);
  }

  struct Outcome {
    Model committed;
    std::optional<Model> inFlight;
    uint64_t events = 0;
  };

  // Runs the workload on a fresh copy of the base under `fault`, with the
  // fault armed at event n (0: none).
  Outcome RunWorkload(os::FaultFileSystem& fault, uint32_t seed, uint64_t n, os::FaultKind kind,
                      uint64_t diskLimit = 0) {
    if (flushMode_) return RunFlushWorkload(fault, seed, n, kind);
    Outcome out;
    out.committed = base_;
    Store s;
    if (!s.Open()) {
      ADD_FAILURE() << "base does not open";
      return out;
    }
    uint64_t start = fault.EventCount();
    if (n) fault.InjectAt(n, kind);
    if (diskLimit) fault.SetDiskLimit(diskLimit);
    std::mt19937 rng(seed);
    bool alive = true;
    for (int atom = 0; atom < 5 && alive; ++atom) {
      Model next = out.committed;
      if (RunAtom(s, next, rng, opsPerAtom_)) {
        out.committed = next;
      } else {
        out.inFlight = next;
        alive = false;
      }
    }
    if (alive) s.fm->Close();
    s.Drop();
    out.events = fault.EventCount() - start;
    fault.InjectAt(0, kind);
    fault.SetDiskLimit(0);
    return out;
  }

  // With changes reaching the file only at Flush: every second atom flushes.
  Outcome RunFlushWorkload(os::FaultFileSystem& fault, uint32_t seed, uint64_t n, os::FaultKind kind) {
    Outcome out;
    out.committed = base_;
    Store s;
    if (!s.Open()) {
      ADD_FAILURE() << "base does not open";
      return out;
    }
    s.fm->SetFlushControlStatus(FLUSHCONTROL_FLUSH);
    uint64_t start = fault.EventCount();
    if (n) fault.InjectAt(n, kind);
    std::mt19937 rng(seed);
    Model current = base_;
    bool alive = true;
    for (int atom = 0; atom < 6 && alive; ++atom) {
      alive = RunAtom(s, current, rng, opsPerAtom_);
      if (alive && atom % 2 == 1) {
        if (s.fm->Flush()) {
          out.committed = current;
        } else {
          out.inFlight = current;
          alive = false;
        }
      }
    }
    if (alive) {
      out.inFlight = current;
      s.fm->Close();
    }
    s.Drop();
    out.events = fault.EventCount() - start;
    fault.InjectAt(0, kind);
    return out;
  }

  // Reopens after the fault and checks state and layout; "" when fine.
  std::string Verify(os::MemFileSystem& mem, os::FaultFileSystem& fault, const Outcome& out) {
    if (fault.IsDead()) fault.Revive();
    Store s;
    if (!s.Open()) return "reopen failed, code " + std::to_string(s.fm->GetLastError());
    std::string err = Compare(s, out.committed);
    if (!err.empty() && out.inFlight) err = Compare(s, *out.inFlight);
    if (!err.empty()) return "state differs: " + err;
    if (!s.fm->Close()) return "close failed";
    s.Drop();
    return CheckFiles(mem);
  }

  // Every event of the workload in turn gets the fault.
  void CutEverywhere(os::FaultKind kind, uint32_t seed, int* cuts) {
    uint64_t total = 0;
    {
      Disk disk(baseDb_, baseLog_, seed);
      os::MemFileSystem& mem = disk.mem;
      os::FaultFileSystem& fault = disk.fault;
      Outcome out = RunWorkload(fault, seed, 0, kind);
      total = out.events;
      ASSERT_EQ(Verify(mem, fault, out), "");
    }
    ASSERT_GT(total, 5u);
    for (uint64_t n = 1; n <= total; ++n) {
      Disk disk(baseDb_, baseLog_, seed * 1000 + n);
      os::MemFileSystem& mem = disk.mem;
      os::FaultFileSystem& fault = disk.fault;
      Outcome out = RunWorkload(fault, seed, n, kind);
      ASSERT_EQ(Verify(mem, fault, out), "") << "fault at event " << n << " of " << total << ", seed " << seed;
      ++*cuts;
    }
  }

  // After a fault the workload goes on: a failed commit keeps its changes in
  // memory and the next commit that succeeds writes them; a fault the
  // manager cannot roll back makes it refuse until the reopen. The reopened
  // file holds exactly what the last successful commit (or Close) wrote.
  // With dropAfterFailure the handles are dropped without writing right
  // after the first failed commit (or one commit later): no record of the
  // failed atom may be replayed.
  std::string RunOnAfterFault(os::MemFileSystem& mem, os::FaultFileSystem& fault, uint32_t seed,
                              uint64_t n, os::FaultKind kind, int dropAfterFailure) {
    Store s;
    if (!s.Open()) return "base does not open";
    fault.InjectAt(n, kind);
    std::mt19937 rng(seed);
    Model memory = base_;
    Model committed = base_;
    int failures = 0;
    bool dropped = false;
    for (int atom = 0; atom < 6; ++atom) {
      bool ok = RunAtom(s, memory, rng, opsPerAtom_);
      if (ok) committed = memory;
      if (s.fm->IsFailed()) break;
      if (!ok) {
        if (s.fm->GetAtomDepth() != 0) return "an operation failed inside the atom";
        if (s.fm->IsTransactionComplete()) return "a failed commit counts as complete";
        ++failures;
      }
      if (failures > 0 && dropAfterFailure > 0 && --dropAfterFailure == 0) {
        s.fm->CloseFileHandle();
        dropped = true;
        break;
      }
    }
    if (!dropped) {
      // A fault may still strike here. A failed commit can be tried again;
      // a failed checkpoint comes after a commit that holds.
      if (!s.fm->IsFailed()) {
        bool flushed = s.fm->Flush();
        if (!flushed && !s.fm->IsFailed()) flushed = s.fm->Flush();
        if (!flushed && !s.fm->IsFailed()) return "a second Flush failed";
        committed = memory;
      }
      // Close may meet the fault too; it writes nothing new but the header.
      if (s.fm->IsFailed() && s.fm->Close()) return "Close of a refusing manager answers true";
    }
    s.Drop();
    fault.InjectAt(0, kind);
    Store r;
    if (!r.Open()) return "reopen failed, code " + std::to_string(r.fm->GetLastError());
    std::string err = Compare(r, committed);
    if (!err.empty()) return "state differs: " + err;
    if (!r.fm->Close()) return "close failed";
    r.Drop();
    return CheckFiles(mem);
  }

  void FaultEverywhereAndGoOn(os::FaultKind kind, uint32_t seed, int dropAfterFailure, int* runs) {
    uint64_t total = 0;
    {
      Disk disk(baseDb_, baseLog_, seed);
      os::MemFileSystem& mem = disk.mem;
      os::FaultFileSystem& fault = disk.fault;
      uint64_t start = fault.EventCount();
      ASSERT_EQ(RunOnAfterFault(mem, fault, seed, 0, kind, 0), "");
      total = fault.EventCount() - start;
    }
    for (uint64_t n = 1; n <= total; ++n) {
      Disk disk(baseDb_, baseLog_, seed * 1000 + n);
      os::MemFileSystem& mem = disk.mem;
      os::FaultFileSystem& fault = disk.fault;
      ASSERT_EQ(RunOnAfterFault(mem, fault, seed, n, kind, dropAfterFailure), "")
          << "fault at event " << n << " of " << total << ", seed " << seed;
      ++*runs;
    }
  }

  bool flushMode_ = false;
  int opsPerAtom_ = 3;
  Model base_;
  std::string baseDb_;
  std::string baseLog_;
};

TEST_F(CrashTest, PowerCutAtEveryWriteAndSync) {
  int cuts = 0;
  for (uint32_t seed = 1; seed <= 36; ++seed) {
    MakeBase(seed);
    CutEverywhere(os::FaultKind::PowerLoss, seed, &cuts);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(cuts, 1000);
}

constexpr std::initializer_list<os::FaultKind> kErrors = {os::FaultKind::IOError, os::FaultKind::DiskFull,
                                                          os::FaultKind::ShortWrite};

TEST_F(CrashTest, IoErrorsShortWritesAndFullDiskFailCleanly) {
  int cuts = 0;
  EachSeedAndKind(20, 22, kErrors, [&](uint32_t seed, os::FaultKind kind) { CutEverywhere(kind, seed, &cuts); });
  EXPECT_GT(cuts, 100);
}

// Changes that reach the file only at Flush: a cut returns to the last Flush.
TEST_F(CrashTest, PowerCutWithChangesFlushedExplicitly) {
  flushMode_ = true;
  int cuts = 0;
  for (uint32_t seed = 40; seed <= 45; ++seed) {
    MakeBase(seed);
    CutEverywhere(os::FaultKind::PowerLoss, seed, &cuts);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(cuts, 100);
}

// A commit that fails at any write or sync of the journal, of the file or of
// a checkpoint: the file manager goes on, and later commits carry the
// changes the failed one could not write.
TEST_F(CrashTest, FailedCommitsGoOutWithTheNextOne) {
  int runs = 0;
  EachSeedAndKind(50, 53, kErrors,
                  [&](uint32_t seed, os::FaultKind kind) { FaultEverywhereAndGoOn(kind, seed, 0, &runs); });
  EXPECT_GT(runs, 300);
}

// The records a failed commit left in the journal are never replayed: the
// handles are dropped right after the failure, or after one more commit.
TEST_F(CrashTest, RecordsOfAFailedCommitAreNeverReplayed) {
  int runs = 0;
  EachSeedAndKind(60, 62, kErrors, [&](uint32_t seed, os::FaultKind kind) {
    for (int drop : {1, 2}) {
      FaultEverywhereAndGoOn(kind, seed, drop, &runs);
      if (HasFatalFailure()) return;
    }
  });
  EXPECT_GT(runs, 300);
}

// Atoms of many operations over the small cache spill pages and change them
// again, so the journal rewrites records of the open atom in place: a cut
// or an error at any of those writes keeps the committed state, and a
// failed commit still goes out with the next one.
TEST_F(CrashTest, AtomsThatSpillTheSamePagesAgain) {
  opsPerAtom_ = 40;
  int cuts = 0;
  for (uint32_t seed = 70; seed <= 71; ++seed) {
    MakeBase(seed);
    CutEverywhere(os::FaultKind::PowerLoss, seed, &cuts);
    if (HasFatalFailure()) return;
    FaultEverywhereAndGoOn(os::FaultKind::IOError, seed, 0, &cuts);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(cuts, 200);
}

// A checkpoint a commit starts leaves its copy into the file unsynced until
// the next commit syncs it, just before the journal's new header: a power
// cut while the copy is unsynced keeps the last commit. Each run stops after
// a different number of atoms, the handles dropped without writing.
TEST_F(CrashTest, PowerCutWhileACheckpointsCopyIsUnsynced) {
  opsPerAtom_ = 12;
  int unsynced = 0;
  int cuts = 0;
  for (uint32_t seed = 80; seed <= 83; ++seed) {
    MakeBase(seed);
    for (int atoms = 1; atoms <= 8; ++atoms) {
      Disk disk(baseDb_, baseLog_, seed * 100 + static_cast<uint32_t>(atoms));
      Store s;
      ASSERT_TRUE(s.Open());
      std::mt19937 rng(seed);
      Outcome out;
      out.committed = base_;
      for (int a = 0; a < atoms; ++a) ASSERT_TRUE(RunAtom(s, out.committed, rng, opsPerAtom_));
      s.fm->CloseFileHandle();
      s.Drop();
      std::string durable, shown;
      disk.mem.GetContents(kDb, &durable);
      ASSERT_EQ(os::ReadWholeFile(kDb, &shown), os::Status::Ok);
      unsynced += durable != shown;
      disk.fault.PowerCut();
      ASSERT_EQ(Verify(disk.mem, disk.fault, out), "") << "seed " << seed << ", " << atoms << " atoms";
      ++cuts;
    }
  }
  EXPECT_EQ(cuts, 32);
  EXPECT_GT(unsynced, 4) << "too few cuts fell while a copy was unsynced";
}

// A disk that fills up for good: atoms fail, the file stays as committed.
TEST_F(CrashTest, DiskLimitKeepsTheCommittedState) {
  MakeBase(30);
  for (uint64_t spare : {0ull, 5000ull, 20000ull, 70000ull, 200000ull}) {
    Disk disk(baseDb_, baseLog_, 5);
    os::MemFileSystem& mem = disk.mem;
    os::FaultFileSystem& fault = disk.fault;
    uint64_t used = 0;
    mem.FileSize(kDb, &used);
    uint64_t log = 0;
    mem.FileSize(kLog, &log);
    Outcome out = RunWorkload(fault, 31, 0, os::FaultKind::DiskFull, used + log + spare);
    EXPECT_EQ(Verify(mem, fault, out), "") << spare;
  }
}

}  // namespace
