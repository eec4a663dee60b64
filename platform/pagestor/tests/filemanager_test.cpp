#include "platform/pagestor/filemanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/os/thread.h"
#include "platform/pagestor/tests/layout_check.h"
#include "platform/utilon/bytes.h"
#include "tests/testutil/forwarding_fs.h"

namespace {

using utilon::Load;
using utilon::Store;

constexpr const char16_t* kDb = u"test.vrd";
constexpr const char16_t* kLog = u"test.log";

// Forwards to a base file system and counts the reads of every file opened
// through it: a page read that costs no file read was a cache hit.
class ReadCountingFileSystem : public vorntest::ForwardingFileSystem {
 public:
  explicit ReadCountingFileSystem(os::FileSystem* base) : ForwardingFileSystem(base) {}
  uint64_t Reads() const { return reads_; }

  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    std::unique_ptr<os::File> inner;
    os::Status st = base()->Open(path, mode, options, &inner);
    if (st == os::Status::Ok) *out = std::make_unique<CountingFile>(std::move(inner), &reads_);
    return st;
  }

 private:
  class CountingFile : public vorntest::ForwardingFile {
   public:
    CountingFile(std::unique_ptr<os::File> inner, uint64_t* reads)
        : ForwardingFile(std::move(inner)), reads_(reads) {}
    os::Status Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
      ++*reads_;
      return ForwardingFile::Read(offset, buf, n, got);
    }

   private:
    uint64_t* reads_;
  };

  uint64_t reads_ = 0;
};

// Counts the syncs and truncations of the database and protection files
// opened through it (the protection file is the one ending in ".log").
class SyncCountingFileSystem : public vorntest::ForwardingFileSystem {
 public:
  struct Counts {
    int dbSyncs = 0;
    int logSyncs = 0;
    int logTruncates = 0;
    int logWrites = 0;
  };
  explicit SyncCountingFileSystem(os::FileSystem* base) : ForwardingFileSystem(base) {}
  const Counts& Get() const { return counts_; }

  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    std::unique_ptr<os::File> inner;
    os::Status st = base()->Open(path, mode, options, &inner);
    const bool log = path.size() >= 4 && path.substr(path.size() - 4) == u".log";
    if (st == os::Status::Ok) *out = std::make_unique<CountingFile>(std::move(inner), &counts_, log);
    return st;
  }

 private:
  class CountingFile : public vorntest::ForwardingFile {
   public:
    CountingFile(std::unique_ptr<os::File> inner, Counts* counts, bool log)
        : ForwardingFile(std::move(inner)), counts_(counts), log_(log) {}
    os::Status Sync() override {
      ++(log_ ? counts_->logSyncs : counts_->dbSyncs);
      return ForwardingFile::Sync();
    }
    os::Status Truncate(uint64_t size) override {
      if (log_) ++counts_->logTruncates;
      return ForwardingFile::Truncate(size);
    }
    os::Status Write(uint64_t offset, const void* buf, size_t n) override {
      if (log_) ++counts_->logWrites;
      return ForwardingFile::Write(offset, buf, n);
    }

   private:
    Counts* counts_;
    bool log_;
  };

  Counts counts_;
};

class FileManagerTest : public ::testing::Test {
 protected:
  std::string Bytes(const char16_t* path) {
    std::string s;
    mem_.GetContents(path, &s);
    return s;
  }

  // Writes a recognisable pattern from byte 4 on.
  static void Fill(char* page, int seed) {
    for (int i = 4; i < 4096; ++i) page[i] = static_cast<char>((seed * 31 + i) & 0xFF);
  }
  static bool HasFill(const char* page, int seed) {
    for (int i = 4; i < 4096; ++i) {
      if (page[i] != static_cast<char>((seed * 31 + i) & 0xFF)) return false;
    }
    return true;
  }

  // Makes count new pages filled with seeds 0..count-1 and records them.
  static void AddFilledPages(CFileManager& fm, int count, std::map<int, int>* model) {
    for (int i = 0; i < count; ++i) {
      int page = fm.NewPage();
      Fill(fm.GetCache(page), i);
      fm.ReleaseChangedCache(page);
      (*model)[page] = i;
    }
  }

  // Every page of the model reads back with its title and pattern.
  void ExpectPages(CFileManager& fm, const std::map<int, int>& model) {
    for (const auto& [page, seed] : model) {
      char* img = fm.GetCache(page);
      ASSERT_NE(img, nullptr) << "page " << page;
      EXPECT_EQ(Load<int32_t>(img, 0), page);
      EXPECT_TRUE(HasFill(img, seed)) << "page " << page;
      fm.ReleaseCache(page);
    }
  }

  // The pages of the model, and only they, have physical pages: distinct,
  // just past the segment pages up to the page count, and those the segment
  // pages give them. Pages from 0 to probeEnd outside the model have none.
  static void ExpectAddresses(CFileManager& fm, const std::map<int, int>& model, int probeEnd) {
    const int first = DEF_SEGTABLE_NUM + fm.GetFileTitle().SegCount;
    ASSERT_EQ(fm.GetPageCount(), first + static_cast<int>(model.size()));
    std::vector<bool> taken(static_cast<size_t>(fm.GetPageCount()), false);
    for (const auto& entry : model) {
      const int page = entry.first;
      const int phys = fm.GetPageAddr(page);
      ASSERT_GE(phys, first) << "page " << page;
      ASSERT_LT(phys, fm.GetPageCount()) << "page " << page;
      ASSERT_FALSE(taken[static_cast<size_t>(phys)]) << "page " << page;
      taken[static_cast<size_t>(phys)] = true;
      const int r = page % PAGESTOR_PAGES_PER_SEGTABLE;
      const char* table = fm.GetSegTablePage(page / PAGESTOR_PAGES_PER_SEGTABLE);
      const char* segment = fm.GetSegPage(Load<int32_t>(table, 16 + 12 * (r / PAGESTOR_SEG_SLOTS)));
      ASSERT_NE(segment, nullptr) << "page " << page;
      ASSERT_EQ(Load<int32_t>(segment, 16 + 4 * (r % PAGESTOR_SEG_SLOTS)), phys) << "page " << page;
    }
    for (int page = 0; page < probeEnd; ++page) {
      if (model.count(page) == 0) {
        ASSERT_EQ(fm.GetPageAddr(page), -1) << "page " << page;
      }
    }
  }

  void ExpectLayout() {
    std::string db = Bytes(kDb);
    EXPECT_EQ(pagestor_test::CheckLayout(db), "");
    EXPECT_EQ(pagestor_test::CheckProtection(db, Bytes(kLog)), "");
  }

  // Makes a committed, closed file of `pages` pages 0..pages-1, page p
  // filled with seed base + p.
  void MakeFile(const char16_t* path, const char16_t* log, int pages, int base, std::map<int, int>* seeds) {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(path, log));
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < pages; ++i) {
      int page = fm.NewPage();
      ASSERT_EQ(page, i);
      Fill(fm.GetCache(page), base + page);
      fm.ReleaseChangedCache(page);
      (*seeds)[page] = base + page;
    }
    ASSERT_TRUE(fm.EndAtom());
    ASSERT_TRUE(fm.Close());
  }

  // Random holds, releases and changes of the pages of several files over
  // one cache, checked step by step against a model of exact LRU over the
  // unheld pages: a page read costs a file read exactly when the model says
  // it was evicted, and the cache holds exactly the model's pages. Changes
  // go into seeds; atoms open and close every 250 steps.
  void RunLruModel(const std::vector<CFileManager*>& files, CCacheManager* cache,
                   const ReadCountingFileSystem& counter, std::vector<std::map<int, int>>* seeds,
                   int steps, uint32_t rngSeed) {
    using Key = std::pair<int, int>;  // file index, logical page
    struct Held {
      Key key;
      char* img;
    };
    const size_t capacity = static_cast<size_t>(cache->GetCapacity());
    std::list<Key> lru;        // resident unheld pages, least recently used first
    std::map<Key, int> holds;  // resident held pages and their holders
    std::vector<Held> held;
    std::mt19937 rng(rngSeed);
    int nextSeed = 100000;
    bool inAtom = false;

    auto release = [&](size_t i, bool changed) {
      const Held h = held[i];
      held.erase(held.begin() + static_cast<long>(i));
      CFileManager* fm = files[static_cast<size_t>(h.key.first)];
      if (changed) {
        Fill(h.img, nextSeed);
        (*seeds)[static_cast<size_t>(h.key.first)][h.key.second] = nextSeed++;
        fm->ReleaseChangedCache(h.key.second);
      } else {
        fm->ReleaseCache(h.key.second);
      }
      if (--holds[h.key] == 0) {
        holds.erase(h.key);
        lru.push_back(h.key);
      }
    };

    for (int step = 0; step < steps; ++step) {
      if (step % 250 == 0) {
        for (CFileManager* fm : files) ASSERT_TRUE(inAtom ? fm->EndAtom() : fm->BeginAtom());
        inAtom = !inAtom;
      }
      const bool get = held.empty() || (held.size() < 6 && rng() % 3 != 0);
      if (!get) {
        release(rng() % held.size(), rng() % 3 == 0);
      } else {
        const int file = static_cast<int>(rng() % files.size());
        const std::map<int, int>& fileSeeds = (*seeds)[static_cast<size_t>(file)];
        const Key key{file, static_cast<int>(rng() % fileSeeds.size())};
        auto inLru = std::find(lru.begin(), lru.end(), key);
        const bool resident = holds.count(key) != 0 || inLru != lru.end();
        if (inLru != lru.end()) lru.erase(inLru);
        if (!resident) {
          while (lru.size() + holds.size() >= capacity && !lru.empty()) lru.pop_front();
        }
        ++holds[key];

        const uint64_t readsBefore = counter.Reads();
        char* img = files[static_cast<size_t>(file)]->GetCache(key.second);
        ASSERT_NE(img, nullptr) << "step " << step;
        ASSERT_EQ(counter.Reads() != readsBefore, !resident)
            << "step " << step << ": file " << file << " page " << key.second;
        ASSERT_EQ(Load<int32_t>(img, 0), key.second);
        ASSERT_TRUE(HasFill(img, fileSeeds.at(key.second)))
            << "step " << step << ": file " << file << " page " << key.second;
        held.push_back({key, img});
        if (rng() % 2 == 0) release(held.size() - 1, rng() % 3 == 0);
      }
      ASSERT_EQ(static_cast<size_t>(cache->GetCachedPageCount()), lru.size() + holds.size())
          << "step " << step;
    }
    while (!held.empty()) release(held.size() - 1, false);
    if (inAtom) {
      for (CFileManager* fm : files) ASSERT_TRUE(fm->EndAtom());
    }
  }

  os::MemFileSystem mem_;
  os::ScopedFileSystem scope_{&mem_};
};

