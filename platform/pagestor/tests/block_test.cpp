/*
 * Exercises the item allocator CBlock over a CFileManager on an in-memory file system, with items
 * from zero bytes up to 10 MiB. Tests write generated bytes inside an atom, end it, read them back
 * and reopen the file so that the same bytes have to come from storage. CheckAddress looks past
 * the block at the raw page headers. Other tests damage pages by hand, read from several threads,
 * or follow a cached object through moving, dropping and the end of its block.
 */
#include "platform/pagestor/block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "platform/os/fault_file.h"
#include "platform/os/thread.h"
#include "platform/pagestor/tests/layout_check.h"
#include "platform/utilon/bytes.h"

namespace {

constexpr const char16_t* kDb = u"block.vrd";
constexpr const char16_t* kLog = u"block.log";

// A linear congruential generator gives the same bytes for the same n and seed, so runs are
// repeatable. The top byte of each state is used because the low bits of such a generator repeat
// after short periods.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The rules an item address must pass in a healthy file.
std::string CheckAddress(CFileManager& fm, FileAddress a) {
  if (a.page < 0 || a.offset % 4 != 0 || a.offset < 16 || a.offset > 4095) return "bad address";
  int phys = fm.GetPageAddr(a.page);
  if (phys < 256 || phys > fm.GetPageCount()) return "bad physical page";
  char* img = fm.GetCache(a.page);
  if (img == nullptr) return "unreadable";
  std::string err;
  // Offset 16 marks a large block: each page holds 4080 bytes after a 16-byte header with its own
  // page number at 0 and the next page at 12; the first page has the whole length at 4. Slot items
  // start at 28 or later, behind a longer header.
  if (a.offset == 16) {
    int page = a.page;
    int remain = utilon::Load<int32_t>(img, 4);
    if (remain < 4080) err = "large block shorter than 4080";
    fm.ReleaseCache(page);
    // Each round takes 4080 off the length, so the walk ends even when the chain loops. A length
    // of 9000 goes to 4920 and then 840, which makes three pages.
    while (err.empty()) {
      img = fm.GetCache(page);
      if (img == nullptr) return "chain unreadable";
      int title = utilon::Load<int32_t>(img, 0);
      int next = utilon::Load<int32_t>(img, 12);
      fm.ReleaseCache(page);
      if (title != page) return "large block title";
      if (remain <= 4080) break;
      if (next == -1) return "chain ends early";
      remain -= 4080;
      page = next;
    }
    return err;
  }
  int size = utilon::Load<int32_t>(img, 4);
  int used = utilon::Load<int32_t>(img, 16);
  int firstFree = utilon::Load<int32_t>(img, 20);
  int alloc = utilon::Load<int32_t>(img, 24);
  // The first failure wins, and the size is tested before anything divides by it. With no free
  // slot listed (-1) the allocated and used counts must agree. The allocated count may be one past
  // the number of slots when the size divides 4068, the space after the 28-byte header: up to 340
  // for size 12, but 20 for size 200.
  if (utilon::Load<int32_t>(img, 0) != a.page) err = "slot page title";
  else if (size <= 0 || size % 4 != 0) err = "slot size";
  else if ((a.offset - 28) % size != 0) err = "slot offset";
  else if (firstFree == -1 ? alloc != used : (firstFree < 0 || alloc < used || alloc < firstFree)) err = "slot counts";
  else if (alloc < 0 || alloc > (4068 % size == 0 ? 4068 / size + 1 : 4068 / size)) err = "allocated count";
  fm.ReleaseCache(a.page);
  return err;
}

class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override { Create(); }

  void Create() {
    fm_ = std::make_unique<CFileManager>(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm_->New(kDb, kLog));
    ASSERT_TRUE(fm_->BeginAtom());
    ASSERT_EQ(fm_->NewPage(), 0);
    root_ = CBlock::NewBlockRootPage(fm_.get());
    ASSERT_GE(root_, 0);
    ASSERT_TRUE(fm_->EndAtom());
    block_ = std::make_unique<CBlock>(fm_.get(), root_);
    ASSERT_TRUE(block_->IsValid());
  }

