// Filter managers over bare storage: the stored descriptor, equal data
// shared by reference counts, ID reuse across ID pages, clearing, and a
// random workload checked against a map model across reopening.
#include "display/filtermanager.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/os/fault_file.h"
#include "platform/os/file.h"
#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/utilon/bytes.h"

namespace {

using qor::CFilterManager;
using qor::FilterMgrStru;

// The offsets add up from the widths: 128 two-byte characters make 256, an 8-byte address brings
// 264, two 4-byte integers 272, and the last address 280. Moving a field would misread descriptors
// already stored.
static_assert(sizeof(FilterMgrStru) == 280);
static_assert(offsetof(FilterMgrStru, next) == 256);
static_assert(offsetof(FilterMgrStru, filterSize) == 264);
static_assert(offsetof(FilterMgrStru, dataPage) == 268);
static_assert(offsetof(FilterMgrStru, newestItem) == 272);

constexpr char16_t kDb[] = u"/fm.vrd";
constexpr char16_t kLog[] = u"/fm.vrp";
constexpr int kSize = 8;

// Bytes 0 to 3 hold n itself, so different numbers never give equal data; bytes 4 to 6 stay zero
// and byte 7 is the low byte of n * 31, for 10 that of 310, which is 54.
std::string Data(int n) {
  std::string s(kSize, '\0');
  std::memcpy(s.data(), &n, 4);
  s[7] = static_cast<char>(n * 31);
  return s;
}

class FilterManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fm_ = std::make_unique<CFileManager>(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm_->New(kDb, kLog));
    // This atom stays open through the test body; TearDown or Reopen ends it.
    ASSERT_TRUE(fm_->BeginAtom());
    ASSERT_EQ(fm_->NewPage(), 0);
    root_ = CBlock::NewBlockRootPage(fm_.get());
    block_ = std::make_unique<CBlock>(fm_.get(), root_);
    at_ = CFilterManager::NewFilterManager(block_.get(), u"stipples", kSize);
    ASSERT_FALSE(at_.IsNull());
    Load();
  }
  void TearDown() override {
    // The manager goes first because its destructor releases the descriptor and directory page,
    // which needs the block and file manager alive. The depth check covers a setup or reopening
    // that stopped with no atom open.
    manager_.reset();
    if (fm_ != nullptr && fm_->GetAtomDepth() > 0) fm_->EndAtom();
  }
  void Load() {
    // This mapping is not released here: the manager takes it over and gives it back in its
    // destructor.
    auto* stru = reinterpret_cast<FilterMgrStru*>(block_->GetData(at_));
    ASSERT_NE(stru, nullptr);
    manager_ = std::make_unique<CFilterManager>(block_.get(), at_, stru, nullptr);
    ASSERT_TRUE(manager_->IsValid());
  }
  void Reopen() {
    // Each layer is let go before the one it rests on: manager, atom, block, file. Only root_, at_
    // and the in-memory files carry over, so whatever the new manager knows was read back from
    // storage.
    manager_.reset();
    ASSERT_TRUE(fm_->EndAtom());
    block_.reset();
    ASSERT_TRUE(fm_->Close());
    fm_ = std::make_unique<CFileManager>(64, 1048576, 8192, 100);
    ASSERT_TRUE(fm_->Open(kDb, kLog));
    ASSERT_TRUE(fm_->BeginAtom());
    block_ = std::make_unique<CBlock>(fm_.get(), root_);
    Load();
  }
  int Add(int n, int count = 1) { return manager_->Add(Data(n).data(), count, false); }
  // IDs of the stored chain, newest first.
  std::vector<int> ChainIds() {
    std::vector<int> ids;
    FileAddress at = manager_->Stru()->newestItem;
    // The length limit ends the walk should a damaged chain loop back on itself.
    while (!at.IsNull() && ids.size() < 100000) {
      const char* item = block_->GetData(at);
      if (item == nullptr) break;
      qor::FilterItemHeader head;
      // The head is copied out, since the ID and the older link are still needed after the item is
      // released.
      std::memcpy(&head, item, sizeof head);
      block_->ReleaseData(at, false);
      ids.push_back(head.id);
      at = head.older;
    }
    return ids;
  }

  // Members are destroyed in reverse order, so the manager, block and file manager go while the
  // file system beneath them still exists. Keep mem_ and scope_ first.
  os::MemFileSystem mem_;
  os::ScopedFileSystem scope_{&mem_};
  std::unique_ptr<CFileManager> fm_;
  std::unique_ptr<CBlock> block_;
  std::unique_ptr<CFilterManager> manager_;
  int root_ = -1;
  FileAddress at_;
};