TEST_F(FileManagerTest, FreshFileHasEmptyLayoutAndFirstPageIsZero) {
  CFileManager fm(256, 1048576, 8192, 100);
  FileGuid guid{};
  std::strcpy(guid.text, "{GUID-1}");
  ASSERT_TRUE(fm.New(kDb, kLog, 0, &guid, 77));
  EXPECT_EQ(fm.GetFileTitle().PageCount, 256);
  EXPECT_EQ(fm.GetFileTitle().FileCount, 256);
  EXPECT_EQ(fm.GetSegTableCount(), 256);
  EXPECT_EQ(fm.NewPage(), 0);
  char* img = fm.GetCache(0);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(Load<int32_t>(img, 0), 0);
  for (int i = 4; i < 4096; ++i) ASSERT_EQ(img[i], 0);
  fm.ReleaseCache(0);
  EXPECT_EQ(fm.NewPage(), 1);
  // The first data page sits after the one segment page.
  EXPECT_EQ(fm.GetPageAddr(0), 257);
  EXPECT_EQ(fm.GetPageAddr(1), 258);
  EXPECT_EQ(fm.GetPageAddr(2), -1);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
  std::string db = Bytes(kDb);
  EXPECT_EQ(std::string(db.data() + 44), "{GUID-1}");
  EXPECT_EQ(Load<int32_t>(db.data(), 36), 0) << "closed completely";
}

// Pages across several segments, deleted in random order, keep their
// contents and the physical pages stay dense through reopen.
TEST_F(FileManagerTest, PagesSurviveDeletesAndReopenWithDensePhysicalPages) {
  std::map<int, int> model;
  std::mt19937 rng(5);
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 2500; ++i) {
      int page = fm.NewPage();
      ASSERT_GE(page, 0);
      char* img = fm.GetCache(page);
      ASSERT_NE(img, nullptr);
      Fill(img, page);
      fm.ReleaseChangedCache(page);
      model[page] = page;
      if (i % 3 == 2) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(fm.DeletePage(it->first));
        model.erase(it);
      }
    }
    ASSERT_TRUE(fm.EndAtom());
    const int segs = fm.GetFileTitle().SegCount;
    EXPECT_EQ(segs, static_cast<int>((model.size() + 1019) / 1020));
    EXPECT_EQ(fm.GetPageCount(), 256 + segs + static_cast<int>(model.size()));
    ExpectPages(fm, model);
    ASSERT_TRUE(fm.Close());
  }
  ExpectLayout();
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, model);
  // Freed logical pages are handed out again.
  int again = fm.NewPage();
  EXPECT_EQ(model.count(again), 0u);
  EXPECT_LT(again, 2500 + 3);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
}

// Addresses follow every change of the layout: new segments moving the first
// data page to the end, deletes filling their hole with the last page, an
// atom lost with the process, closing and reopening.
TEST_F(FileManagerTest, PageAddressesFollowGrowthDeletesLostAtomsAndReopen) {
  std::map<int, int> model;
  std::mt19937 rng(11);
  constexpr int kProbe = 4000;
  auto grow = [&](CFileManager& fm, int count) {
    for (int i = 0; i < count; ++i) {
      const int page = fm.NewPage();
      ASSERT_GE(page, 0);
      fm.SetCacheChanged(page);
      model[page] = page;
      if (i % 4 == 3) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        ASSERT_TRUE(fm.DeletePage(it->first));
        model.erase(it);
      }
      if (i % 97 == 0) ExpectAddresses(fm, model, kProbe);
    }
  };
  std::map<int, int> committed;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ExpectAddresses(fm, model, kProbe);
    ASSERT_TRUE(fm.BeginAtom());
    grow(fm, 3000);
    ASSERT_TRUE(fm.EndAtom());
    ASSERT_GE(fm.GetFileTitle().SegCount, 2) << "the first data page moved at least once";
    ExpectAddresses(fm, model, kProbe);
    committed = model;
    ASSERT_TRUE(fm.BeginAtom());
    grow(fm, 800);
    fm.CloseFileHandle();
    EXPECT_EQ(fm.GetPageCount(), 0);
    for (const auto& entry : model) ASSERT_EQ(fm.GetPageAddr(entry.first), -1) << "page " << entry.first;
  }
  model = committed;
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectAddresses(fm, model, kProbe);
  ASSERT_TRUE(fm.Close());
  ASSERT_TRUE(fm.Open(kDb, kLog, false, nullptr, 0, FILEMODE_READONLY));
  ExpectAddresses(fm, model, kProbe);
  ASSERT_TRUE(fm.Close());
  ASSERT_TRUE(fm.OpenInspect(kDb));
  ExpectAddresses(fm, model, kProbe);
}

// Committed atoms survive a lost process (they are in the protection file
// only); the open atom does not.
TEST_F(FileManagerTest, CommittedAtomsReplayAndTheOpenOneIsLost) {
  std::map<int, int> model;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    for (int atom = 0; atom < 3; ++atom) {
      ASSERT_TRUE(fm.BeginAtom());
      ASSERT_TRUE(fm.BeginAtom());  // nested: only the outer one commits
      for (int i = 0; i < 5; ++i) {
        int page = fm.NewPage();
        Fill(fm.GetCache(page), atom * 100 + i);
        fm.ReleaseChangedCache(page);
        model[page] = atom * 100 + i;
      }
      ASSERT_TRUE(fm.EndAtom());
      ASSERT_TRUE(fm.EndAtom());
    }
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 5; ++i) {
      int page = fm.NewPage();
      Fill(fm.GetCache(page), 999);
      fm.ReleaseChangedCache(page);
    }
    int first = model.begin()->first;
    Fill(fm.GetCache(first), 12345);
    fm.ReleaseChangedCache(first);
    fm.CloseFileHandle();
  }
  EXPECT_EQ(pagestor_test::I32(Bytes(kDb), 20), 256) << "nothing was copied into the file yet";
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  EXPECT_TRUE(fm.isDataComplete());
  EXPECT_EQ(fm.GetPageCount(), 256 + 1 + 15);
  ExpectPages(fm, model);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
}

TEST_F(FileManagerTest, CloseInsideAnAtomKeepsOnlyCommittedAtoms) {
  std::map<int, int> model;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    int page = fm.NewPage();
    Fill(fm.GetCache(page), 1);
    fm.ReleaseChangedCache(page);
    model[page] = 1;
    ASSERT_TRUE(fm.EndAtom());
    ASSERT_TRUE(fm.BeginAtom());
    Fill(fm.GetCache(page), 2);
    fm.ReleaseChangedCache(page);
    fm.NewPage();
    EXPECT_TRUE(fm.Close());
  }
  ExpectLayout();
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  EXPECT_EQ(fm.GetPageCount(), 256 + 1 + 1);
  ExpectPages(fm, model);
}

// An atom that changes many more pages than the cache holds spills into the
// protection file; it still commits whole, or vanishes whole.
TEST_F(FileManagerTest, AtomLargerThanTheCacheCommitsWholeOrNotAtAll) {
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    std::map<int, int> before;
    {
      CFileManager fm(16, 65536, 8192, 100);
      ASSERT_TRUE(fm.New(kDb, kLog));
      ASSERT_TRUE(fm.BeginAtom());
      AddFilledPages(fm, 40, &before);
      ASSERT_TRUE(fm.EndAtom());
      ASSERT_TRUE(fm.BeginAtom());
      std::map<int, int> after = before;
      for (auto& [page, seed] : after) {
        seed += 1000;
        Fill(fm.GetCache(page), seed);
        fm.ReleaseChangedCache(page);
      }
      for (int i = 0; i < 300; ++i) {
        int page = fm.NewPage();
        Fill(fm.GetCache(page), 5000 + i);
        fm.ReleaseChangedCache(page);
        after[page] = 5000 + i;
      }
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(fm.DeletePage(after.begin()->first));
        after.erase(after.begin());
      }
      EXPECT_LE(fm.GetCacheManager()->GetCachedPageCount(), 17);
      ExpectPages(fm, after);
      if (commit) {
        ASSERT_TRUE(fm.EndAtom());
        before = after;
      }
      fm.CloseFileHandle();
    }
    CFileManager fm(16, 65536, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    EXPECT_EQ(fm.GetPageCount(), 256 + 1 + static_cast<int>(before.size()));
    ExpectPages(fm, before);
    ASSERT_TRUE(fm.Close());
    ExpectLayout();
  }
}

TEST_F(FileManagerTest, ReadOnlyOpenAppliesThePendingJournalInMemoryAndWritesNothing) {
  std::map<int, int> model;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    AddFilledPages(fm, 30, &model);
    ASSERT_TRUE(fm.EndAtom());
    fm.CloseFileHandle();
  }
  const std::string db = Bytes(kDb);
  const std::string log = Bytes(kLog);
  {
    CFileManager fm(8, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog, false, nullptr, 99, FILEMODE_READONLY));
    EXPECT_TRUE(fm.isReadOnly());
    ExpectPages(fm, model);
    // Changes stay in memory, even beyond the cache's size.
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 40; ++i) {
      int page = fm.NewPage();
      Fill(fm.GetCache(page), 77);
      fm.ReleaseChangedCache(page);
    }
    ASSERT_TRUE(fm.DeletePage(model.begin()->first));
    ASSERT_TRUE(fm.EndAtom());
    EXPECT_TRUE(fm.Flush());
    EXPECT_FALSE(fm.WriteFileData(36, "\0\0\0\0", 4));
    EXPECT_TRUE(fm.Close());
  }
  EXPECT_EQ(Bytes(kDb), db);
  EXPECT_EQ(Bytes(kLog), log);
  // A read-only attribute makes a normal open read-only too.
  ASSERT_EQ(mem_.SetReadOnly(kDb, true), os::Status::Ok);
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    EXPECT_TRUE(fm.isReadOnly());
    ExpectPages(fm, model);
  }
  ASSERT_EQ(mem_.SetReadOnly(kDb, false), os::Status::Ok);
  EXPECT_EQ(Bytes(kDb), db);
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  EXPECT_EQ(fm.GetPageCount(), 256 + 1 + 30);
  ExpectPages(fm, model);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
}