  // The block goes first because it works through the file manager's pointer. The closed file is
  // checked as raw bytes, and a new manager starts with an empty cache, so later reads must come
  // from the file.
  void Reopen() {
    block_.reset();
    ASSERT_TRUE(fm_->Close());
    std::string db;
    mem_.GetContents(kDb, &db);
    EXPECT_EQ(pagestor_test::CheckLayout(db), "");
    fm_ = std::make_unique<CFileManager>(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm_->Open(kDb, kLog));
    block_ = std::make_unique<CBlock>(fm_.get(), root_);
    ASSERT_TRUE(block_->IsValid());
  }

  // Runs inside an atom that the caller has opened. A refused allocation comes back as the null
  // address for the caller to check.
  FileAddress Put(const std::string& bytes) {
    FileAddress a = block_->Alloc(static_cast<int>(bytes.size()));
    if (a.IsNull()) return a;
    char* p = block_->GetData(a);
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(p, bytes.data(), bytes.size());
    block_->ReleaseData(a, true);
    return a;
  }

  void Expect(FileAddress a, const std::string& bytes) {
    EXPECT_EQ(block_->Size(a), CBlock::NormalSize(static_cast<int>(bytes.size())));
    char* p = block_->GetData(a);
    ASSERT_NE(p, nullptr) << a.page << ":" << a.offset;
    EXPECT_TRUE(std::memcmp(p, bytes.data(), bytes.size()) == 0) << "item of " << bytes.size() << " bytes";
    block_->ReleaseData(a, false);
    EXPECT_EQ(CheckAddress(*fm_, a), "");
  }

  // Members are destroyed in reverse order: the block before the file manager it uses, and both
  // while the in-memory file system is still installed.
  os::MemFileSystem mem_;
  os::ScopedFileSystem scope_{&mem_};
  std::unique_ptr<CFileManager> fm_;
  std::unique_ptr<CBlock> block_;
  int root_ = -1;
};

TEST_F(BlockTest, SizeEqualsNormalSizeAndFreeingReturnsEveryPage) {
  // Data pages in use (segment pages, once made, stay).
  auto dataPages = [this] { return fm_->GetPageCount() - fm_->GetFileTitle().SegCount; };
  const int baseline = dataPages();
  std::vector<FileAddress> items;
  ASSERT_TRUE(fm_->BeginAtom());
  // Steps of 1 up to 4200 cross the change from slots to large blocks at 4068; steps of 97 then
  // reach 8953, past the 8160 bytes that two pages hold. Size 0 also has to give an item.
  for (int n = 0; n <= 9000; n += (n < 4200 ? 1 : 97)) {
    FileAddress a = block_->Alloc(n);
    ASSERT_FALSE(a.IsNull()) << n;
    int normal = CBlock::NormalSize(n);
    ASSERT_EQ(block_->Size(a), normal) << n;
    ASSERT_GE(normal, n);
    // A mapping reports the same size, also while the item is held already.
    int outer = -1, inner = -1;
    ASSERT_NE(block_->GetData(a, &outer), nullptr) << n;
    ASSERT_NE(block_->GetData(a, &inner), nullptr) << n;
    block_->ReleaseData(a, false);
    block_->ReleaseData(a, false);
    ASSERT_EQ(outer, normal) << n;
    ASSERT_EQ(inner, normal) << n;
    if (n <= 4068) {
      ASSERT_EQ(normal % 4, 0);
      ASSERT_GE(a.offset, 28) << n;
    } else {
      ASSERT_EQ(a.offset, 16) << n;
      ASSERT_GE(normal, 4080);
    }
    items.push_back(a);
  }
  // The largest slot is 4096 - 28 = 4068 bytes. Sizes from 4069 to 4079 are rounded up to one full
  // large page of 4080, and above that the size is kept exactly.
  EXPECT_EQ(CBlock::NormalSize(4068), 4068);
  EXPECT_EQ(CBlock::NormalSize(4069), 4080);
  EXPECT_EQ(CBlock::NormalSize(4079), 4080);
  EXPECT_EQ(CBlock::NormalSize(4081), 4081);
  for (FileAddress a : items) ASSERT_EQ(CheckAddress(*fm_, a), "");
  std::shuffle(items.begin(), items.end(), std::mt19937(3));
  for (FileAddress a : items) block_->Free(a);
  ASSERT_TRUE(fm_->EndAtom());
  EXPECT_GT(fm_->GetFileTitle().SegCount, 1);
  EXPECT_EQ(dataPages(), baseline);
  for (FileAddress a : items) EXPECT_EQ(block_->Size(a), 0);
  Reopen();
  EXPECT_EQ(dataPages(), baseline);
}

