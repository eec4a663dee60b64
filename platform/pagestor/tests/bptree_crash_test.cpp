// Power cuts while a B+ tree changes inside atoms: after reopening, the tree
// is exactly the one of the last completed atom (or of the atom being
// committed, when the cut fell after its commit point), and sound.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/tests/bptree_testutil.h"
#include "platform/pagestor/tests/powercutwalk.h"

namespace {

using bptreetest::Entry;
using bptreetest::GroupProp;
using bptreetest::Rec;
using bptreetest::StructureCheck;

// (value, group) -> data; groups make equal values sort apart.
using Model = std::map<std::pair<int64_t, int32_t>, FileAddress>;

std::vector<Entry> Entries(const Model& model, GroupProp& prop) {
  std::vector<Entry> out;
  for (const auto& [k, data] : model) {
    const auto bytes = prop.Make(k.first, k.second);
    out.push_back(Entry{std::string(bytes.begin(), bytes.end()), data});
  }
  return out;
}

bool Same(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].data != b[i].data) return false;
  }
  return true;
}

using Result = powercut::RunResult<Model>;

class BPTreeUnderCut : public powercut::TreeUnderCut<Model> {
 public:
  explicit BPTreeUnderCut(GroupProp& prop) : prop_(prop) {}

  void Open(CFileManager& fm, const FileAddress& rootSlot) override {
    rng_.seed(99);
    nextRec_ = 0;
    tree_ = std::make_unique<CBPTree>(&fm, rootSlot, &prop_);
  }
  void Change(Model& working) override {
    if (working.empty() || rng_() % 100 < 65) {
      const int64_t value = static_cast<int64_t>(rng_() % 5000);
      const int32_t group = static_cast<int32_t>(rng_() % 3);
      if (working.count({value, group})) return;
      const auto k = prop_.Make(value, group);
      const FileAddress data = Rec(nextRec_++);
      if (tree_->Insert(k.data(), data)) working[{value, group}] = data;
    } else {
      auto it = working.begin();
      std::advance(it, static_cast<long>(rng_() % working.size()));
      const auto k = prop_.Make(it->first.first, it->first.second);
      if (tree_->Delete(k.data(), it->second)) working.erase(it);
    }
  }
  void Close() override { tree_.reset(); }
  size_t Size(const Model& m) const override { return m.size(); }

  void CheckReopened(CFileManager& fm, const Result& r, uint64_t cutAt, bool* keptInFlight) override {
    CBPTree tree(&fm, FileAddress{0, powercut::kRootSlotOffset}, &prop_);
    std::vector<Entry> entries;
    ASSERT_TRUE(StructureCheck(tree).Run(&entries)) << "cut at event " << cutAt;
    const bool isCommitted = Same(entries, Entries(r.committed, prop_));
    const bool isInFlight = r.hadInFlight && Same(entries, Entries(r.inFlight, prop_));
    EXPECT_TRUE(isCommitted || isInFlight)
        << "cut at event " << cutAt << ": " << entries.size() << " entries, committed "
        << r.committed.size();
    *keptInFlight = !isCommitted && isInFlight;
    EXPECT_EQ(tree.Count(), static_cast<int>(entries.size()));
    // The reopened tree takes changes again.
    ASSERT_TRUE(fm.BeginAtom());
    const auto k = prop_.Make(123456, 0);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(1)));
    ASSERT_TRUE(fm.EndAtom());
    EXPECT_EQ(tree.Search(k.data()), Rec(1));
  }

 private:
  GroupProp& prop_;
  std::mt19937_64 rng_;
  int64_t nextRec_ = 0;
  std::unique_ptr<CBPTree> tree_;
};

TEST(BPTreeCrash, PowerCutsLeaveTheLastCompletedAtom) {
  GroupProp prop(200);  // 19 keys per node: splits and merges in every atom
  BPTreeUnderCut tree(prop);
  const int landedInFlight = powercut::Walk<Model>(
      tree, {.path = u"crash.vrd", .protection = u"crash.vrp", .atoms = 12, .opsPerAtom = 150,
             .cutSeedBase = 1000, .minEntries = 100, .minEvents = 20});
  // Cuts that fell after an atom's commit point keep that atom.
  ::testing::Test::RecordProperty("cuts_after_commit_point", landedInFlight);
}

}  // namespace