TEST_F(FileManagerTest, FlushModeMakesChangesDurableOnlyAtFlush) {
  std::map<int, int> flushed;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    fm.SetFlushControlStatus(FLUSHCONTROL_FLUSH);
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(fm.BeginAtom());
      int page = fm.NewPage();
      Fill(fm.GetCache(page), round);
      fm.ReleaseChangedCache(page);
      ASSERT_TRUE(fm.EndAtom());
      if (round == 0) {
        flushed[page] = round;
        ASSERT_TRUE(fm.Flush());
      }
    }
    fm.CloseFileHandle();
  }
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  EXPECT_EQ(fm.GetPageCount(), 256 + 1 + 1);
  ExpectPages(fm, flushed);
  // Flush inside an atom is refused when asked to check.
  fm.SetCheckAtomCountWhenFlush(true);
  ASSERT_TRUE(fm.BeginAtom());
  EXPECT_FALSE(fm.Flush());
  ASSERT_TRUE(fm.EndAtom());
  EXPECT_TRUE(fm.Flush());
}

TEST_F(FileManagerTest, GuidAndTimeStampAndMatchChecks) {
  FileGuid guid{};
  std::strcpy(guid.text, "{AAAA}");
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog, 256, &guid, 11));
    ASSERT_TRUE(fm.Close());
    CFileManager temp(fm.GetCacheManager());
    ASSERT_TRUE(temp.New(u"temp.vrd", u"temp.log", 256, &guid, 11));
    ASSERT_TRUE(temp.Close());
  }
  int code = 1;
  EXPECT_TRUE(CFileManager::IsMatch1(kDb, kLog, &code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(CFileManager::IsMatch2(kDb, u"temp.vrd", &code));
  EXPECT_TRUE(CFileManager::Upgrade(kDb, kLog, &guid, true, &code));
  EXPECT_FALSE(CFileManager::Upgrade(u"missing.vrd", u"missing.log", &guid, true, &code));
  EXPECT_EQ(code, PAGESTOR_ERR_NOFILE);
  {
    // Open hands out the file's GUID and stores the time stamp given.
    CFileManager fm(64, 1048576, 8192, 100);
    FileGuid out{};
    ASSERT_TRUE(fm.Open(kDb, kLog, true, &out, 12));
    EXPECT_STREQ(out.text, "{AAAA}");
    EXPECT_EQ(fm.GetFileTime(), 12u);
    ASSERT_TRUE(fm.Close());
  }
  EXPECT_FALSE(CFileManager::IsMatch2(kDb, u"temp.vrd", &code));
  EXPECT_EQ(code, PAGESTOR_ERR_TIME);
  {
    CFileManager fm(64, 1048576, 8192, 100);
    FileGuid fresh{};
    std::strcpy(fresh.text, "{BBBB}");
    ASSERT_TRUE(fm.Open(kDb, kLog, false, &fresh, 0, FILEMODE_NORMAL, false, true));
    EXPECT_STREQ(fm.GetGuid().text, "{BBBB}");
    ASSERT_TRUE(fm.Close());
  }
  ExpectLayout();
  EXPECT_EQ(std::string(Bytes(kDb).data() + 44), "{BBBB}");
  EXPECT_FALSE(CFileManager::IsMatch2(kDb, u"temp.vrd", &code));
  EXPECT_EQ(code, PAGESTOR_ERR_GUID);
  // Another file's protection file holding work to replay does not match.
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(u"temp.vrd", u"temp.log"));
    ASSERT_TRUE(fm.BeginAtom());
    fm.NewPage();
    ASSERT_TRUE(fm.EndAtom());
    fm.CloseFileHandle();
  }
  EXPECT_FALSE(CFileManager::IsMatch1(kDb, u"temp.log", &code));
  EXPECT_EQ(code, PAGESTOR_ERR_PROTECTION);
  CFileManager fm(64, 1048576, 8192, 100);
  EXPECT_FALSE(fm.Open(kDb, u"temp.log"));
  EXPECT_EQ(fm.GetLastError(), PAGESTOR_ERR_PROTECTION);
  EXPECT_FALSE(fm.IsOpen());
}

// Damaged files open as a failure with a code; nothing is read outside the
// file and nothing is changed.
TEST_F(FileManagerTest, DamagedFilesFailToOpenWithACode) {
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 5; ++i) fm.NewPage();
    ASSERT_TRUE(fm.EndAtom());
    ASSERT_TRUE(fm.Close());
  }
  const std::string good = Bytes(kDb);
  const uint64_t seg = 257 * 4096;        // the one segment page
  const uint64_t table = 1 * 4096;        // segment-table page 0
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    int code;
  };
  const Case cases[] = {
      {"empty file", [](std::string* b) { b->clear(); }, PAGESTOR_ERR_HEADER},
      {"bad magic", [](std::string* b) { (*b)[0] ^= 1; }, PAGESTOR_ERR_HEADER},
      {"one page short", [](std::string* b) { b->resize(b->size() - 4096); }, PAGESTOR_ERR_SIZE},
      {"FileCount huge", [](std::string* b) { Store<int32_t>(b->data() + 16, 0x7FFFFFF0); }, PAGESTOR_ERR_SIZE},
      {"PageCount above FileCount", [](std::string* b) { Store<int32_t>(b->data() + 20, 1000); }, PAGESTOR_ERR_HEADER},
      {"255 segment tables", [](std::string* b) { Store<int32_t>(b->data() + 40, 255); }, PAGESTOR_ERR_SEGTABLE},
      {"StartSegTablePage 300", [](std::string* b) { Store<int32_t>(b->data() + 28, 300); }, PAGESTOR_ERR_SEGTABLE},
      {"StartSegTablePage -1", [](std::string* b) { Store<int32_t>(b->data() + 28, -1); }, PAGESTOR_ERR_SEGTABLE},
      {"FirstSegTablePage -2", [](std::string* b) { Store<int32_t>(b->data() + 32, -2); }, PAGESTOR_ERR_SEGTABLE},
      {"SegCount 2", [](std::string* b) { Store<int32_t>(b->data() + 24, 2); }, PAGESTOR_ERR_SEGTABLE},
      {"entry count 341", [=](std::string* b) { Store<int32_t>(b->data() + table, 341); }, PAGESTOR_ERR_SEGTABLE},
      {"free entry 340", [=](std::string* b) { Store<int32_t>(b->data() + table + 4, 340); }, PAGESTOR_ERR_SEGTABLE},
      {"free entry loop", [=](std::string* b) {
         Store<int32_t>(b->data() + table, 2);
         Store<int32_t>(b->data() + table + 4, 1);
         Store<int32_t>(b->data() + table + 16 + 12 + 8, 1);
       }, PAGESTOR_ERR_SEGTABLE},
      {"segment page address 5", [=](std::string* b) { Store<int32_t>(b->data() + table + 16, 5); }, PAGESTOR_ERR_SEGTABLE},
      {"used count 1021", [=](std::string* b) { Store<int32_t>(b->data() + seg + 4, 1021); }, PAGESTOR_ERR_SEGTABLE},
      {"allocated count 1021", [=](std::string* b) { Store<int32_t>(b->data() + seg + 8, 1021); }, PAGESTOR_ERR_SEGTABLE},
      {"free slot 1020", [=](std::string* b) { Store<int32_t>(b->data() + seg + 12, 1020); }, PAGESTOR_ERR_SEGTABLE},
      {"free slot loop", [=](std::string* b) {
         Store<int32_t>(b->data() + seg + 12, 0);
         Store<int32_t>(b->data() + seg + 16, 0);
       }, PAGESTOR_ERR_SEGTABLE},
      {"slot outside pages", [=](std::string* b) { Store<int32_t>(b->data() + seg + 16, 9999); }, PAGESTOR_ERR_SEGTABLE},
      {"two slots one page", [=](std::string* b) { Store<int32_t>(b->data() + seg + 20, 257); }, PAGESTOR_ERR_SEGTABLE},
      {"slot on a segment page", [=](std::string* b) { Store<int32_t>(b->data() + seg + 16, 256); }, PAGESTOR_ERR_SEGTABLE},
      {"table beyond start not empty", [](std::string* b) { Store<int32_t>(b->data() + 2 * 4096, 3); }, PAGESTOR_ERR_SEGTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    c.damage(&bad);
    mem_.SetContents(kDb, bad);
    mem_.Delete(kLog);
    CFileManager fm(64, 1048576, 8192, 100);
    EXPECT_FALSE(fm.Open(kDb, kLog));
    EXPECT_EQ(fm.GetLastError(), c.code);
    EXPECT_FALSE(fm.IsOpen());
    EXPECT_EQ(fm.GetCache(0), nullptr);
    EXPECT_EQ(Bytes(kDb), bad) << "a failed open changes nothing";
  }
  // One page too long is accepted.
  mem_.SetContents(kDb, good + std::string(4096, '\0'));
  mem_.Delete(kLog);
  CFileManager fm(64, 1048576, 8192, 100);
  EXPECT_TRUE(fm.Open(kDb, kLog));
  EXPECT_EQ(fm.RealFileSize(), static_cast<int64_t>(good.size()) + 4096);
  // A garbage protection file does not belong.
  ASSERT_TRUE(fm.Close());
  mem_.SetContents(kLog, std::string(8192, 'x'));
  int code = 0;
  EXPECT_FALSE(CFileManager::IsMatch1(kDb, kLog, &code));
  EXPECT_EQ(code, PAGESTOR_ERR_PROTECTION);
  EXPECT_FALSE(fm.Open(kDb, kLog));
  EXPECT_EQ(fm.GetLastError(), PAGESTOR_ERR_PROTECTION);
}