TEST_F(FilterManagerTest, NewDescriptorAndDirectory) {
  const FilterMgrStru* s = manager_->Stru();
  EXPECT_EQ(std::u16string(s->name), u"stipples");
  EXPECT_TRUE(s->next.IsNull());
  EXPECT_EQ(s->filterSize, kSize);
  EXPECT_TRUE(s->newestItem.IsNull());
  const char* dir = fm_->GetCache(s->dataPage);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(utilon::Load<int32_t>(dir, 4), -1);
  EXPECT_EQ(utilon::Load<int32_t>(dir, 8), -1);
  EXPECT_EQ(utilon::Load<int32_t>(dir, 12), -1);
  EXPECT_EQ(utilon::Load<int32_t>(dir, 16), 0);
  // The last of the 339 directory entries: they start at byte 20 and take 12 bytes each, which
  // puts it at 20 + 12 * 338 = 4076.
  EXPECT_EQ(utilon::Load<int32_t>(dir, 20 + 12 * 338), -1);
  fm_->ReleaseCache(s->dataPage);

  // A name of 200 characters is cut to 127, leaving room for the terminator. The cast below works
  // because the name is the descriptor's first field.
  const std::u16string longName(200, u'x');
  const FileAddress other = CFilterManager::NewFilterManager(block_.get(), longName.c_str(), 4);
  const char* image = block_->GetData(other);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(image)).size(), 127u);
  block_->ReleaseData(other, false);
  EXPECT_TRUE(CFilterManager::NewFilterManager(block_.get(), nullptr, 4).IsNull());
  EXPECT_TRUE(CFilterManager::NewFilterManager(block_.get(), u"n", -1).IsNull());
}

TEST_F(FilterManagerTest, HashReadsSignedBytes) {
  const signed char bytes[] = {1, -1, 3};
  // Each step multiplies by 7 and adds the next byte, here 1, then 6, then 45. Read as unsigned,
  // the -1 would count as 255 and give 1837.
  EXPECT_EQ(CFilterManager::CalcHash(bytes, 3), (1 * 7 - 1) * 7 + 3);
  // Forty bytes of 127 pass the 32-bit range by the tenth byte, yet the result must not be
  // negative.
  std::string many(40, '\x7f');
  EXPECT_GE(CFilterManager::CalcHash(many.data(), 40), 0);
}

TEST_F(FilterManagerTest, EqualDataSharesOneCountedItem) {
  EXPECT_EQ(Add(10, 2), 0);
  EXPECT_EQ(Add(11), 1);
  EXPECT_EQ(Add(10, 3), 0);
  // Byte 5 is zero in Data(10), so this differs from item 0 in a single byte and must become an
  // item of its own.
  std::string near = Data(10);
  near[5] = 1;
  EXPECT_EQ(manager_->Add(near.data(), 1, false), 2);
  EXPECT_EQ(manager_->RefCount(0), 5);
  EXPECT_EQ(manager_->Find(Data(11).data()), 1);
  EXPECT_EQ(manager_->Find(Data(12).data()), -1);
  EXPECT_EQ(std::memcmp(manager_->GetData(1), Data(11).data(), kSize), 0);
  // Three kinds of unused ID: one not handed out yet, one below the range, and 339 * 509 = 172551,
  // the first above it.
  EXPECT_EQ(manager_->GetData(3), nullptr);
  EXPECT_EQ(manager_->GetData(-1), nullptr);
  EXPECT_EQ(manager_->GetData(qor::kFilterMaxIds), nullptr);

  manager_->AddRefCount(1, 4, false);
  EXPECT_EQ(manager_->RefCount(1), 5);
  // Item 0 holds 2 + 3 = 5 references; taking 4 leaves it alive with 1, and the next call removes
  // it.
  manager_->Delete(0, 4, false);
  EXPECT_EQ(manager_->RefCount(0), 1);
  manager_->Delete(0, 1, false);
  EXPECT_EQ(manager_->GetData(0), nullptr);
  EXPECT_EQ(manager_->Find(Data(10).data()), -1);
  // The freed ID is handed out again first.
  EXPECT_EQ(Add(20), 0);
}

TEST_F(FilterManagerTest, RemovingNewestAndReopenKeepChainOrder) {
  for (int i = 0; i < 4; ++i) Add(i);
  EXPECT_EQ(ChainIds(), (std::vector<int>{3, 2, 1, 0}));
  // ID 3 heads the chain, so the descriptor's newestItem has to move to ID 2.
  manager_->Delete(3, 1, false);
  EXPECT_EQ(ChainIds(), (std::vector<int>{2, 1, 0}));
  // ID 1 sits in the middle, so the stored older link of ID 2 has to skip to ID 0.
  manager_->Delete(1, 1, false);
  EXPECT_EQ(ChainIds(), (std::vector<int>{2, 0}));
  Reopen();
  EXPECT_EQ(manager_->ItemCount(), 2);
  EXPECT_EQ(manager_->Find(Data(2).data()), 2);
  EXPECT_EQ(manager_->Find(Data(0).data()), 0);
  // Freed IDs come back newest-freed first; the new item goes in front.
  EXPECT_EQ(Add(7), 1);
  EXPECT_EQ(ChainIds(), (std::vector<int>{1, 2, 0}));
}

