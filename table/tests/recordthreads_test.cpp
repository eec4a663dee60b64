// What calculation workers and the editing thread share without a common
// lock: record cache lookups beside a writer, cached handles mapped and
// freed by several threads at once, and the record commands' blocks taken
// on one thread and given back on another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "field/field.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "table/record.h"
#include "table/recordcache.h"
#include "table/recordcommands.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"
#include "vorn/vorndbmgr.h"

namespace {

using namespace qor;

struct Probe : CDBRecordForCacheEx {
  Probe() : CDBRecordForCacheEx(nullptr, FileAddress{-1, 0}) {}
};

// Readers look up records that stay while a writer adds and removes others
// in the same and in new slots and chunks: a stable record is always found,
// a changing address gives its own record or nothing.
TEST(RecordCacheThreads, FindBesideAddAndRemoveSeesWhole) {
  constexpr int kStable = 512;
  constexpr int kRounds = 200;
  VORNRecordCacheArrayListArray cache(nullptr);
  std::deque<Probe> stable(kStable);
  auto stableAt = [](int i) { return FileAddress{i * 37 % 6000, 16 * (i % 8)}; };
  for (int i = 0; i < kStable; ++i) cache.Add(stableAt(i), &stable[static_cast<size_t>(i)]);
  // Changing addresses sit beside the stable ones and in chunks and slots
  // the stable ones never use.
  auto changingAt = [](int i) { return FileAddress{(i * 53 + 1) % 9000 + (i % 3) * 2048, 16 * (i % 11) + 8}; };
  constexpr int kChanging = 300;
  std::deque<Probe> changing(kChanging);

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int i = r;
      while (!done.load(std::memory_order_acquire)) {
        i = (i + 7) % kStable;
        if (cache.Find(stableAt(i)) != &stable[static_cast<size_t>(i)]) faults.fetch_add(1);
        const int c = i % kChanging;
        CDBRecord* seen = cache.Find(changingAt(c));
        if (seen != nullptr && seen != &changing[static_cast<size_t>(c)]) faults.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int c = 0; c < kChanging; ++c) cache.Add(changingAt(c), &changing[static_cast<size_t>(c)]);
    for (int c = 0; c < kChanging; ++c) EXPECT_TRUE(cache.Remove(changingAt(c))) << c;
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
  for (int c = 0; c < kChanging; ++c) EXPECT_EQ(cache.Find(changingAt(c)), nullptr);
  for (int i = 0; i < kStable; ++i) EXPECT_EQ(cache.Find(stableAt(i)), &stable[static_cast<size_t>(i)]);
}

// Threads map and free the same few cached records, so that each handle's
// bytes are mapped and released again and again beside other users: every
// mapping shows the record's own value, and when all are done no handle is
// counted, none holds bytes and every page can go.
TEST(CachedHandleThreads, MapAndFreeBesideOtherUsersKeepCountAndBytes) {
  vorntest::DbFixture db(vorntest::DbOptions().RecordCache());
  CDBTable* t = db->GetTable(db->AddTable(u"T", TABLETYPE_NORMAL));
  CDBField* value = t->GetField(t->AddField(u"A", FIELDTYPE_INT));
  constexpr int kRecords = 6;
  std::vector<FileAddress> at;
  db->BeginAtom();
  for (int i = 0; i < kRecords; ++i) {
    at.push_back(t->NewRecord());
    ASSERT_TRUE(t->AddRecord(at.back(), true));
    RecordFreeGuard r(t->CreateRecordMap(at.back()));
    value->DirectSetInteger(r.get(), 1000 + i);
  }
  ASSERT_TRUE(db->EndAtom());

  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 3000; ++round) {
        const int i = (round + k) % kRecords;
        // Sometimes a second map of the same record while the first is held.
        CDBRecord* r = t->CreateRecordMap(at[static_cast<size_t>(i)]);
        CDBRecord* again = round % 3 == 0 ? t->CreateRecordMap(at[static_cast<size_t>(i)]) : nullptr;
        if (r == nullptr || r->Data() == nullptr || value->DirectGetInteger(r) != 1000 + i) faults.fetch_add(1);
        if (again != nullptr) again->Free();
        if (r != nullptr) r->Free();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  CFileManager* fm = t->RecordBlock()->GetFileManager();
  fm->SetCheckRefCountBeforeDel(true);
  for (const FileAddress& a : at) {
    RecordFreeGuard r(t->CreateRecordMap(a));
    auto* cached = static_cast<CDBRecordForCache*>(r.get());
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->MapCount(), 1) << "only this map is counted";
  }
  for (const FileAddress& a : at) {
    RecordFreeGuard r(t->CreateRecordMap(a));
    r.get()->Free();
    r.Disarm();
    EXPECT_EQ(r.get()->Data(), nullptr) << "the last free released the bytes";
  }
  EXPECT_TRUE(fm->DeletePage(at[0].page)) << "no page is held";
}

constexpr size_t kBlockSize = sizeof(CUpdateRecordCommand);

// Blocks given back come out again, none twice: on one thread, after
// another thread gave them back and ended, and while threads take, fill,
// check and give back at once.
TEST(RecordCommandBlockThreads, BlocksAreNeverHandedOutTwiceNorLost) {
  constexpr int kCount = 1000;  // more than a thread keeps for itself
  std::vector<void*> first;
  for (int i = 0; i < kCount; ++i) first.push_back(RecordCommandBlocks::Take(kBlockSize));
  EXPECT_EQ(std::set<void*>(first.begin(), first.end()).size(), first.size());

  // Given back on a thread that ends: its list goes back to the shared one.
  std::thread([&] {
    for (void* b : first) RecordCommandBlocks::Give(b, kBlockSize);
  }).join();
  // This thread's own short list may serve first; past it come the blocks
  // the ended thread gave back.
  constexpr int kOwnListAtMost = 256;
  std::vector<void*> again;
  for (int i = 0; i < kCount + kOwnListAtMost; ++i) again.push_back(RecordCommandBlocks::Take(kBlockSize));
  const std::set<void*> taken(again.begin(), again.end());
  EXPECT_EQ(taken.size(), again.size());
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [&](void* b) { return taken.count(b) == 1; }))
      << "the blocks given back serve the next takes";
  for (void* block : again) RecordCommandBlocks::Give(block, kBlockSize);

  // Each thread marks its blocks and checks the mark before giving them
  // back, sometimes to another thread's list through a shared hand-over.
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> held;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 40 + t * 50; ++i) {
          auto* block = static_cast<unsigned char*>(RecordCommandBlocks::Take(kBlockSize));
          std::memset(block, t + 1, kBlockSize);
          held.push_back(block);
        }
        for (unsigned char* block : held) {
          if (std::count(block, block + kBlockSize, static_cast<unsigned char>(t + 1)) !=
              static_cast<long>(kBlockSize)) {
            overlaps.fetch_add(1);
          }
          RecordCommandBlocks::Give(block, kBlockSize);
        }
        held.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