// A file whose first segment table is full (its entries mostly free) goes on
// in the second one: logical pages from 346800 on.
TEST_F(FileManagerTest, AllocationCrossesIntoTheNextSegmentTable) {
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.Close());
  }
  std::string b = Bytes(kDb);
  b.resize(b.size() + 4096, '\0');  // the segment page at physical 256
  Store<int32_t>(b.data() + 16, 257);
  Store<int32_t>(b.data() + 20, 257);
  Store<int32_t>(b.data() + 24, 1);
  Store<int32_t>(b.data() + 28, 1);
  Store<int32_t>(b.data() + 32, 0);
  const size_t t0 = 4096;
  Store<int32_t>(b.data() + t0, 340);
  Store<int32_t>(b.data() + t0 + 4, 0);
  for (int s = 0; s < 339; ++s) Store<int32_t>(b.data() + t0 + 16 + 12 * s + 8, s + 1 < 339 ? s + 1 : -1);
  Store<int32_t>(b.data() + t0 + 16 + 12 * 339, 256);
  const size_t seg = 257 * 4096;
  Store<int32_t>(b.data() + seg + 12, -1);
  mem_.SetContents(kDb, b);
  mem_.Delete(kLog);
  ASSERT_EQ(pagestor_test::CheckLayout(b), "");
  std::map<int, int> model;
  {
    CFileManager fm(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 1030; ++i) {
      int page = fm.NewPage();
      ASSERT_GE(page, 0);
      Fill(fm.GetCache(page), i);
      fm.ReleaseChangedCache(page);
      model[page] = i;
    }
    ASSERT_TRUE(fm.EndAtom());
    EXPECT_EQ(model.begin()->first, 339 * 1020);
    EXPECT_EQ(model.rbegin()->first, 346800 + 9);
    EXPECT_EQ(fm.GetFileTitle().StartSegTablePage, 2);
    ASSERT_TRUE(fm.DeletePage(339 * 1020 + 5));
    model.erase(339 * 1020 + 5);
    EXPECT_EQ(fm.NewPage(), 339 * 1020 + 5) << "the freed slot of the full segment comes back";
    model[339 * 1020 + 5] = -1;
    Fill(fm.GetCache(339 * 1020 + 5), -1);
    fm.ReleaseChangedCache(339 * 1020 + 5);
    ASSERT_TRUE(fm.Close());
  }
  ExpectLayout();
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, model);
}

TEST_F(FileManagerTest, LayoutViewsAndUseCounts) {
  CFileManager fm(64, 1048576, 8192, 100);
  ASSERT_TRUE(fm.New(kDb, kLog));
  EXPECT_EQ(fm.NewPage(), 0);
  EXPECT_EQ(fm.NewPage(), 1);
  const char* st = fm.GetSegTablePage(0);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(Load<int32_t>(st, 0), 1);       // one entry handed out
  EXPECT_EQ(Load<int32_t>(st, 16), 256);    // its segment page
  const char* sg = fm.GetSegPage(256);
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(Load<int32_t>(sg, 4), 2);
  EXPECT_EQ(Load<int32_t>(sg, 16), 257);
  EXPECT_EQ(fm.GetSegPage(257), nullptr);
  EXPECT_EQ(fm.GetSegTablePage(256), nullptr);
  ASSERT_NE(fm.GetCache(1), nullptr);
  ASSERT_NE(fm.GetCacheToReady(1), nullptr);
  EXPECT_EQ(fm.GetPageUsedCount(258), 2);
  CPageCache* rec = fm.GetCacheToReady(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Load<int32_t>(rec->data, 0), 0);
  fm.ReleaseCache(0);
  fm.ReleaseCache(1);
  fm.ReleaseCache(1);
  EXPECT_EQ(fm.GetPageUsedCount(258), 0);
  fm.ReleaseCache(1);  // one release too many changes nothing
  EXPECT_EQ(fm.GetPageUsedCount(258), 0);
  // A held page is not deleted when the check is on.
  ASSERT_NE(fm.GetCache(1), nullptr);
  fm.SetCheckRefCountBeforeDel(true);
  EXPECT_FALSE(fm.DeletePage(1));
  fm.SetCheckRefCountBeforeDel(false);
  EXPECT_TRUE(fm.DeletePage(1));
  fm.ReleaseCache(1);
  EXPECT_FALSE(fm.DeletePage(1));
  EXPECT_EQ(fm.GetCache(1), nullptr);
  EXPECT_EQ(fm.GetCache(-1), nullptr);
  EXPECT_EQ(fm.GetCache(88780800), nullptr);
}

// A page that cannot be read gives null, or throws when asked to; the
// manager then refuses to commit.
TEST_F(FileManagerTest, UnreadablePagesFailOrThrow) {
  os::FaultFileSystem fault(&mem_, 1);
  os::ScopedFileSystem scope(&fault);
  CFileManager fm(16, 1048576, 8192, 100);
  ASSERT_TRUE(fm.New(kDb, kLog));
  ASSERT_TRUE(fm.BeginAtom());
  for (int i = 0; i < 40; ++i) fm.NewPage();
  ASSERT_TRUE(fm.EndAtom());
  ASSERT_TRUE(fm.Flush());
  fm.ClearFreeMemory();
  fault.PowerCut();
  EXPECT_EQ(fm.GetCache(3), nullptr);
  fm.InnerSetThrowException(true);
  EXPECT_THROW(fm.GetCache(4), const char*);
  EXPECT_EQ(fm.GetCache(400), nullptr) << "not in use: no throw";
  ASSERT_TRUE(fm.BeginAtom());
  fm.NewPage();
  EXPECT_FALSE(fm.EndAtom());
  EXPECT_FALSE(fm.IsTransactionComplete());
  EXPECT_FALSE(fm.Close());
  fault.Revive();
}

// Two files over one cache keep their pages apart.
TEST_F(FileManagerTest, SharedCacheKeepsFilesApart) {
  CCacheManager cache(32);
  CFileManager a(&cache);
  CFileManager b(&cache);
  ASSERT_TRUE(a.New(u"a.vrd", u"a.log"));
  ASSERT_TRUE(b.New(u"b.vrd", u"b.log"));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a.BeginAtom());
    ASSERT_TRUE(b.BeginAtom());
    int pa = a.NewPage();
    int pb = b.NewPage();
    ASSERT_EQ(pa, pb);
    Fill(a.GetCache(pa), i);
    a.ReleaseChangedCache(pa);
    Fill(b.GetCache(pb), i + 500);
    b.ReleaseChangedCache(pb);
    ASSERT_TRUE(a.EndAtom());
    ASSERT_TRUE(b.EndAtom());
  }
  EXPECT_LE(cache.GetCachedPageCount(), 32);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(HasFill(a.GetCache(i), i));
    a.ReleaseCache(i);
    EXPECT_TRUE(HasFill(b.GetCache(i), i + 500));
    b.ReleaseCache(i);
  }
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(b.Close());
  EXPECT_EQ(cache.GetCachedPageCount(), 0);
}

// Without a protection file changes go straight into the file at commit.
TEST_F(FileManagerTest, UnprotectedFileWritesAtCommit) {
  std::map<int, int> model;
  {
    CFileManager fm(16, 1048576, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, nullptr));
    ASSERT_TRUE(fm.BeginAtom());
    AddFilledPages(fm, 60, &model);
    ASSERT_TRUE(fm.EndAtom());
    fm.CloseFileHandle();
  }
  EXPECT_FALSE(mem_.Exists(kLog));
  EXPECT_EQ(pagestor_test::CheckLayout(Bytes(kDb)), "");
  CFileManager fm(16, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, nullptr));
  ExpectPages(fm, model);
}

// A write-through file pair works like any other and survives a power cut
// after its commit.
TEST_F(FileManagerTest, WriteThroughRoundTrip) {
  os::FaultFileSystem fault(&mem_, 3);
  os::ScopedFileSystem scope(&fault);
  std::map<int, int> model;
  {
    CFileManager fm(16, 1048576, 8192, 100);
    fm.SetWriteThrough(true);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    int page = fm.NewPage();
    Fill(fm.GetCache(page), 3);
    fm.ReleaseChangedCache(page);
    model[page] = 3;
    ASSERT_TRUE(fm.EndAtom());
    fault.PowerCut();
  }
  fault.Revive();
  CFileManager fm(16, 1048576, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, model);
}

