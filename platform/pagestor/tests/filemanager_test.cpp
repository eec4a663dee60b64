#include "platform/pagestor/filemanager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "platform/os/fault_file.h"
#include "platform/pagestor/tests/layout_check.h"

namespace {

constexpr const char16_t* kDb = u"test.vrd";
constexpr const char16_t* kLog = u"test.log";

int32_t Word(const char* p, int off) {
  int32_t v;
  std::memcpy(&v, p + off, 4);
  return v;
}

void PutWord(std::string* b, size_t off, int32_t v) { std::memcpy(b->data() + off, &v, 4); }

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

  // Every page of the model reads back with its title and pattern.
  void ExpectPages(CFileManager& fm, const std::map<int, int>& model) {
    for (const auto& [page, seed] : model) {
      char* img = fm.GetCache(page);
      ASSERT_NE(img, nullptr) << "page " << page;
      EXPECT_EQ(Word(img, 0), page);
      EXPECT_TRUE(HasFill(img, seed)) << "page " << page;
      fm.ReleaseCache(page);
    }
  }

  void ExpectLayout() {
    std::string db = Bytes(kDb);
    EXPECT_EQ(pagestor_test::CheckLayout(db), "");
    EXPECT_EQ(pagestor_test::CheckProtection(db, Bytes(kLog)), "");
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
  EXPECT_EQ(Word(img, 0), 0);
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
  EXPECT_EQ(Word(db.data(), 36), 0) << "closed completely";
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
      for (int i = 0; i < 40; ++i) {
        int page = fm.NewPage();
        Fill(fm.GetCache(page), i);
        fm.ReleaseChangedCache(page);
        before[page] = i;
      }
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
    for (int i = 0; i < 30; ++i) {
      int page = fm.NewPage();
      Fill(fm.GetCache(page), i);
      fm.ReleaseChangedCache(page);
      model[page] = i;
    }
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
      {"FileCount huge", [](std::string* b) { PutWord(b, 16, 0x7FFFFFF0); }, PAGESTOR_ERR_SIZE},
      {"PageCount above FileCount", [](std::string* b) { PutWord(b, 20, 1000); }, PAGESTOR_ERR_HEADER},
      {"255 segment tables", [](std::string* b) { PutWord(b, 40, 255); }, PAGESTOR_ERR_SEGTABLE},
      {"StartSegTablePage 300", [](std::string* b) { PutWord(b, 28, 300); }, PAGESTOR_ERR_SEGTABLE},
      {"StartSegTablePage -1", [](std::string* b) { PutWord(b, 28, -1); }, PAGESTOR_ERR_SEGTABLE},
      {"FirstSegTablePage -2", [](std::string* b) { PutWord(b, 32, -2); }, PAGESTOR_ERR_SEGTABLE},
      {"SegCount 2", [](std::string* b) { PutWord(b, 24, 2); }, PAGESTOR_ERR_SEGTABLE},
      {"entry count 341", [=](std::string* b) { PutWord(b, table, 341); }, PAGESTOR_ERR_SEGTABLE},
      {"free entry 340", [=](std::string* b) { PutWord(b, table + 4, 340); }, PAGESTOR_ERR_SEGTABLE},
      {"free entry loop", [=](std::string* b) {
         PutWord(b, table, 2);
         PutWord(b, table + 4, 1);
         PutWord(b, table + 16 + 12 + 8, 1);
       }, PAGESTOR_ERR_SEGTABLE},
      {"segment page address 5", [=](std::string* b) { PutWord(b, table + 16, 5); }, PAGESTOR_ERR_SEGTABLE},
      {"used count 1021", [=](std::string* b) { PutWord(b, seg + 4, 1021); }, PAGESTOR_ERR_SEGTABLE},
      {"allocated count 1021", [=](std::string* b) { PutWord(b, seg + 8, 1021); }, PAGESTOR_ERR_SEGTABLE},
      {"free slot 1020", [=](std::string* b) { PutWord(b, seg + 12, 1020); }, PAGESTOR_ERR_SEGTABLE},
      {"free slot loop", [=](std::string* b) {
         PutWord(b, seg + 12, 0);
         PutWord(b, seg + 16, 0);
       }, PAGESTOR_ERR_SEGTABLE},
      {"slot outside pages", [=](std::string* b) { PutWord(b, seg + 16, 9999); }, PAGESTOR_ERR_SEGTABLE},
      {"two slots one page", [=](std::string* b) { PutWord(b, seg + 20, 257); }, PAGESTOR_ERR_SEGTABLE},
      {"slot on a segment page", [=](std::string* b) { PutWord(b, seg + 16, 256); }, PAGESTOR_ERR_SEGTABLE},
      {"table beyond start not empty", [](std::string* b) { PutWord(b, 2 * 4096, 3); }, PAGESTOR_ERR_SEGTABLE},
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
  PutWord(&b, 16, 257);
  PutWord(&b, 20, 257);
  PutWord(&b, 24, 1);
  PutWord(&b, 28, 1);
  PutWord(&b, 32, 0);
  const size_t t0 = 4096;
  PutWord(&b, t0, 340);
  PutWord(&b, t0 + 4, 0);
  for (int s = 0; s < 339; ++s) PutWord(&b, t0 + 16 + 12 * s + 8, s + 1 < 339 ? s + 1 : -1);
  PutWord(&b, t0 + 16 + 12 * 339, 256);
  const size_t seg = 257 * 4096;
  PutWord(&b, seg + 12, -1);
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
  EXPECT_EQ(Word(st, 0), 1);       // one entry handed out
  EXPECT_EQ(Word(st, 16), 256);    // its segment page
  const char* sg = fm.GetSegPage(256);
  ASSERT_NE(sg, nullptr);
  EXPECT_EQ(Word(sg, 4), 2);
  EXPECT_EQ(Word(sg, 16), 257);
  EXPECT_EQ(fm.GetSegPage(257), nullptr);
  EXPECT_EQ(fm.GetSegTablePage(256), nullptr);
  ASSERT_NE(fm.GetCache(1), nullptr);
  ASSERT_NE(fm.GetCacheToReady(1), nullptr);
  EXPECT_EQ(fm.GetPageUsedCount(258), 2);
  CPageCache* rec = fm.GetCacheToReady(0);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(Word(rec->data, 0), 0);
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
    for (int i = 0; i < 60; ++i) {
      int page = fm.NewPage();
      Fill(fm.GetCache(page), i);
      fm.ReleaseChangedCache(page);
      model[page] = i;
    }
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

}  // namespace