TEST_F(BlockTest, EverySizeClassRoundTripsThroughReopen) {
  std::vector<int> sizes = {1, 2, 3, 4, 5, 7, 8, 9, 12, 13, 31, 32, 33, 64, 65, 100, 128, 129, 200, 500,
                            1000, 1017, 1018, 1356, 1357, 2032, 2033, 2034, 3000, 4064};
  for (int n = 4065; n <= 4090; ++n) sizes.push_back(n);
  // 8160 is exactly two pages of 4080, 8161 needs a third and 12241 = 3 * 4080 + 1 a fourth.
  for (int n : {8159, 8160, 8161, 10000, 12241, 100000, 10 * 1024 * 1024}) sizes.push_back(n);
  std::vector<std::pair<FileAddress, std::string>> items;
  ASSERT_TRUE(fm_->BeginAtom());
  for (int round = 0; round < 3; ++round) {
    for (int n : sizes) {
      // The 10 MiB item is written in the first round only. That round adds one item for each size
      // in order, so items[sizes.size() - 1] is that large item.
      if (n > 200000 && round > 0) continue;
      std::string bytes = Pattern(static_cast<size_t>(n), static_cast<uint32_t>(n + round));
      FileAddress a = Put(bytes);
      ASSERT_FALSE(a.IsNull()) << n;
      items.emplace_back(a, bytes);
    }
  }
  ASSERT_TRUE(fm_->EndAtom());
  for (const auto& [a, bytes] : items) Expect(a, bytes);
  Reopen();
  for (const auto& [a, bytes] : items) Expect(a, bytes);
  // Reading a large item from several holders gives the same bytes.
  FileAddress big = items[sizes.size() - 1].first;
  char* p1 = block_->GetData(big);
  char* p2 = block_->GetData(big);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1, p2);
  block_->ReleaseData(big, false);
  block_->ReleaseData(big, false);
}

TEST_F(BlockTest, RandomWorkloadMatchesModelThroughReopen) {
  std::map<FileAddress, std::string> model;
  std::mt19937 rng(11);
  auto randomSize = [&]() -> int {
    // One case in six each gives a small slot, one full large page, three pages, or a size from
    // 4060 to 4089 around the slot limit; the other two give 1 to 600 bytes.
    switch (rng() % 6) {
      case 0: return 10;
      case 1: return 4080;
      case 2: return 10000;
      case 3: return 4060 + static_cast<int>(rng() % 30);
      default: return 1 + static_cast<int>(rng() % 600);
    }
  };
  for (int atom = 0; atom < 40; ++atom) {
    ASSERT_TRUE(fm_->BeginAtom());
    for (int op = 0; op < 12; ++op) {
      int what = static_cast<int>(rng() % 4);
      // An empty model forces a Put, which also keeps the modulo below away from zero.
      if (model.empty() || what == 0) {
        std::string bytes = Pattern(static_cast<size_t>(randomSize()), rng());
        FileAddress a = Put(bytes);
        ASSERT_FALSE(a.IsNull());
        ASSERT_EQ(model.count(a), 0u) << "address handed out twice";
        model[a] = bytes;
        continue;
      }
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      if (what == 1) {
        block_->Free(it->first);
        model.erase(it);
      } else if (what == 2) {
        std::string bytes = Pattern(static_cast<size_t>(randomSize()), rng());
        FileAddress a = block_->Realloc(it->first, static_cast<int>(bytes.size()));
        ASSERT_FALSE(a.IsNull());
        // Realloc may return the same address, so the old entry is copied and erased before the
        // new one is stored; erasing afterwards would remove the new entry.
        std::string old = it->second;
        model.erase(it);
        char* p = block_->GetData(a);
        ASSERT_NE(p, nullptr);
        size_t keep = std::min(old.size(), bytes.size());
        EXPECT_TRUE(std::memcmp(p, old.data(), keep) == 0) << "realloc keeps the bytes that fit";
        std::memcpy(p, bytes.data(), bytes.size());
        block_->ReleaseData(a, true);
        model[a] = bytes;
      } else {
        char* p = block_->GetData(it->first);
        ASSERT_NE(p, nullptr);
        std::string bytes = Pattern(it->second.size(), rng());
        std::memcpy(p, bytes.data(), bytes.size());
        block_->SetDataChanged(it->first);
        block_->ReleaseData(it->first, false);
        it->second = bytes;
      }
    }
    ASSERT_TRUE(fm_->EndAtom());
    if (atom % 10 == 9) Reopen();
  }
  for (const auto& [a, bytes] : model) Expect(a, bytes);
  ASSERT_TRUE(fm_->BeginAtom());
  for (const auto& [a, bytes] : model) block_->Free(a);
  ASSERT_TRUE(fm_->EndAtom());
  // Only page 0 and the root page remain besides the segment pages.
  EXPECT_EQ(fm_->GetPageCount(), 256 + fm_->GetFileTitle().SegCount + 2);
  Reopen();
}