// Over more pages than the cache holds, the page that goes is always the
// least recently released one nobody holds; changed pages that go on the way
// are read back as written and survive reopening.
TEST_F(FileManagerTest, CacheEvictsTheLeastRecentlyUsedUnheldPage) {
  std::vector<std::map<int, int>> seeds(1);
  MakeFile(kDb, kLog, 80, 0, &seeds[0]);
  ReadCountingFileSystem counter(&mem_);
  {
    os::ScopedFileSystem scope(&counter);
    CFileManager fm(32, 65536, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    ASSERT_EQ(fm.GetCacheManager()->GetCapacity(), 32);
    ASSERT_EQ(fm.GetCacheManager()->GetCachedPageCount(), 0);
    RunLruModel({&fm}, fm.GetCacheManager(), counter, &seeds, 4000, 11);
    ASSERT_TRUE(fm.Close());
  }
  CFileManager fm(32, 65536, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, seeds[0]);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
}

// A page given back cold (a search done with a leaf) is the first to go from
// a full cache, before pages released normally long before it; a changed
// page keeps its turn, and a cold page used again normally is not cold.
TEST_F(FileManagerTest, ColdReleasesGoFirstUnlessChangedOrUsedAgain) {
  std::map<int, int> seeds;
  MakeFile(kDb, kLog, 80, 0, &seeds);
  ReadCountingFileSystem counter(&mem_);
  os::ScopedFileSystem scope(&counter);
  CFileManager fm(32, 65536, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ASSERT_EQ(fm.GetCacheManager()->GetCapacity(), 32);
  auto stays = [&](int page) {
    const uint64_t before = counter.Reads();
    EXPECT_NE(fm.GetCache(page), nullptr);
    fm.ReleaseCache(page);
    return counter.Reads() == before;
  };
  for (int p = 0; p < 32; ++p) {
    ASSERT_NE(fm.GetCache(p), nullptr);
    fm.ReleaseCache(p);
  }
  // Full from here: every miss pushes one page out. 32 is given back cold,
  // 33 cold but changed, 34 cold and then used again normally.
  ASSERT_TRUE(fm.BeginAtom());
  for (int p = 32; p < 35; ++p) {
    CPageCache* held = fm.GetCacheToReady(p);
    ASSERT_NE(held, nullptr);
    if (p == 33) held->data[100] = 7;
    fm.ReleasePage(held, p == 33, true);
  }
  EXPECT_TRUE(stays(34));
  // 32 went at 33's miss, before 1, the oldest then; 33's and 34's misses
  // took 0 and 1, and this one takes 2.
  EXPECT_FALSE(stays(32));
  for (int p : {3, 33, 34}) EXPECT_TRUE(stays(p)) << p;
  ASSERT_TRUE(fm.EndAtom());
  EXPECT_EQ(fm.GetCache(33)[100], 7);
  fm.ReleaseCache(33);
  ASSERT_TRUE(fm.Close());
}

// Two files over one cache share its one capacity and one recency order: a
// page of either file pushes out the least recently used page of both.
TEST_F(FileManagerTest, SharedCacheEvictsAcrossFilesInOneRecencyOrder) {
  std::vector<std::map<int, int>> seeds(2);
  MakeFile(u"a.vrd", u"a.log", 40, 0, &seeds[0]);
  MakeFile(u"b.vrd", u"b.log", 40, 500, &seeds[1]);
  ReadCountingFileSystem counter(&mem_);
  CCacheManager cache(32);
  {
    os::ScopedFileSystem scope(&counter);
    CFileManager a(&cache);
    CFileManager b(&cache);
    ASSERT_TRUE(a.Open(u"a.vrd", u"a.log"));
    ASSERT_TRUE(b.Open(u"b.vrd", u"b.log"));
    ASSERT_EQ(cache.GetCachedPageCount(), 0);

    // Fill the cache from a alone; each page of b then pushes out a's oldest.
    for (int p = 0; p < 32; ++p) {
      ASSERT_NE(a.GetCache(p), nullptr);
      a.ReleaseCache(p);
    }
    for (int p = 0; p < 8; ++p) {
      ASSERT_NE(b.GetCache(p), nullptr);
      b.ReleaseCache(p);
    }
    EXPECT_EQ(cache.GetCachedPageCount(), 32);
    for (int p : {8, 20, 31}) {
      const uint64_t before = counter.Reads();
      ASSERT_NE(a.GetCache(p), nullptr);
      a.ReleaseCache(p);
      EXPECT_EQ(counter.Reads(), before) << "a's page " << p << " stays";
    }
    for (int p = 0; p < 8; ++p) {
      const uint64_t before = counter.Reads();
      ASSERT_NE(b.GetCache(p), nullptr);
      b.ReleaseCache(p);
      EXPECT_EQ(counter.Reads(), before) << "b's page " << p << " stays";
    }
    a.ClearFreeMemory();
    b.ClearFreeMemory();
    ASSERT_EQ(cache.GetCachedPageCount(), 0);

    RunLruModel({&a, &b}, &cache, counter, &seeds, 4000, 23);
    ASSERT_TRUE(a.Close());
    ASSERT_TRUE(b.Close());
    EXPECT_EQ(cache.GetCachedPageCount(), 0);
  }
  CFileManager a(&cache);
  CFileManager b(&cache);
  ASSERT_TRUE(a.Open(u"a.vrd", u"a.log"));
  ASSERT_TRUE(b.Open(u"b.vrd", u"b.log"));
  ExpectPages(a, seeds[0]);
  ExpectPages(b, seeds[1]);
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
}

// Ten times the cache of changed pages in one atom: each page goes out
// changed, comes back as written, is changed again in the same atom, and all
// of it is in the file after the commit.
// Readers on three threads hold and release pages of a cache far smaller
// than the file, through both release calls, while the writer changes other
// pages in atoms: the readers' misses evict and spill the writer's pages
// under its hands. Every read sees its page, no hold is left over, and the
// writer's last images survive reopening.
TEST_F(FileManagerTest, ConcurrentReadersAndAWriterShareASmallCache) {
  std::map<int, int> seeds;
  MakeFile(kDb, kLog, 120, 0, &seeds);
  {
    CFileManager fm(16, 65536, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    std::atomic<int> bad{0};
    std::vector<std::unique_ptr<os::Thread>> readers;
    for (int t = 0; t < 3; ++t) {
      readers.push_back(std::make_unique<os::Thread>([&fm, &bad, t] {
        std::mt19937 rng(static_cast<uint32_t>(t + 1));
        for (int i = 0; i < 4000; ++i) {
          const int page = static_cast<int>(rng() % 80);
          CPageCache* held = fm.GetCacheToReady(page);
          if (held == nullptr || Load<int32_t>(held->data, 0) != page || !HasFill(held->data, page)) ++bad;
          if (held == nullptr) continue;
          if (i % 2 == 0) {
            fm.ReleasePage(held, false);
          } else {
            fm.ReleaseCache(page);
          }
        }
      }));
    }
    for (int round = 1; round <= 30; ++round) {
      if (round % 10 == 1) {
        ASSERT_TRUE(fm.BeginAtom());
      }
      for (int page = 80; page < 120; ++page) {
        CPageCache* held = fm.GetCacheToReady(page);
        ASSERT_NE(held, nullptr);
        Fill(held->data, 1000 * round + page);
        fm.ReleasePage(held, true);
        seeds[page] = 1000 * round + page;
      }
      if (round % 10 == 0) {
        ASSERT_TRUE(fm.EndAtom());
      }
    }
    for (auto& r : readers) r->Join();
    EXPECT_EQ(bad.load(), 0);
    for (int phys = 0; phys < fm.GetPageCount(); ++phys) ASSERT_EQ(fm.GetPageUsedCount(phys), 0) << phys;
    EXPECT_LE(fm.GetCacheManager()->GetCachedPageCount(), 16);
    ASSERT_TRUE(fm.Close());
  }
  CFileManager fm(16, 65536, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, seeds);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
}

// Threads hold, mark changed and release pages they share and pages of
// their own, through every release call, rewriting their own pages, while
// another reads through a cache far smaller than the file (its misses evict
// and spill) and the main thread grows the file, moving a page when it adds
// a segment; all of them check addresses meanwhile. Every hit sees its page,
// a live page's address lies within the page count, a page not yet made has
// none, no hold is left over, and every rewrite is in the file after the
// commit, though a spill may have taken its page while it was written.
TEST_F(FileManagerTest, HitsMarksMissesAndGrowthOnSeveralThreads) {
  std::map<int, int> seeds;
  MakeFile(kDb, kLog, 200, 0, &seeds);
  CFileManager fm(32, 65536, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  std::atomic<int> bad{0};
  auto checkAddresses = [&fm, &bad](std::mt19937& rng) {
    const int phys = fm.GetPageAddr(static_cast<int>(rng() % 200));
    if (phys < DEF_SEGTABLE_NUM || phys >= fm.GetPageCount()) ++bad;
    if (fm.GetPageAddr(100000 + static_cast<int>(rng() % 1000)) != -1) ++bad;
  };
  ASSERT_TRUE(fm.BeginAtom());
  constexpr int kShared = 4;
  constexpr int kOwn = 4;
  std::vector<std::map<int, int>> own(4);
  for (int t = 0; t < 4; ++t) {
    for (int k = 0; k < kOwn; ++k) own[static_cast<size_t>(t)][kShared + kOwn * t + k] = kShared + kOwn * t + k;
  }
  std::vector<std::unique_ptr<os::Thread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<os::Thread>([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t + 7));
      std::map<int, int>& mine = own[static_cast<size_t>(t)];
      for (int i = 0; i < 3000; ++i) {
        const bool shared = i % 3 == 0;
        const int page = shared ? static_cast<int>(rng() % kShared) : kShared + kOwn * t + static_cast<int>(rng() % kOwn);
        CPageCache* held = fm.GetCacheToReady(page);
        if (held == nullptr || Load<int32_t>(held->data, 0) != page || !HasFill(held->data, shared ? page : mine[page])) {
          ++bad;
        }
        if (held == nullptr) continue;
        if (!shared && i % 5 != 0 && i % 5 != 2) {
          mine[page] = 10000 * (t + 1) + i;
          Fill(held->data, mine[page]);
        }
        switch (i % 5) {
          case 0: fm.ReleasePage(held, false); break;
          case 1: fm.ReleasePage(held, true); break;
          case 2: fm.ReleaseCache(page); break;
          case 3: fm.ReleaseChangedCache(page); break;
          default:
            fm.SetCacheChanged(page);
            fm.ReleaseCache(page);
        }
        checkAddresses(rng);
      }
    }));
  }
  threads.push_back(std::make_unique<os::Thread>([&] {
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
      const int page = 20 + static_cast<int>(rng() % 180);
      CPageCache* held = fm.GetCacheToReady(page);
      if (held == nullptr || Load<int32_t>(held->data, 0) != page || !HasFill(held->data, page)) ++bad;
      if (held != nullptr) fm.ReleasePage(held, false);
      checkAddresses(rng);
    }
  }));
  for (int i = 0; i < 1200; ++i) {
    const int page = fm.NewPage();
    ASSERT_EQ(page, 200 + i);
    Fill(fm.GetCache(page), page);
    fm.ReleaseChangedCache(page);
    seeds[page] = page;
  }
  for (auto& th : threads) th->Join();
  ASSERT_TRUE(fm.EndAtom());
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fm.GetFileTitle().SegCount, 2);
  for (int phys = 0; phys < fm.GetPageCount(); ++phys) ASSERT_EQ(fm.GetPageUsedCount(phys), 0) << phys;
  for (const auto& mine : own) {
    for (const auto& [page, seed] : mine) seeds[page] = seed;
  }
  ExpectAddresses(fm, seeds, 2000);
  ASSERT_TRUE(fm.Close());
  ExpectLayout();
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, seeds);
  ASSERT_TRUE(fm.Close());
}

