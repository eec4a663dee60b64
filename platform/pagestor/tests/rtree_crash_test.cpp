// Power cuts while an R-tree changes inside atoms: after reopening, the tree
// holds exactly the entries of the last completed atom (or of the atom being
// committed, when the cut fell after its commit point).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/rtree.h"
#include "platform/pagestor/tests/bptree_testutil.h"
#include "platform/pagestor/tests/powercutwalk.h"

namespace {

using bptreetest::Rec;

struct Entry {
  RTreeBox box;
  FileAddress data;
};
using Model = std::vector<Entry>;

// Sorting makes two sets comparable whatever order a search returns them in. Only addresses are
// compared here; the boxes are checked entry by entry through Exist.
std::vector<FileAddress> Addresses(const Model& m) {
  std::vector<FileAddress> v;
  for (const Entry& e : m) v.push_back(e.data);
  std::sort(v.begin(), v.end());
  return v;
}

using Result = powercut::RunResult<Model>;

// One object serves every run of the walk. Block and tree live from Open to Close, while
// blockRoot_ stays behind so that CheckReopened can find the block of the run just cut.
class RTreeUnderCut : public powercut::TreeUnderCut<Model> {
 public:
  bool Prepare(CFileManager& fm) override {
    blockRoot_ = CBlock::NewBlockRootPage(&fm);
    return true;
  }
  void Open(CFileManager& fm, const FileAddress& rootSlot) override {
    // Generator, distribution and record counter all go back to their start, so each run repeats
    // the same changes and event n falls at the same point as in the uncut run.
    rng_.seed(4);
    pos_.reset();
    next_ = 0;
    block_ = std::make_unique<CBlock>(&fm, blockRoot_);
    tree_ = std::make_unique<CRTree>(block_.get(), rootSlot);
  }
  void Change(Model& working) override {
    // About 65 of 100 changes insert and 35 delete, so the tree grows by roughly 0.3 entries per
    // change. An empty model always inserts, since there is nothing to pick for a delete.
    if (working.empty() || rng_() % 100 < 65) {
      const double x = pos_(rng_);
      const double y = pos_(rng_);
      const Entry e{RTreeBox{x, y, 0, x + 5, y + 5, 1}, Rec(next_++)};
      if (tree_->Insert(e.box, e.data)) working.push_back(e);
    } else {
      const size_t i = rng_() % working.size();
      if (tree_->Delete(working[i].box, working[i].data)) working.erase(working.begin() + static_cast<long>(i));
    }
  }
  void Close() override {
    // The tree was built on the block's pointer, so it goes first.
    tree_.reset();
    block_.reset();
  }
  size_t Size(const Model& m) const override { return m.size(); }

  void CheckReopened(CFileManager& fm, const Result& r, uint64_t cutAt, bool* keptInFlight) override {
    CBlock block(&fm, blockRoot_);
    // The slot page is taken to be page 0, the first page Run makes in the new file.
    CRTree tree(&block, FileAddress{0, powercut::kRootSlotOffset});
    CFileAddressList list;
    // The query encloses every box Change can make: x and y reach at most 1005 and z runs from 0
    // to 1.
    tree.Search(RTreeBox{-10, -10, -10, 2000, 2000, 10}, &list, 0.0);
    std::vector<FileAddress> got(list.GetData(), list.GetData() + list.GetCount());
    std::sort(got.begin(), got.end());
    const bool isCommitted = got == Addresses(r.committed);
    const bool isInFlight = r.hadInFlight && got == Addresses(r.inFlight);
    EXPECT_TRUE(isCommitted || isInFlight) << "cut at event " << cutAt << ": " << got.size()
                                           << " entries, committed " << r.committed.size();
    *keptInFlight = !isCommitted && isInFlight;
    const Model& kept = isCommitted ? r.committed : r.inFlight;
    for (const Entry& e : kept) ASSERT_TRUE(tree.Exist(e.box, e.data)) << "cut at event " << cutAt;
    // The reopened tree takes changes again.
    ASSERT_TRUE(fm.BeginAtom());
    ASSERT_TRUE(tree.Insert(RTreeBox{1, 1, 1, 2, 2, 2}, Rec(999999)));
    if (!kept.empty()) {
      ASSERT_TRUE(tree.Delete(kept[0].box, kept[0].data));
    }
    ASSERT_TRUE(fm.EndAtom());
  }

 private:
  int blockRoot_ = -1;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> pos_{0.0, 1000.0};
  int64_t next_ = 0;
  std::unique_ptr<CBlock> block_;
  std::unique_ptr<CRTree> tree_;
};

// 10 atoms of 400 changes are 4000 changes, about 1200 entries net, which clears the minimum of
// 1000.
TEST(RTreeCrash, PowerCutsLeaveTheLastCompletedAtom) {
  RTreeUnderCut tree;
  powercut::Walk<Model>(tree, {.path = u"rcrash.vrd", .protection = u"rcrash.vrp", .atoms = 10,
                               .opsPerAtom = 400, .cutSeedBase = 500, .minEntries = 1000,
                               .minEvents = 10});
}

}  // namespace