TEST_F(BlockTest, ReallocStaysInPlaceOnlyWhenTheItemFits) {
  struct Case {
    int from, to;
    bool inPlace;
  };
  // An item stays when the new size falls in the same slot size or the same number of pages. 10
  // and 12 share a slot, 13 does not, and 4000 still gets the 4068-byte slot. 9000 bytes take
  // three pages with room for 12240, so 12000 and 8200 stay, while 8000 fits in two pages and
  // 12300 needs four.
  const Case cases[] = {
      {10, 12, true},     {10, 13, false},     {4068, 4000, true},  {4068, 2000, false}, {4070, 4080, true},
      {9000, 12000, true}, {9000, 8200, true},  {9000, 8000, false}, {9000, 12300, false},
      {20, 9000, false},  {9000, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    ASSERT_TRUE(fm_->BeginAtom());
    std::string bytes = Pattern(static_cast<size_t>(c.from), static_cast<uint32_t>(c.to));
    FileAddress a = Put(bytes);
    FileAddress b = block_->Realloc(a, c.to);
    ASSERT_FALSE(b.IsNull());
    EXPECT_EQ(b == a, c.inPlace);
    EXPECT_EQ(block_->Size(b), CBlock::NormalSize(c.to));
    char* p = block_->GetData(b);
    ASSERT_NE(p, nullptr);
    size_t keep = static_cast<size_t>(std::min(c.from, c.to));
    EXPECT_TRUE(std::memcmp(p, bytes.data(), keep) == 0);
    block_->ReleaseData(b, false);
    EXPECT_EQ(CheckAddress(*fm_, b), "");
    block_->Free(b);
    ASSERT_TRUE(fm_->EndAtom());
  }
  EXPECT_EQ(fm_->GetPageCount(), 256 + 1 + 2) << "everything freed";
}

TEST_F(BlockTest, DamagedItemsFailWithoutTouchingOtherPages) {
  ASSERT_TRUE(fm_->BeginAtom());
  FileAddress small = Put(Pattern(40, 1));
  FileAddress big = Put(Pattern(9000, 2));
  ASSERT_TRUE(fm_->EndAtom());
  // Addresses that do not point at an item.
  for (FileAddress bad : {FileAddress{small.page, small.offset + 4}, FileAddress{small.page, 20},
                          FileAddress{small.page, 4096 * 2}, FileAddress{small.page, -28},
                          FileAddress{0, 28}, FileAddress{99999, 28}, FileAddress{small.page, 16}}) {
    // The cases differ: a position inside a slot, one in the page header, offsets beyond either
    // end of the page, page 0, a page number far past the file, and a large block's offset on a
    // slot page.
    EXPECT_EQ(block_->GetData(bad), nullptr) << bad.page << ":" << bad.offset;
    EXPECT_EQ(block_->Size(bad), 0);
  }
  // A slot page with a broken size and a large block whose chain loops.
  char* img = fm_->GetCache(small.page);
  int32_t odd = 7;
  std::memcpy(img + 4, &odd, 4);
  fm_->ReleaseChangedCache(small.page);
  img = fm_->GetCache(big.page);
  // The next field at offset 12 now names the page itself; a reader that followed it by length
  // alone would return the first page again and again.
  int32_t self = big.page;
  std::memcpy(img + 12, &self, 4);
  fm_->ReleaseChangedCache(big.page);
  EXPECT_EQ(block_->GetData(small), nullptr);
  EXPECT_EQ(block_->GetData(big), nullptr);
  // An equal page count afterwards shows that Free gave no page back through a damaged header.
  const int pages = fm_->GetPageCount();
  block_->Free(small);
  block_->Free(big);
  EXPECT_EQ(fm_->GetPageCount(), pages);
  // A slot page whose free chain loops is not allocated from again.
  ASSERT_TRUE(fm_->BeginAtom());
  FileAddress x = Put(Pattern(200, 3));
  FileAddress y = Put(Pattern(200, 4));
  block_->Free(x);
  img = fm_->GetCache(x.page);
  // A free slot's first four bytes hold the index of the next free one. This index is x's own, so
  // the chain loops: a 200-byte slot at offset 228 gives (228 - 28) / 200 = 1. Size(y) is used
  // because x is freed and would report 0.
  const int32_t loop = (x.offset - 28) / block_->Size(y);
  std::memcpy(img + x.offset, &loop, 4);
  fm_->ReleaseChangedCache(x.page);
  FileAddress z1 = block_->Alloc(200);
  FileAddress z2 = block_->Alloc(200);
  ASSERT_TRUE(fm_->EndAtom());
  // Following the loop would hand x's slot to both requests, hence the checks that z1 is on
  // another page and that z2 is neither z1 nor y.
  EXPECT_NE(z1.page, x.page);
  EXPECT_NE(z1, z2);
  EXPECT_NE(z2, y);
  // A page that is not a block root gives a block that refuses everything.
  CBlock notRoot(fm_.get(), 0);
  EXPECT_FALSE(notRoot.IsValid());
  EXPECT_TRUE(notRoot.Alloc(10).IsNull());
  EXPECT_EQ(notRoot.GetData(small), nullptr);
}

// Readers on several threads share the block and a small cache.
TEST_F(BlockTest, ConcurrentReadersSeeTheirItems) {
  block_.reset();
  ASSERT_TRUE(fm_->Close());
  // The cache gets 16 instead of the usual 64, while the 40 items of 9000 bytes alone take 120
  // pages, so the pages cannot all stay cached.
  fm_ = std::make_unique<CFileManager>(16, 1048576, 8192, 100);
  ASSERT_TRUE(fm_->Open(kDb, kLog));
  block_ = std::make_unique<CBlock>(fm_.get(), root_);
  std::vector<std::pair<FileAddress, std::string>> items;
  ASSERT_TRUE(fm_->BeginAtom());
  for (int i = 0; i < 120; ++i) {
    std::string bytes = Pattern(static_cast<size_t>(i % 3 == 0 ? 9000 : 50 + i * 13), static_cast<uint32_t>(i));
    items.emplace_back(Put(bytes), bytes);
  }
  ASSERT_TRUE(fm_->EndAtom());
  std::atomic<int> bad{0};
  std::vector<std::unique_ptr<os::Thread>> threads;
  for (int t = 0; t < 4; ++t) {
    threads.push_back(std::make_unique<os::Thread>([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Threads 0 and 2 read the even items and 1 and 3 the odd ones, so every item is read by
        // two threads.
        for (size_t i = static_cast<size_t>(t); i < items.size(); i += 2) {
          const auto& [a, bytes] = items[i];
          char* p = block_->GetData(a);
          if (p == nullptr || std::memcmp(p, bytes.data(), bytes.size()) != 0) ++bad;
          if (p) block_->ReleaseData(a, false);
        }
      }
    }));
  }
  // The threads use the locals by reference and must end before those go.
  for (auto& th : threads) th->Join();
  EXPECT_EQ(bad.load(), 0);
}