// A page deleted while held lives on for its holder, whichever release call
// gives it back, and the cache forgets it at the last release.
TEST_F(FileManagerTest, APageDeletedWhileHeldLastsUntilItsLastRelease) {
  std::map<int, int> seeds;
  MakeFile(kDb, kLog, 4, 0, &seeds);
  CFileManager fm(16, 65536, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ASSERT_TRUE(fm.BeginAtom());
  CPageCache* first = fm.GetCacheToReady(3);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(fm.GetCache(3), nullptr);
  // The last page: no other page moves into its place.
  const int cachedBefore = fm.GetCacheManager()->GetCachedPageCount();
  ASSERT_TRUE(fm.DeletePage(3));
  EXPECT_EQ(fm.GetCacheManager()->GetCachedPageCount(), cachedBefore - 1);
  EXPECT_TRUE(HasFill(first->data, 3));
  fm.ReleasePage(first, true);  // nothing left to write: the page is gone
  EXPECT_TRUE(HasFill(first->data, 3));
  fm.ReleaseCache(3);
  fm.ReleaseCache(3);  // one release too many changes nothing
  ASSERT_TRUE(fm.EndAtom());
  seeds.erase(3);
  ExpectPages(fm, seeds);
  ASSERT_TRUE(fm.Close());
}

TEST_F(FileManagerTest, ChangedPagesEvictedInsideOneAtomAreKept) {
  struct Case {
    const char16_t* db;
    const char16_t* log;  // nullptr: unprotected
    int journalLimit;
    bool closeCleanly;    // false: the process is lost after the commit
  };
  const Case cases[] = {
      {u"p1.vrd", u"p1.log", 65536, true},
      {u"p2.vrd", u"p2.log", 1 << 26, false},
      {u"p3.vrd", nullptr, 65536, true},
  };
  constexpr int kCapacity = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(&c - cases));
    std::map<int, int> model;
    {
      CFileManager fm(kCapacity, c.journalLimit, 8192, 100);
      ASSERT_TRUE(fm.New(c.db, c.log));
      ASSERT_TRUE(fm.BeginAtom());
      for (int i = 0; i < 10 * kCapacity; ++i) {
        int page = fm.NewPage();
        ASSERT_GE(page, 0);
        Fill(fm.GetCache(page), i);
        fm.ReleaseChangedCache(page);
        model[page] = i;
        ASSERT_LE(fm.GetCacheManager()->GetCachedPageCount(), kCapacity);
      }
      for (auto& [page, seed] : model) {
        char* img = fm.GetCache(page);
        ASSERT_NE(img, nullptr);
        ASSERT_TRUE(HasFill(img, seed)) << "page " << page;
        seed += 7000;
        Fill(img, seed);
        fm.ReleaseChangedCache(page);
      }
      ExpectPages(fm, model);
      ASSERT_TRUE(fm.EndAtom());
      if (c.closeCleanly) {
        ASSERT_TRUE(fm.Close());
      } else {
        fm.CloseFileHandle();
      }
    }
    CFileManager fm(kCapacity, c.journalLimit, 8192, 100);
    ASSERT_TRUE(fm.Open(c.db, c.log));
    ExpectPages(fm, model);
    ASSERT_TRUE(fm.Close());
    std::string db = Bytes(c.db);
    EXPECT_EQ(pagestor_test::CheckLayout(db), "");
    if (c.log != nullptr) {
      EXPECT_EQ(pagestor_test::CheckProtection(db, Bytes(c.log)), "");
    }
  }
}

// A page changed again after its change was listed is released without the
// cache's mutex; a commit or a spill unlists it, and the next change must
// list it again. Each way of marking a page changed is walked through a
// second change in the same atom, a commit, a change in the next atom and
// one after a spill, and the file is reopened without a clean close.
TEST_F(FileManagerTest, PagesChangedAgainAfterACommitOrASpillAreWrittenAgain) {
  enum class Mark { kReleasePage, kReleaseChanged, kSetChanged };
  const Mark marks[] = {Mark::kReleasePage, Mark::kReleaseChanged, Mark::kSetChanged};
  constexpr int kCapacity = 16;
  for (Mark mark : marks) {
    SCOPED_TRACE(static_cast<int>(mark));
    std::map<int, int> seeds;
    int nextSeed = 1;
    {
      CFileManager fm(kCapacity, 1 << 26, 8192, 100);
      ASSERT_TRUE(fm.New(kDb, kLog));
      auto change = [&](int page) {
        seeds[page] = nextSeed++;
        CPageCache* held = fm.GetCacheToReady(page);
        ASSERT_NE(held, nullptr);
        Fill(held->data, seeds[page]);
        switch (mark) {
          case Mark::kReleasePage: fm.ReleasePage(held, true); break;
          case Mark::kReleaseChanged: fm.ReleaseChangedCache(page); break;
          case Mark::kSetChanged:
            fm.SetCacheChanged(page);
            fm.ReleasePage(held, false);
            break;
        }
      };
      ASSERT_TRUE(fm.BeginAtom());
      for (int i = 0; i < 4; ++i) ASSERT_GE(fm.NewPage(), 0);
      for (int page = 0; page < 4; ++page) change(page);
      for (int page = 0; page < 4; ++page) change(page);
      ASSERT_TRUE(fm.EndAtom());
      ASSERT_TRUE(fm.BeginAtom());
      for (int page = 0; page < 4; ++page) change(page);
      // Filling the cache spills pages 0..3 clean; their next change lists them again.
      for (int i = 0; i < 4 * kCapacity; ++i) {
        const int page = fm.NewPage();
        ASSERT_GE(page, 0);
        change(page);
      }
      for (int page = 0; page < 4; ++page) change(page);
      ASSERT_TRUE(fm.EndAtom());
      fm.CloseFileHandle();
    }
    CFileManager fm(kCapacity, 1 << 26, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    ExpectPages(fm, seeds);
    ASSERT_TRUE(fm.Close());
    ExpectLayout();
  }
}

// Changed pages pushed out of a small cache reach the journal many to a
// write, not one write each, and read back as written. Pages spilled and
// changed again in the same atom take the place of their earlier record, so
// the journal holds about one record per changed page.
TEST_F(FileManagerTest, ChangedPagesLeaveTheCacheInBatches) {
  constexpr int kCapacity = 64;
  constexpr int kPages = 20 * kCapacity;
  SyncCountingFileSystem counter(&mem_);
  os::ScopedFileSystem scope(&counter);
  std::map<int, int> model;
  CFileManager fm(kCapacity, 1 << 26, 8192, 100);
  ASSERT_TRUE(fm.New(kDb, kLog));
  ASSERT_TRUE(fm.BeginAtom());
  const int writesBefore = counter.Get().logWrites;
  AddFilledPages(fm, kPages, &model);
  const int spillWrites = counter.Get().logWrites - writesBefore;
  EXPECT_GT(spillWrites, 0);
  EXPECT_LE(spillWrites * 8, kPages) << spillWrites << " writes";
  ExpectPages(fm, model);
  for (int pass = 1; pass <= 2; ++pass) {
    for (auto& [page, seed] : model) {
      seed += 10000;
      Fill(fm.GetCache(page), seed);
      fm.ReleaseChangedCache(page);
    }
  }
  ExpectPages(fm, model);
  uint64_t journal = 0;
  ASSERT_EQ(mem_.FileSize(kLog, &journal), os::Status::Ok);
  EXPECT_LE(journal, static_cast<uint64_t>(kPages + kCapacity) * (4096 + 64) + 4096);
  ASSERT_TRUE(fm.EndAtom());
  fm.CloseFileHandle();
  ASSERT_TRUE(fm.Open(kDb, kLog));
  ExpectPages(fm, model);
  ASSERT_TRUE(fm.Close());
}

// A checkpoint inside an atom copies each page's committed image into the
// file, whatever the cache holds for it: a page changed in the atom, or held
// and written in place before its holder marks it, must not give its new
// bytes. Unchanged pages still cached are not read back from the journal.
TEST_F(FileManagerTest, ACheckpointInsideAnAtomCopiesOnlyCommittedImages) {
  enum class Page { Unchanged, Evicted, ChangedInTheAtom, HeldAndWrittenInPlace };
  struct Case {
    const char* name;
    Page page;
  };
  const Case cases[] = {
      {"unchanged and cached", Page::Unchanged},
      {"evicted", Page::Evicted},
      {"changed in the atom", Page::ChangedInTheAtom},
      {"held and written in place", Page::HeldAndWrittenInPlace},
  };
  constexpr int kCapacity = 32;
  constexpr int kPages = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCountingFileSystem counter(&mem_);
    os::ScopedFileSystem scope(&counter);
    std::map<int, int> model;
    {
      CFileManager fm(kCapacity, 1 << 26, 8192, 100);
      ASSERT_TRUE(fm.New(kDb, kLog));
      // One atom each: no two images lie in neighbouring records.
      for (int i = 0; i < kPages; ++i) {
        ASSERT_TRUE(fm.BeginAtom());
        const int page = fm.NewPage();
        Fill(fm.GetCache(page), i);
        fm.ReleaseChangedCache(page);
        model[page] = i;
        ASSERT_TRUE(fm.EndAtom());
      }
      const int page = model.begin()->first;
      ASSERT_TRUE(fm.BeginAtom());
      char* held = nullptr;
      switch (c.page) {
        case Page::Unchanged:
          break;
        case Page::Evicted: {
          // Other pages, changed and committed, push the committed ones out.
          std::map<int, int> others;
          ASSERT_TRUE(fm.EndAtom());
          ASSERT_TRUE(fm.BeginAtom());
          AddFilledPages(fm, 2 * kCapacity, &others);
          ASSERT_TRUE(fm.EndAtom());
          ASSERT_TRUE(fm.BeginAtom());
          for (const auto& [p, seed] : others) model[p] = seed;
          break;
        }
        case Page::ChangedInTheAtom:
          Fill(fm.GetCache(page), 777);
          fm.ReleaseChangedCache(page);
          break;
        case Page::HeldAndWrittenInPlace:
          held = fm.GetCache(page);
          Fill(held, 777);
          break;
      }
      const uint64_t readsBefore = counter.Reads();
      ASSERT_TRUE(fm.Flush());
      if (c.page == Page::Unchanged) {
        EXPECT_LT(counter.Reads() - readsBefore, uint64_t{kPages}) << "cached pages were read back";
      }
      if (c.page == Page::Evicted) {
        EXPECT_GT(counter.Reads(), readsBefore);
      }
      if (held != nullptr) fm.ReleaseCache(page);
      // The atom is lost; the checkpoint left the journal empty, so the file
      // alone must hold the committed pages.
      fm.CloseFileHandle();
    }
    CFileManager fm(kCapacity, 1 << 26, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    ExpectPages(fm, model);
    ASSERT_TRUE(fm.Close());
  }
}

// Small edits commit with one sync of the protection file and leave the
// database file alone; only an edit that takes the journal past its limit
// copies it into the file (one more sync, of the file: the journal's new
// epoch goes out with the next commit, beside the old one, and the journal
// is not cut back). Pages evicted from the small cache are read back from the journal,
// and a file whose last epoch overwrote a longer older one reopens exactly,
// after a clean close and after a lost handle alike.
TEST_F(FileManagerTest, SmallEditsCostOneSyncAndTheJournalCheckpointsPastItsLimit) {
  constexpr int kLimit = 256 * 1024;
  constexpr int kCapacity = 16;
  constexpr int kPages = 48;
  constexpr int kPerEdit = 5;
  for (bool closeCleanly : {true, false}) {
    SCOPED_TRACE(closeCleanly);
    SyncCountingFileSystem counter(&mem_);
    os::ScopedFileSystem scope(&counter);
    std::map<int, int> model;
    {
      CFileManager fm(kCapacity, kLimit, 8192, 100);
      ASSERT_TRUE(fm.New(kDb, kLog));
      ASSERT_TRUE(fm.BeginAtom());
      AddFilledPages(fm, kPages, &model);
      ASSERT_TRUE(fm.EndAtom());
      std::vector<int> pages;
      for (const auto& entry : model) pages.push_back(entry.first);
      int checkpoints = 0;
      int edits = 0;
      int lastCheckpoint = 0;
      const int truncatesBefore = counter.Get().logTruncates;
      for (; edits < 200 && checkpoints < 3; ++edits) {
        const SyncCountingFileSystem::Counts before = counter.Get();
        ASSERT_TRUE(fm.BeginAtom());
        for (int i = 0; i < kPerEdit; ++i) {
          int page = pages[(edits * kPerEdit + i * 7) % kPages];
          char* img = fm.GetCache(page);
          ASSERT_NE(img, nullptr);
          model[page] += 1000;
          Fill(img, model[page]);
          fm.ReleaseChangedCache(page);
        }
        ASSERT_TRUE(fm.EndAtom());
        const SyncCountingFileSystem::Counts after = counter.Get();
        if (after.dbSyncs == before.dbSyncs) {
          EXPECT_EQ(after.logSyncs - before.logSyncs, 1) << "edit " << edits;
        } else {
          // The commit and the database file.
          EXPECT_EQ(after.dbSyncs - before.dbSyncs, 1) << "edit " << edits;
          EXPECT_EQ(after.logSyncs - before.logSyncs, 1) << "edit " << edits;
          // Since the last checkpoint no earlier edit had passed the limit.
          if (checkpoints > 0) {
            EXPECT_GE((edits - lastCheckpoint + 1) * kPerEdit * (4096 + 64), kLimit - 2 * 4096) << "edit " << edits;
          }
          lastCheckpoint = edits + 1;
          ++checkpoints;
        }
        if (edits % 9 == 0) ExpectPages(fm, model);  // most pages come from the journal
      }
      EXPECT_EQ(checkpoints, 3);
      EXPECT_EQ(counter.Get().logTruncates, truncatesBefore);
      // Two epochs side by side at most.
      EXPECT_LE(Bytes(kLog).size(), static_cast<size_t>(4096 + 2 * (kLimit + (kPerEdit + 3) * (4096 + 64))));
      // A short last epoch over the longer stale one.
      ASSERT_TRUE(fm.BeginAtom());
      Fill(fm.GetCache(pages[0]), model[pages[0]] += 1000);
      fm.ReleaseChangedCache(pages[0]);
      ASSERT_TRUE(fm.EndAtom());
      ExpectPages(fm, model);
      if (closeCleanly) {
        ASSERT_TRUE(fm.Close());
        EXPECT_EQ(Bytes(kLog).size(), 4096u);
      } else {
        fm.CloseFileHandle();
      }
    }
    CFileManager fm(kCapacity, kLimit, 8192, 100);
    ASSERT_TRUE(fm.Open(kDb, kLog));
    ExpectPages(fm, model);
    ASSERT_TRUE(fm.Close());
    ExpectLayout();
  }
}

// The protection file's writes as a disk might keep them at a power cut:
// what the last sync made durable, then any of the later writes. A cut
// image leaves out the header page writes since the last sync and `count`
// of the other writes from the `from`-th on, and keeps the rest. A failed
// sync drops the writes since the one before (the system marks such pages
// clean) while the syncs after it succeed. The database file is watched
// too: what its last sync made durable, and whether it was written since.
class UnsyncedJournal : public vorntest::ForwardingFileSystem {
 public:
  explicit UnsyncedJournal(os::MemFileSystem* base) : ForwardingFileSystem(base), mem_(base) {}
  // Called at every write of the protection file, after it, with its size.
  std::function<void(size_t)> onWrite;
  bool failNextSync = false;
  const std::string& Durable() const { return durable_; }
  const std::string& DbDurable() const { return dbDurable_; }
  bool HeaderUnsynced() const {
    return std::any_of(unsynced_.begin(), unsynced_.end(), [](const auto& w) { return w.first == 0; });
  }
  // A new epoch whose header is not durable yet: the header written and not
  // synced, or still to be written after a checkpoint's unsynced copy.
  bool EpochPending() const { return HeaderUnsynced() || dbUnsynced_; }
  // Writes since the last sync, the header's left out.
  size_t Records() const {
    return static_cast<size_t>(std::count_if(unsynced_.begin(), unsynced_.end(), [](const auto& w) { return w.first != 0; }));
  }
  std::string Cut(size_t from, size_t count) const {
    std::string image = durable_;
    size_t i = 0;
    for (const auto& [at, bytes] : unsynced_) {
      if (at == 0) continue;
      const size_t n = i++;
      if (n >= from && n < from + count) continue;
      if (image.size() < at + bytes.size()) image.resize(at + bytes.size(), '\0');
      image.replace(at, bytes.size(), bytes);
    }
    return image;
  }
  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    std::unique_ptr<os::File> inner;
    const os::Status st = base()->Open(path, mode, options, &inner);
    if (st != os::Status::Ok) return st;
    if (path == kLog) {
      durable_.clear();
      mem_->GetContents(kLog, &durable_);
      unsynced_.clear();
      *out = std::make_unique<Watched>(std::move(inner), this);
    } else if (path == kDb) {
      dbDurable_.clear();
      mem_->GetContents(kDb, &dbDurable_);
      dbUnsynced_ = false;
      *out = std::make_unique<WatchedDb>(std::move(inner), this);
    } else {
      *out = std::move(inner);
    }
    return st;
  }

 private:
  class WatchedDb : public vorntest::ForwardingFile {
   public:
    WatchedDb(std::unique_ptr<os::File> inner, UnsyncedJournal* owner) : ForwardingFile(std::move(inner)), owner_(owner) {}
    os::Status Write(uint64_t offset, const void* buf, size_t n) override {
      const os::Status st = ForwardingFile::Write(offset, buf, n);
      if (st == os::Status::Ok) owner_->dbUnsynced_ = true;
      return st;
    }
    os::Status Sync() override {
      const os::Status st = ForwardingFile::Sync();
      if (st == os::Status::Ok) {
        owner_->dbDurable_.clear();
        owner_->mem_->GetContents(kDb, &owner_->dbDurable_);
        owner_->dbUnsynced_ = false;
      }
      return st;
    }

   private:
    UnsyncedJournal* owner_;
  };

  class Watched : public vorntest::ForwardingFile {
   public:
    Watched(std::unique_ptr<os::File> inner, UnsyncedJournal* owner) : ForwardingFile(std::move(inner)), owner_(owner) {}
    os::Status Write(uint64_t offset, const void* buf, size_t n) override {
      const os::Status st = ForwardingFile::Write(offset, buf, n);
      if (st == os::Status::Ok) {
        owner_->unsynced_.emplace_back(offset, std::string(static_cast<const char*>(buf), n));
        if (owner_->onWrite) owner_->onWrite(n);
      }
      return st;
    }
    os::Status Truncate(uint64_t size) override {
      const os::Status st = ForwardingFile::Truncate(size);
      if (st == os::Status::Ok) {
        owner_->Synced();  // a cut back is followed by a sync at once
        owner_->durable_.resize(size);
      }
      return st;
    }
    os::Status Sync() override {
      if (owner_->failNextSync) {
        owner_->failNextSync = false;
        owner_->unsynced_.clear();
        return os::Status::IO;
      }
      const os::Status st = ForwardingFile::Sync();
      if (st == os::Status::Ok) owner_->Synced();
      return st;
    }

   private:
    UnsyncedJournal* owner_;
  };
  void Synced() {
    for (const auto& [at, bytes] : unsynced_) {
      if (durable_.size() < at + bytes.size()) durable_.resize(at + bytes.size(), '\0');
      durable_.replace(at, bytes.size(), bytes);
    }
    unsynced_.clear();
  }
  os::MemFileSystem* mem_;
  std::string durable_;
  std::vector<std::pair<uint64_t, std::string>> unsynced_;
  std::string dbDurable_;
  bool dbUnsynced_ = false;
};