TEST_F(FilterManagerTest, FullIdPageAndReleasedEntries) {
  // IDs 0 to 508 fill the slots of directory entry 0. An ID is entry * 509 + slot, so 509 is entry
  // 1, slot 0.
  for (int i = 0; i < qor::kFilterIdSlots; ++i) ASSERT_EQ(Add(i), i);
  // The first page is full: the next ID starts the second page.
  EXPECT_EQ(Add(100000), 509);
  // An ID freed on the full page waits while the page's other IDs live.
  manager_->Delete(5, 1, false);
  EXPECT_EQ(Add(100001), 510);
  // Emptying the second page gives its page back; its entry is used again.
  const int pagesBefore = fm_->GetPageCount();
  manager_->Delete(509, 1, false);
  manager_->Delete(510, 1, false);
  EXPECT_EQ(fm_->GetPageCount(), pagesBefore - 1);
  EXPECT_EQ(Add(100002), 509);
  Reopen();
  // 509 first items, less ID 5, plus the one now under 509. ID 5 is still passed over after
  // reopening: the next ID is 510.
  EXPECT_EQ(manager_->ItemCount(), 509);
  EXPECT_EQ(manager_->Find(Data(100002).data()), 509);
  EXPECT_EQ(Add(100003), 510);
}

TEST_F(FilterManagerTest, RestoreUnderGivenId) {
  const std::string d = Data(1);
  // 1200 is 2 * 509 + 182, so it lies on the page of entry 2 while entries 0 and 1 hold no ID.
  // That is why the next fresh ID is 1199 and not 0.
  manager_->Add(d.data(), 1200, 3, false);
  EXPECT_EQ(manager_->RefCount(1200), 3);
  EXPECT_EQ(manager_->Find(d.data()), 1200);
  // A taken ID is not overwritten.
  manager_->Add(Data(2).data(), 1200, 1, false);
  EXPECT_EQ(manager_->Find(Data(2).data()), -1);
  // Fresh IDs come from the open entry first.
  EXPECT_EQ(Add(3), 1199);
  manager_->Add(Data(4).data(), 0, 1, false);
  EXPECT_EQ(manager_->RefCount(0), 1);
  Reopen();
  EXPECT_EQ(manager_->RefCount(1200), 3);
  manager_->Delete(1200, 3, false);
  EXPECT_EQ(manager_->GetData(1200), nullptr);
}

TEST_F(FilterManagerTest, ClearKeepsNameAndSize) {
  // 600 items need two ID pages, 509 on the first and 91 on the second.
  for (int i = 0; i < 600; ++i) Add(i);
  const int pages = fm_->GetPageCount();
  manager_->Clear(false);
  EXPECT_EQ(manager_->ItemCount(), 0);
  EXPECT_TRUE(manager_->Stru()->newestItem.IsNull());
  EXPECT_EQ(manager_->FilterSize(), kSize);
  EXPECT_EQ(std::u16string(manager_->Name()), u"stipples");
  EXPECT_LT(fm_->GetPageCount(), pages);
  EXPECT_EQ(manager_->Find(Data(3).data()), -1);
  Reopen();
  EXPECT_EQ(manager_->ItemCount(), 0);
  EXPECT_GE(Add(5), 0);
  EXPECT_EQ(manager_->ItemCount(), 1);
}

TEST_F(FilterManagerTest, RandomWorkloadMatchesModel) {
  // The fixed seed gives the same sequence on every run, so a failing step can be repeated.
  std::mt19937 rng(7);
  std::map<int, std::pair<int, int>> model;  // id -> {value, count}
  std::map<int, int> byValue;                // value -> id
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 3);
    if (op < 2 || model.empty()) {
      // 800 values are more than the 509 slots of one ID page, so live IDs can spread over several
      // pages.
      const int value = static_cast<int>(rng() % 800);
      const int count = 1 + static_cast<int>(rng() % 3);
      const int id = Add(value, count);
      ASSERT_GE(id, 0);
      auto found = byValue.find(value);
      if (found != byValue.end()) {
        ASSERT_EQ(id, found->second);
      } else {
        // A value not held now must not be given the ID of an item still alive.
        ASSERT_EQ(model.count(id), 0u);
        byValue[value] = id;
      }
      model[id].first = value;
      model[id].second += count;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      const int id = it->first;
      // The count may exceed what the item holds: taking 3 from 1 leaves the model at -2, and the
      // item is expected to be gone just as at 0.
      const int count = 1 + static_cast<int>(rng() % 3);
      manager_->Delete(id, count, false);
      it->second.second -= count;
      if (it->second.second <= 0) {
        // The value is read through the iterator, so this erase has to come before the model's
        // own.
        byValue.erase(it->second.first);
        model.erase(it);
      }
    }
    // Reopens after steps 999, 1999 and 2999. The last is the final step, so the comparison below
    // runs on a manager rebuilt from storage.
    if (step % 1000 == 999) Reopen();
  }
  ASSERT_EQ(manager_->ItemCount(), static_cast<int>(model.size()));
  for (const auto& [id, entry] : model) {
    ASSERT_EQ(manager_->RefCount(id), entry.second) << id;
    ASSERT_EQ(std::memcmp(manager_->GetData(id), Data(entry.first).data(), kSize), 0);
  }
}

}  // namespace