// A test object holding an int vector in its item: count, then values.
class VectorObject : public CBlockCacheObject {
 public:
  explicit VectorObject(CCacheObjectOwner* owner) : CBlockCacheObject(owner) { ++live; }
  ~VectorObject() override { --live; }
  int MemorySize() override { return static_cast<int>(sizeof(*this) + values.size() * 4); }
  int SizeOfWrite() override { return static_cast<int>(4 + values.size() * 4); }
  // The count comes from the bytes, because an item can be longer than what was written to it.
  void Read(const char* bytes) override {
    int32_t n = utilon::Load<int32_t>(bytes, 0);
    values.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) values[i] = utilon::Load<int32_t>(bytes, 4 + 4 * i);
    ++reads;
  }
  void Write(char* bytes) override {
    int32_t n = static_cast<int32_t>(values.size());
    std::memcpy(bytes, &n, 4);
    std::memcpy(bytes + 4, values.data(), values.size() * 4);
  }
  std::vector<int32_t> values;
  // These counters last for the whole process and the test compares them with absolute numbers, so
  // a second test using this class would upset them.
  static inline int live = 0;
  static inline int reads = 0;
  static inline int creates = 0;
  static inline int detaches = 0;
};

CBlockCacheObject* CreateVector(CCacheObjectOwner* owner, const char*) {
  ++VectorObject::creates;
  return new VectorObject(owner);
}