// Past its limit a journal starts a new epoch whose header is synced only by
// the next commit. Until then a power cut may keep the old header and any
// records written since: the new epoch's records must not have overwritten
// the old epoch's, whose replay would otherwise stop part way and take pages
// back in time. The checkpoint's copy into the file may be lost with it, or
// not. Every such cut reopens as the last commit or the one in flight.
TEST_F(FileManagerTest, AnEpochWhoseHeaderIsLostLeavesTheOldOneWhole) {
  constexpr int kLimit = 64 * 1024;
  constexpr int kPages = 24;
  UnsyncedJournal journal(&mem_);
  os::ScopedFileSystem scope(&journal);
  CFileManager fm(8, kLimit, 8192, 100);
  ASSERT_TRUE(fm.New(kDb, kLog));
  std::map<int, int> model;
  ASSERT_TRUE(fm.BeginAtom());
  AddFilledPages(fm, kPages, &model);
  ASSERT_TRUE(fm.EndAtom());
  std::map<int, int> next;
  int edit = 0;
  int epochs = 0;
  int cuts = 0;
  // The disk after a cut opens as the last commit or the one in flight.
  auto check = [&](const std::string& db, const std::string& log) {
    os::MemFileSystem disk;
    os::ScopedFileSystem cutScope(&disk);
    disk.SetContents(kDb, db);  // only a checkpoint writes it
    disk.SetContents(kLog, log);
    CFileManager reopened(8, kLimit, 8192, 100);
    ASSERT_TRUE(reopened.Open(kDb, kLog));
    bool matches[2] = {true, true};
    for (int k = 0; k < 2; ++k) {
      for (const auto& [page, seed] : k == 0 ? model : next) {
        char* img = reopened.GetCache(page);
        ASSERT_NE(img, nullptr);
        matches[k] = matches[k] && HasFill(img, seed);
        reopened.ReleaseCache(page);
      }
    }
    ASSERT_TRUE(matches[0] || matches[1]);
    ASSERT_TRUE(reopened.Close());
    ++cuts;
  };
  // At each commit record written before the new epoch's header is synced:
  // runs of its atom's writes lost, or all from one on.
  journal.onWrite = [&](size_t bytes) {
    if (bytes != 64 || !journal.EpochPending()) return;
    const size_t writes = journal.Records();
    const std::string dbNow = Bytes(kDb);
    for (const std::string* db : {&journal.DbDurable(), &dbNow}) {
      for (size_t from = 0; from < writes; ++from) {
        for (size_t count : {size_t{1}, size_t{2}, size_t{3}, writes - from}) {
          SCOPED_TRACE("edit " + std::to_string(edit) + ", writes " + std::to_string(from) + " + " +
                       std::to_string(count) + (db == &dbNow ? ", copy kept" : ", copy lost"));
          check(*db, journal.Cut(from, count));
        }
      }
    }
  };
  for (; edit < 80 && !HasFatalFailure(); ++edit) {
    // Atoms of 1 to 10 pages, so that a large one may follow small ones
    // that it writes over, and at every third new epoch a first atom of
    // every page, longer than the room before the old epoch; pages leave the
    // small cache mid-atom.
    if (journal.EpochPending()) ++epochs;
    const int changes = journal.EpochPending() && epochs % 3 == 0 ? kPages : 1 + (edit * 7) % 10;
    std::vector<int> pages;
    next = model;
    for (int i = 0; i < changes; ++i) {
      pages.push_back((edit * 5 + i * 7) % kPages);
      next[pages.back()] += 1000;
    }
    ASSERT_TRUE(fm.BeginAtom());
    for (int page : pages) {
      Fill(fm.GetCache(page), next[page]);
      fm.ReleaseChangedCache(page);
    }
    ASSERT_TRUE(fm.EndAtom());
    model = next;
  }
  journal.onWrite = nullptr;
  EXPECT_GE(cuts, 100) << "the edits passed the limit too seldom";
  ASSERT_TRUE(fm.Close());
}