// With destroy false the object is still in use: it is only cut off from the block, and whoever
// holds it must delete it.
void FreeVector(CBlockCacheObject* object, bool destroy) {
  if (destroy) {
    delete object;
  } else {
    ++VectorObject::detaches;
  }
}

TEST_F(BlockTest, CacheObjectsAreSharedStoredAndDropped) {
  ASSERT_TRUE(fm_->BeginAtom());
  std::string bytes(12, '\0');
  int32_t init[3] = {2, 5, 6};
  std::memcpy(bytes.data(), init, 12);
  FileAddress a = Put(bytes);
  ASSERT_TRUE(fm_->EndAtom());

  auto* obj = static_cast<VectorObject*>(block_->GetCacheObject(a, CreateVector, FreeVector));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->values, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(block_->GetCacheObject(a, CreateVector, FreeVector), obj);
  EXPECT_EQ(VectorObject::creates, 1);
  EXPECT_EQ(VectorObject::reads, 1);

  // Growing the object moves its item; the object follows.
  obj->Lock();
  // This use is not given back, so the object still counts as in use when FreeCacheObject drops it
  // below.
  obj->GetOwner()->IncUsedCount(1, true);
  obj->Unlock();
  ASSERT_TRUE(fm_->BeginAtom());
  // The item grows from 12 to 4 + 300 * 4 = 1204 bytes, which its slot cannot hold, so SetChanged
  // stores it elsewhere and returns the address that now finds the object.
  obj->values.assign(300, 9);
  FileAddress moved = obj->SetChanged();
  ASSERT_TRUE(fm_->EndAtom());
  ASSERT_FALSE(moved.IsNull());
  EXPECT_NE(moved, a);
  EXPECT_EQ(block_->Size(a), 0) << "the old item is freed";
  EXPECT_EQ(block_->GetCacheObject(moved, CreateVector, FreeVector), obj);

  // Dropping an object in use only detaches it.
  block_->FreeCacheObject(moved);
  EXPECT_EQ(VectorObject::detaches, 1);
  // Cut off from its block, the object can no longer be stored, but its use count still works. The
  // test now owns it and deletes it.
  EXPECT_EQ(obj->GetOwner(), nullptr);
  EXPECT_TRUE(obj->SetChanged().IsNull());
  obj->IncUsedCount();
  EXPECT_EQ(obj->GetUsedCount(), 1);
  delete obj;

  // A fresh object reads what was stored; an unused one is deleted on drop.
  Reopen();
  auto* again = static_cast<VectorObject*>(block_->GetCacheObject(moved, CreateVector, FreeVector));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->values, std::vector<int32_t>(300, 9));
  block_->ReleaseCacheObject(again);
  EXPECT_EQ(VectorObject::live, 1);
  block_->FreeCacheObject(moved);
  EXPECT_EQ(VectorObject::live, 0);
  // Without a create function the lookup answers null when nothing is cached.
  EXPECT_EQ(block_->GetCacheObject(moved, nullptr, FreeVector), nullptr);
  // Objects still cached when the block goes are handed back.
  ASSERT_NE(block_->GetCacheObject(moved, CreateVector, FreeVector), nullptr);
  EXPECT_EQ(VectorObject::live, 1);
  // Only a delete lowers live, so reaching 0 shows that FreeVector was called with destroy true.
  block_.reset();
  EXPECT_EQ(VectorObject::live, 0);
}

}  // namespace