// A new epoch's header waits for the next commit's sync. When that sync
// fails it may have lost the header, and the commit that follows must write
// it again: else a power cut keeps the old header, and the commits of the
// new epoch, each answered as done, are lost.
TEST_F(FileManagerTest, ADeferredHeaderLostWithAFailedSyncIsWrittenAgain) {
  constexpr int kLimit = 64 * 1024;
  constexpr int kPages = 24;
  UnsyncedJournal journal(&mem_);
  os::ScopedFileSystem scope(&journal);
  CFileManager fm(64, kLimit, 8192, 100);
  ASSERT_TRUE(fm.New(kDb, kLog));
  std::map<int, int> model;
  ASSERT_TRUE(fm.BeginAtom());
  AddFilledPages(fm, kPages, &model);
  ASSERT_TRUE(fm.EndAtom());
  int failed = 0;
  for (int edit = 0; edit < 200 && failed < 3; ++edit) {
    // The pages of a failed commit stay changed and go with the next one.
    const bool fail = journal.EpochPending();
    journal.failNextSync = fail;
    ASSERT_TRUE(fm.BeginAtom());
    for (int i = 0; i < 1 + edit % 5; ++i) {
      const int page = (edit * 5 + i * 7) % kPages;
      Fill(fm.GetCache(page), model[page] += 1000);
      fm.ReleaseChangedCache(page);
    }
    ASSERT_EQ(fm.EndAtom(), !fail) << edit;
    if (fail) ++failed;
  }
  ASSERT_EQ(failed, 3) << "the edits passed the limit too seldom";
  // Three more commits that succeed, then the power goes.
  for (int edit = 0; edit < 3; ++edit) {
    const int page = std::next(model.begin(), edit)->first;
    ASSERT_TRUE(fm.BeginAtom());
    Fill(fm.GetCache(page), model[page] += 1000);
    fm.ReleaseChangedCache(page);
    ASSERT_TRUE(fm.EndAtom());
  }
  os::MemFileSystem disk;
  os::ScopedFileSystem cutScope(&disk);
  disk.SetContents(kDb, journal.DbDurable());
  disk.SetContents(kLog, journal.Durable());
  CFileManager reopened(64, kLimit, 8192, 100);
  ASSERT_TRUE(reopened.Open(kDb, kLog));
  ExpectPages(reopened, model);
  ASSERT_TRUE(reopened.Close());
}

// A journal cut back to its header page keeps a header that names where its
// epoch begins past the end when the power fails after the new header is
// written and before the records of the commit that writes it: it holds
// nothing to replay, since the checkpoint before made the file whole (synced
// just before that header), and opens as the commit before.
TEST_F(FileManagerTest, AJournalWhoseEpochBeginsPastItsEndOpensEmpty) {
  constexpr int kLimit = 64 * 1024;
  std::map<int, int> model;
  std::map<int, int> before;
  {
    SyncCountingFileSystem counter(&mem_);
    os::ScopedFileSystem scope(&counter);
    CFileManager fm(8, kLimit, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    AddFilledPages(fm, 12, &model);
    ASSERT_TRUE(fm.EndAtom());
    // Edits until one writes the header of an epoch after the old one's records.
    for (int edit = 0; edit < 100; ++edit) {
      const int dbSyncs = counter.Get().dbSyncs;
      before = model;
      ASSERT_TRUE(fm.BeginAtom());
      const int page = edit % 12;
      Fill(fm.GetCache(page), model[page] += 1000);
      fm.ReleaseChangedCache(page);
      ASSERT_TRUE(fm.EndAtom());
      const std::string log = Bytes(kLog);
      if (counter.Get().dbSyncs != dbSyncs && Load<int32_t>(log.data(), 8) == 2) break;
    }
    fm.CloseFileHandle();
  }
  std::string log = Bytes(kLog);
  ASSERT_EQ(Load<int32_t>(log.data(), 8), 2) << "no epoch began after an older one";
  ASSERT_GT(Load<uint64_t>(log.data(), 100), 4096u);
  log.resize(4096);
  mem_.SetContents(kLog, log);
  model = before;
  CFileManager fm(8, kLimit, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog)) << fm.GetLastError();
  ExpectPages(fm, model);
  ASSERT_TRUE(fm.BeginAtom());
  Fill(fm.GetCache(0), model[0] += 1000);
  fm.ReleaseChangedCache(0);
  ASSERT_TRUE(fm.EndAtom());
  ASSERT_TRUE(fm.Close());
  CFileManager again(8, kLimit, 8192, 100);
  ASSERT_TRUE(again.Open(kDb, kLog));
  ExpectPages(again, model);
  ASSERT_TRUE(again.Close());
}

// The database file's sync fails at the commit after a checkpoint that
// left its copy unsynced. The edit fails; reopening (with
// the file as written, and with the file as last synced) gives the last
// commit that answered true.
class FailingDbSync : public vorntest::ForwardingFileSystem {
 public:
  explicit FailingDbSync(os::MemFileSystem* base) : ForwardingFileSystem(base), mem_(base) {}
  bool failDbSync = false;
  bool dbUnsynced = false;
  int dbSyncFailures = 0;
  std::string dbDurable;
  os::Status Open(std::u16string_view path, os::OpenMode mode, const os::OpenOptions& options,
                  std::unique_ptr<os::File>* out) override {
    std::unique_ptr<os::File> inner;
    os::Status st = base()->Open(path, mode, options, &inner);
    if (st != os::Status::Ok) return st;
    if (path == kDb) {
      dbDurable.clear();
      mem_->GetContents(kDb, &dbDurable);
      *out = std::make_unique<Db>(std::move(inner), this);
    } else {
      *out = std::move(inner);
    }
    return st;
  }

 private:
  class Db : public vorntest::ForwardingFile {
   public:
    Db(std::unique_ptr<os::File> inner, FailingDbSync* o) : ForwardingFile(std::move(inner)), o_(o) {}
    os::Status Write(uint64_t off, const void* buf, size_t n) override {
      const os::Status st = ForwardingFile::Write(off, buf, n);
      if (st == os::Status::Ok) o_->dbUnsynced = true;
      return st;
    }
    os::Status Sync() override {
      if (o_->failDbSync) {
        ++o_->dbSyncFailures;
        return os::Status::IO;
      }
      const os::Status st = ForwardingFile::Sync();
      if (st == os::Status::Ok) {
        o_->dbDurable.clear();
        o_->mem_->GetContents(kDb, &o_->dbDurable);
        o_->dbUnsynced = false;
      }
      return st;
    }

   private:
    FailingDbSync* o_;
  };
  os::MemFileSystem* mem_;
};

TEST_F(FileManagerTest, AFailedSyncOfACheckpointsCopyKeepsTheLastCommit) {
  constexpr int kLimit = 64 * 1024;
  std::map<int, int> model;
  std::map<int, int> committed;
  std::string dbDurable, log;
  bool failed = false;
  {
    FailingDbSync fs(&mem_);
    os::ScopedFileSystem scope(&fs);
    CFileManager fm(8, kLimit, 8192, 100);
    ASSERT_TRUE(fm.New(kDb, kLog));
    ASSERT_TRUE(fm.BeginAtom());
    AddFilledPages(fm, 12, &model);
    ASSERT_TRUE(fm.EndAtom());
    committed = model;
    for (int edit = 0; edit < 200 && !failed; ++edit) {
      fs.failDbSync = fs.dbUnsynced;
      ASSERT_TRUE(fm.BeginAtom());
      for (int k = 0; k < 3; ++k) {
        const int page = (edit * 3 + k) % 12;
        Fill(fm.GetCache(page), model[page] += 1000);
        fm.ReleaseChangedCache(page);
      }
      const bool ok = fm.EndAtom();
      if (fs.failDbSync) {
        EXPECT_FALSE(ok) << "a failed sync of the file answered true";
        EXPECT_GT(fs.dbSyncFailures, 0);
        failed = true;
      } else {
        ASSERT_TRUE(ok);
        committed = model;
      }
    }
    ASSERT_TRUE(failed) << "no checkpoint left its copy unsynced";
    EXPECT_TRUE(fm.IsFailed());
    // Nothing more may be written, nor any later atom reported as done.
    EXPECT_FALSE(fm.BeginAtom() && fm.EndAtom() && !fm.IsFailed());
    dbDurable = fs.dbDurable;
    log = Bytes(kLog);
    fm.Close();
  }
  // As written (no power cut).
  {
    CFileManager fm(8, kLimit, 8192, 100);
    std::string db = Bytes(kDb);
    ASSERT_TRUE(fm.Open(kDb, kLog)) << fm.GetLastError();
    ExpectPages(fm, committed);
    fm.CloseFileHandle();
    mem_.SetContents(kDb, db);
    mem_.SetContents(kLog, log);
  }
  // As last synced (power cut; the journal as written, all of it).
  mem_.SetContents(kDb, dbDurable);
  mem_.SetContents(kLog, log);
  CFileManager fm(8, kLimit, 8192, 100);
  ASSERT_TRUE(fm.Open(kDb, kLog)) << fm.GetLastError();
  ExpectPages(fm, committed);
  ASSERT_TRUE(fm.Close());
}

}  // namespace
