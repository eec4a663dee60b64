// B+ tree: node layout, structure after random changes against a multimap
// model, reopen round trips, range searches with bounds and filters, the
// insert veto, the leaf chains and damaged pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/pagestor/bptree.h"
#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/tests/bptree_testutil.h"
#include "platform/utilon/bytes.h"

namespace {

using bptreetest::Entry;
using bptreetest::GroupKey;
using bptreetest::GroupProp;
using bptreetest::Int64Prop;
using bptreetest::kSanitized;
using bptreetest::Rec;
using bptreetest::StructureCheck;
using bptreetest::TreeFile;

// Model: keys ordered by (value, group); equal keys keep insertion order.
struct ModelKey {
  // The value is the leading part of the order. The group only separates entries of equal value,
  // which is why uniqueness checks elsewhere look at the value alone.
  int64_t value;
  int32_t group;
  // Two keys are equivalent when value and group both match. A multimap places a new element after
  // its equivalents, so of two inserts of (7, 1) the earlier one stays in front, and the tree is
  // held to the same order.
  bool operator<(const ModelKey& o) const {
    return value != o.value ? value < o.value : group < o.group;
  }
};
using Model = std::multimap<ModelKey, FileAddress>;

// Walks the multimap in key order and turns each key into the byte form the tree stores, so the
// result can be compared position by position with the entries a structure check collects.
std::vector<Entry> ModelEntries(const Model& model, GroupProp& prop) {
  std::vector<Entry> out;
  for (const auto& [k, data] : model) {
    const auto bytes = prop.Make(k.value, k.group);
    out.push_back(Entry{std::string(bytes.begin(), bytes.end()), data});
  }
  return out;
}

::testing::AssertionResult SameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  // Comparing the sizes first lets the loop below index both vectors with one counter. It also
  // reports a lost or surplus entry as a size difference instead of a misleading first mismatch.
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " want " << want.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i].key != want[i].key || got[i].data != want[i].data)
      return ::testing::AssertionFailure() << "entry " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult MatchesModel(CBPTree& tree, const Model& model, GroupProp& prop) {
  // The structure check comes first because it also fills entries, which the last comparison
  // needs. If the nodes are unsound, its own message is returned and the contents are not
  // compared.
  std::vector<Entry> entries;
  auto structure = StructureCheck(tree).Run(&entries);
  if (!structure) return structure;
  if (tree.Count() != static_cast<int>(model.size()))
    return ::testing::AssertionFailure() << "Count " << tree.Count() << " want " << model.size();
  return SameEntries(entries, ModelEntries(model, prop));
}

bool ModelHasValue(const Model& model, int64_t value) {
  // Starting at the smallest possible group finds the first entry of the value whatever its group:
  // with (7, 0) and (7, 3) stored, the bound for 7 lands on (7, 0). If the value is absent, it
  // lands on a larger value or at the end.
  auto it = model.lower_bound(ModelKey{value, std::numeric_limits<int32_t>::min()});
  return it != model.end() && it->first.value == value;
}

// ---- a change after a search reuses the search's descent -------------------

// The pages of two trees, node by node from the roots, as equal bytes.
::testing::AssertionResult SameNodes(CBPTree& a, CBPTree& b) {
  // The walk uses page numbers taken from tree a to read nodes of tree b. That works because the
  // roots must agree first, and child pages are followed only after both nodes compared as equal
  // bytes, so equal trees must also have allocated the same pages.
  if (a.GetRootPage() != b.GetRootPage()) return ::testing::AssertionFailure() << "roots differ";
  std::vector<int> level;
  if (a.GetRootPage() >= 0) level.push_back(a.GetRootPage());
  int nodes = 0;
  while (!level.empty()) {
    std::vector<int> below;
    for (int page : level) {
      CBPTreeNode* x = a.GetNode(page);
      CBPTreeNode* y = b.GetNode(page);
      // The comparison runs from the node title to the end of the page, so it also covers bytes
      // behind the last key. The bytes ahead of the title stay out of it.
      const bool same = x != nullptr && y != nullptr &&
                        std::memcmp(x->GetTitle(), y->GetTitle(), kBPTreePageSize - kBPTreeTitleOffset) == 0;
      if (same && !x->IsLeaf()) {
        // An inner node with n keys has n + 1 children, hence the inclusive bound.
        for (int i = 0; i <= x->KeyCount(); ++i) below.push_back(x->GetChild(i).page);
      }
      // Both nodes go back before the early return below, so a difference does not leave pages
      // held.
      a.ReleaseNode(x);
      b.ReleaseNode(y);
      if (!same) return ::testing::AssertionFailure() << "node on page " << page << " differs";
      ++nodes;
    }
    level = std::move(below);
  }
  if (a.Count() != b.Count()) return ::testing::AssertionFailure() << "counts differ";
  return ::testing::AssertionSuccess() << nodes << " nodes";
}

// Makes the tree forget the descents this thread remembers of it: a node
// handed out by GetNode that comes back changed may have moved anything.
void ForgetDescents(CBPTree& tree) {
  // An empty tree has no root node to hand out, and then nothing is done. Otherwise the root is
  // marked changed without altering a byte, so the node comparison at the end of the test is not
  // disturbed.
  CBPTreeNode* root = tree.GetNode(tree.GetRootPage());
  if (root == nullptr) return;
  root->SetChanged();
  tree.ReleaseNode(root);
}

struct DescentCase {
  const char* name;
  int64_t values;  // keys are drawn from [0, values): few values make long runs of equal keys
  // Sets the length of every phase: this many first inserts, the same number of updates, deletes
  // down to a tenth of it, then half as many inserts again.
  int keys;
  bool unique;     // duplicate type 1: a key equal to a neighbour is refused
};

class BPTreeDescentTest : public ::testing::TestWithParam<DescentCase> {};

// Updates as the records make them (a search for the new key, the old key
// out, the new key in), then deletes that empty leaves and inserts that
// split them, on one tree that reuses its descents and on one that walks
// from the root every time: both write the same nodes.
TEST_P(BPTreeDescentTest, ChangesAfterSearchesWriteTheNodesOfFreshWalks) {
  // Both trees get the same calls in the same order, in files of their own, inside one atom each.
  // The random generator and the list of present entries are shared, so the reuse of descents is
  // the one thing that differs between them.
  const DescentCase& c = GetParam();
  TreeFile fileA;
  TreeFile fileB;
  ASSERT_TRUE(fileA.Create());
  ASSERT_TRUE(fileB.Create());
  CBPTreeProp_Int64 prop;
  CBPTree reusing(fileA.fm(), fileA.slot(), &prop);
  CBPTree walking(fileB.fm(), fileB.slot(), &prop);
  if (c.unique) {
    reusing.SetDuplicateType(1);
    walking.SetDuplicateType(1);
  }
  std::mt19937_64 rng(7);
  std::vector<std::pair<int64_t, FileAddress>> present;
  bool agreed = true;
  // One step on both trees; the walking one forgets before each call.
  auto both = [&](auto&& step) {
    // The answer of the reusing tree is returned and steers the test. A disagreement is only noted
    // in a flag and reported at the end, which keeps tens of thousands of steps free of
    // assertions.
    const bool x = step(reusing);
    ForgetDescents(walking);
    const bool y = step(walking);
    if (x != y) agreed = false;
    return x;
  };
  auto insert = [&](int64_t key, const FileAddress& data) {
    return both([&](CBPTree& t) { return t.Insert(&key, data); });
  };
  auto remove = [&](size_t i) {
    // Key and data are copied out before slot i is overwritten, because both deletes still refer
    // to them. Filling the hole with the last entry makes removal constant time but reorders the
    // vector, so an index is stale after this call.
    const auto [key, data] = present[i];
    both([&](CBPTree& t) { return t.Delete(&key, data); });
    present[i] = present.back();
    present.pop_back();
  };
  auto search = [&](int64_t key) {
    return both([&](CBPTree& t) { return !t.Search(&key).IsNull(); });
  };
  auto add = [&](int64_t key, const FileAddress& data) {
    // An entry is recorded only when the tree took it, so a refused key in the unique case does
    // not end up in the list of present entries.
    if (insert(key, data)) present.emplace_back(key, data);
  };
  // A unique tree's update stops at its check when the key is taken.
  auto update = [&](size_t i, int64_t key) {
    // The search runs first in either mode, because its descent is what the following delete and
    // insert may reuse. With duplicates allowed a hit does not stop the update.
    if (search(key) && c.unique) return;
    // The data must be read before the removal, which puts another entry into slot i.
    const FileAddress data = present[i].second;
    remove(i);
    add(key, data);
  };
  auto randomKey = [&] { return static_cast<int64_t>(rng() % static_cast<uint64_t>(c.values)); };
  // A search that misses one key, then an insert of its neighbour below:
  // the insert meets the search's position with an equal key before it,
  // and a unique tree refuses it there.
  auto neighbourAfterMiss = [&] {
    // This key is certainly stored, so a unique tree must refuse the first insert below, while a
    // tree with duplicates gains one more equal key. Record numbers from 5000000 and 6000000
    // upwards stay clear of those the other phases hand out, which end below 105000.
    const int64_t taken = present[rng() % present.size()].first;
    search(taken + 1);
    add(taken, Rec(5000000 + static_cast<int>(present.size())));
    search(taken + 1);
    add(taken + 1, Rec(6000000 + static_cast<int>(present.size())));
  };

  ASSERT_TRUE(fileA.fm()->BeginAtom());
  ASSERT_TRUE(fileB.fm()->BeginAtom());
  for (int n = 0; n < c.keys; ++n) add(randomKey(), Rec(n));
  // Near keys mostly stay in their leaf, far ones move to another.
  for (int n = 0; n < c.keys; ++n) {
    const size_t i = rng() % present.size();
    // The offset runs from -3 to 3. A negative result is raised to 0 by the caller: key 1 with
    // offset -3 gives -2 and is used as 0. Offset 0 gives the old key itself, which a unique tree
    // finds taken.
    const int64_t near = present[i].first + static_cast<int64_t>(rng() % 7) - 3;
    update(i, n % 3 == 0 ? randomKey() : std::max<int64_t>(0, near));
    if (n % 5 == 0) neighbourAfterMiss();
  }
  // Emptying most of the tree merges leaves and inner nodes; updates in
  // between meet leaves at their minimum.
  while (present.size() > static_cast<size_t>(c.keys / 10)) {
    // Each round removes one entry and the optional update cannot add one on balance, so the loop
    // ends. For 70000 keys it stops at 7000 present entries.
    const size_t i = rng() % present.size();
    search(present[i].first);
    remove(i);
    if (rng() % 4 == 0) update(rng() % present.size(), randomKey());
  }
  for (int n = 0; n < c.keys / 2; ++n) {
    const int64_t key = randomKey();
    if (search(key) && c.unique) continue;
    // Record numbers continue behind those of the first fill: with 70000 keys this phase uses
    // 70000 to 104999.
    add(key, Rec(c.keys + n));
  }
  ASSERT_TRUE(fileA.fm()->EndAtom());
  ASSERT_TRUE(fileB.fm()->EndAtom());
  // The flag catches a difference in answers, the node comparison a difference in what was
  // written. Either can occur without the other, so both are checked, and then the reusing tree is
  // checked for soundness on its own.
  EXPECT_TRUE(agreed) << "an operation answered differently";
  EXPECT_TRUE(SameNodes(reusing, walking));
  EXPECT_EQ(reusing.Count(), static_cast<int>(present.size()));
  std::vector<Entry> entries;
  EXPECT_TRUE(StructureCheck(reusing).Run(&entries));
}

// The key range decides what is exercised. Drawing from 2^40 values makes equal keys rare, 40000
// draws from 300 values give about 133 equal keys per value, and 60000 draws from 100000 values
// make refusals frequent.
INSTANTIATE_TEST_SUITE_P(Keys, BPTreeDescentTest,
                         ::testing::Values(DescentCase{"UniqueMostly", int64_t{1} << 40, 70000, false},
                                           DescentCase{"LongRunsOfEqualKeys", 300, 40000, false},
                                           DescentCase{"UniqueRefusingTakenKeys", 100000, 60000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- point lookups beside the last one ----------------------------------------

// Int64 keys compared inline; the range filter drops multiples of 10 once
// dropTens is set.
class PointProp : public CBPTreeProp_Int64 {
 public:
  // The tree keeps a pointer to this object, so setting the flag in the middle of a test affects
  // the searches that follow without reopening the tree.
  bool dropTens = false;
  // Returning true keeps the key. The ordering comes from the inherited comparison and is
  // untouched, so switching the filter on changes what a range search reports but not where keys
  // are stored.
  bool CompareKeyEx(const void* key, const void*, const void*) override {
    return !dropTens || utilon::Load<int64_t>(key) % 10 != 0;
  }
};

using PointModel = std::map<int64_t, FileAddress>;

// One change applied halfway through a run of lookups. A plain function pointer is enough because
// the lambdas in the table capture nothing and get all they work on as arguments.
struct PointCase {
  const char* name;
  // Changes tree and model between two lookups; at is the key looked up
  // last, whose leaf and position the tree remembers.
  void (*change)(CBPTree& tree, PointProp& prop, PointModel& model, int64_t at);
};

// The key must be absent: the map holds one entry per key, while a tree that allows duplicates
// would take a second one. A failed assertion leaves only this helper, with the model unchanged.
void InsertKey(CBPTree& tree, PointModel& model, int64_t k, const FileAddress& data) {
  ASSERT_TRUE(tree.Insert(&k, data));
  model[k] = data;
}

// The key must be in the model, since at() throws otherwise. Its data is needed for the call
// because the tree deletes an entry by key and data together.
void DeleteKey(CBPTree& tree, PointModel& model, int64_t k) {
  ASSERT_TRUE(tree.Delete(&k, model.at(k)));
  model.erase(k);
}

// The tests store the even keys from 0 to 2n - 2 and pass an even key from the middle. So at + 1
// is free to insert, at + 2 is present, and the lookups after the change begin at at + 2, right
// where a remembered position would be used.
const PointCase kPointCases[] = {
    {"InsertBesideTheLastKey",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t at) { InsertKey(t, m, at + 1, Rec(9000001)); }},
    {"SplitTheLastLeaf",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t at) {
       // Adds 600 odd keys right behind the last looked-up key. By the formula of the layout test
       // a node takes 4068 / (8 + 8) = 254 such entries, so the leaf has to split more than once.
       for (int64_t k = at + 1; k < at + 1200; k += 2) InsertKey(t, m, k, Rec(k + 7));
     }},
    {"DeleteTheNextKey", [](CBPTree& t, PointProp&, PointModel& m, int64_t at) { DeleteKey(t, m, at + 2); }},
    {"EmptyTheLastLeaf",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t at) {
       // Removes 901 even keys, 300 below the last looked-up key and 600 above it. A leaf has room
       // for 254, so whichever leaf held that key loses its entire content.
       for (int64_t k = at - 600; k <= at + 1200; k += 2) DeleteKey(t, m, k);
     }},
    {"ClearAndRefillWithOtherData",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t) {
       // The old entries are swapped out first because the insert helper writes to the same model.
       // Refilling from the highest key down with shifted data makes a stale position visible: key
       // 10 carried Rec(10) before and Rec(13) afterwards.
       t.Clear();
       PointModel old;
       old.swap(m);
       for (auto it = old.rbegin(); it != old.rend(); ++it) InsertKey(t, m, it->first, Rec(it->first + 3));
     }},
    {"ClearLeavingOneFarKey",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t at) {
       // The one remaining key lies far above anything looked up later: with n = 20000 it is
       // 2000000, while the lookups end near 40000. Every later lookup must therefore find
       // nothing.
       t.Clear();
       m.clear();
       InsertKey(t, m, 100 * at, Rec(5));
     }},
    {"DataChangedThroughAHandle",
     [](CBPTree& t, PointProp&, PointModel& m, int64_t at) {
       // The chosen key is the first one looked up after the change. Its data is replaced through
       // the leaf itself, without an insert or delete, so remembered data would give the old
       // answer.
       const int64_t k = at + 2;
       CBPTreeNode* leaf = nullptr;
       int index = -1;
       ASSERT_TRUE(t.Search(&k, &k, leaf, index));
       // Child 0 of a leaf is unused, so the data of key index sits in child index + 1. The leaf
       // is held from the search until it is released, and the change has to happen in between.
       ASSERT_TRUE(leaf->SetChild(index + 1, Rec(8000000)));
       t.ReleaseNode(leaf);
       m[k] = Rec(8000000);
     }},
    {"FilterDropsKeys", [](CBPTree&, PointProp& p, PointModel&, int64_t) { p.dropTens = true; }},
};

// Lets the test framework print the name of a case when it fails instead of the raw bytes of the
// struct.
void PrintTo(const PointCase& c, std::ostream* os) { *os << c.name; }

// The suite runs two tests, one for lookups and one for range walks, against every change in the
// table.
class BPTreePointTest : public ::testing::TestWithParam<PointCase> {};

// Lookups of neighbouring keys, exact and of short ranges, up and down the
// keys, with a change in the middle of the walk: every answer is the
// model's.
TEST_P(BPTreePointTest, NeighbouringLookupsSeeEveryChange) {
  const int64_t n = kSanitized ? 6000 : 20000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  PointProp prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  PointModel model;
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t k = 0; k < 2 * n; k += 2) InsertKey(tree, model, k, Rec(k));
  int wrong = 0;
  auto expect = [&](int64_t low, int64_t high) {
    // The expected answer is the first model key inside the closed range that passes the filter.
    // It stays the null address {-1, 0} when there is none, which is also what the tree returns
    // for a miss.
    FileAddress want{-1, 0};
    for (auto it = model.lower_bound(low); it != model.end() && it->first <= high; ++it) {
      if (!prop.dropTens || it->first % 10 != 0) {
        want = it->second;
        break;
      }
    }
    // The counter sits behind the comparison, so it grows on mismatches only. Failures are printed
    // for the first five, while the final check still sees the full number.
    if (tree.SearchFirst(&low, &high) != want && ++wrong <= 5) ADD_FAILURE() << "[" << low << ", " << high << "]";
    // An exact search is comparable only when the range is a single key.
    if (low != high) return;
    // The exact search knows no filter.
    const auto it = model.find(low);
    const FileAddress exact = it == model.end() ? FileAddress{-1, 0} : it->second;
    if (tree.Search(&low) != exact && ++wrong <= 5) ADD_FAILURE() << "exact " << low;
  };
  auto lookups = [&](int64_t from, int64_t to, int64_t step) {
    // The loop ends on equality, so the step must hit the end value exactly. From 2n down to -2 in
    // steps of -2 it does, and key 0 is still looked up.
    for (int64_t k = from; k != to; k += step) {
      expect(k, k);
      // The short range usually holds two stored keys: from 4 it is [4, 7] with 4 and 6, from 5 it
      // is [5, 8] with 6 and 8. An absent low bound must therefore move on to the next key.
      expect(k, k + 3);
    }
  };
  const int64_t middle = n;  // an even key inside a full tree
  lookups(0, middle + 2, 2);
  GetParam().change(tree, prop, model, middle);
  // The upward pass after the change uses step 1, so odd keys are tried too, and it runs past the
  // last stored key. The downward pass then crosses the changed region from the other side.
  lookups(middle + 2, 2 * n + 2, 1);
  lookups(2 * n, -2, -2);
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(wrong, 0);
  std::vector<Entry> entries;
  EXPECT_TRUE(StructureCheck(tree).Run(&entries));
}

// Key-range walks of neighbouring keys start where the last one stopped
// (the first key above its range), with a change in the middle: each walk
// visits the model's keys of its range, in order. Walks use no filter.
TEST_P(BPTreePointTest, NeighbouringWalksSeeEveryChange) {
  const int64_t n = kSanitized ? 6000 : 20000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  PointProp prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  PointModel model;
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t k = 0; k < 2 * n; k += 2) InsertKey(tree, model, k, Rec(k));
  int wrong = 0;
  auto expect = [&](int64_t low, int64_t high) {
    // Lower and upper bound together give the closed range [low, high] in key order. The filter
    // flag is not consulted here: after the filter case a walk still has to deliver 10 and 20.
    std::vector<std::pair<int64_t, FileAddress>> want(model.lower_bound(low), model.upper_bound(high));
    std::vector<std::pair<int64_t, FileAddress>> got;
    // The callback returns true to keep the walk going, so a false result of the walk itself means
    // that it failed, which counts as a mismatch even when the keys seen so far agree.
    const bool walked = tree.Visit(&low, &high, [&](const char* key, const FileAddress& data) {
      got.emplace_back(utilon::Load<int64_t>(key), data);
      return true;
    });
    if ((!walked || got != want) && ++wrong <= 5) ADD_FAILURE() << "[" << low << ", " << high << "]";
  };
  auto walks = [&](int64_t from, int64_t to, int64_t step) {
    for (int64_t k = from; k != to; k += step) {
      expect(k, k);
      expect(k, k + 3);
    }
  };
  const int64_t middle = n;
  walks(0, middle + 2, 2);
  GetParam().change(tree, prop, model, middle);
  walks(middle + 2, 2 * n + 2, 1);
  walks(2 * n, -2, -2);
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, BPTreePointTest, ::testing::ValuesIn(kPointCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A leaf remembered by a point lookup that leaves its tree (emptied and
// freed, then taken by another tree of the same file) is not trusted: the
// lookup that follows answers from its own tree.
TEST(BPTreePointHint, AFreedLeafTakenByAnotherTreeIsNotTrusted) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  // The second root slot lies in the same page, directly behind the first, since an address takes
  // 8 bytes.
  const FileAddress slotB{file.slot().page, file.slot().offset + 8};
  ASSERT_TRUE(file.fm()->BeginAtom());
  {
    // The slot must hold a null address before the second tree opens on it, otherwise whatever the
    // bytes contain would be taken for a root. The page is released as changed so that the write
    // counts.
    char* page = file.fm()->GetCache(slotB.page, 1);
    ASSERT_NE(page, nullptr);
    const FileAddress none{-1, 0};
    std::memcpy(page + slotB.offset, &none, 8);
    file.fm()->ReleaseChangedCache(slotB.page, 1, false);
  }
  PointProp propA;
  PointProp propB;
  CBPTree a(file.fm(), file.slot(), &propA);
  CBPTree b(file.fm(), slotB, &propB);
  PointModel model;
  const int64_t n = 20000;
  for (int64_t k = 0; k < 2 * n; k += 2) InsertKey(a, model, k, Rec(k));
  const int64_t middle = n;
  CBPTreeNode* node = nullptr;
  int index = -1;
  ASSERT_TRUE(a.Search(&middle, &middle, node, index));
  // The page number is noted through the search that hands out the leaf, because the plain lookup
  // that follows returns data only and does not say which leaf it used.
  const int leafPage = node->GetPage();
  a.ReleaseNode(node);
  ASSERT_EQ(a.SearchFirst(&middle, &middle), Rec(middle));  // remembers (leafPage, index)
  // Deletes 1001 even keys, 500 on either side of the middle one. That is more than a leaf can
  // hold in both directions, so the remembered leaf is emptied and its page becomes free for the
  // other tree.
  for (int64_t k = middle - 1000; k <= middle + 1000; k += 2) DeleteKey(a, model, k);
  // The 1000 odd keys inserted here were never in the first tree, so any hit for one of them there
  // must come from a page that now belongs to the second tree.
  for (int64_t k = middle - 999; k <= middle + 999; k += 2) ASSERT_TRUE(b.Insert(&k, Rec(k + 5000000)));
  // Is the remembered page now a leaf of b?
  bool inB = false;
  // Page reuse depends on the allocator, so the walk along the leaf chain establishes that the
  // situation under test really arose. The next page is read before the leaf is released.
  for (int page = b.GetFirstLeafPage(); page >= 0;) {
    if (page == leafPage) inB = true;
    CBPTreeNode* leaf = b.GetNode(page);
    ASSERT_NE(leaf, nullptr);
    page = leaf->GetTitle()->next;
    b.ReleaseNode(leaf);
  }
  ASSERT_TRUE(inB) << "the freed leaf was not taken by the other tree; the case needs other sizes";
  CBPTreeNode* taken = b.GetNode(leafPage);
  ASSERT_NE(taken, nullptr);
  // The key tested below is the one behind the remembered index, where a lookup that continued
  // from the old position would find a match. The leaf must have enough keys for that index to
  // exist.
  ASSERT_GT(taken->KeyCount(), index + 1);
  int64_t low = 0;
  // Keys start at byte 28 of the page and need not be aligned for a 64-bit read, so the bytes are
  // copied.
  std::memcpy(&low, taken->GetKey(index + 1), 8);
  b.ReleaseNode(taken);
  const FileAddress none{-1, 0};
  EXPECT_EQ(a.SearchFirst(&low, &low), none) << "key " << low << " is only in the other tree";
  EXPECT_EQ(a.Search(&low), none) << "exact search of key " << low << " of the other tree";
  ASSERT_TRUE(file.fm()->EndAtom());
}

// ---- layout -----------------------------------------------------------------

TEST(BPTreeLayout, NodeBytesCapacityAndFirstSplit) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(16);
  CBPTree tree(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(tree.IsUsable());
  // An entry is a 16-byte key and an 8-byte address, so 4068 / 24 gives 169 entries with 12 bytes
  // left over.
  const int cap = 4068 / (16 + 8);
  ASSERT_EQ(tree.MaxKeys(), cap);

  ASSERT_TRUE(file.fm()->BeginAtom());
  // Filling exactly to capacity must leave a single leaf, so the root page checked next is that
  // leaf. The even values make the position of each key easy to compute.
  for (int i = 0; i < cap; ++i) {
    const auto k = prop.Make(i * 2, 7);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(i)));
  }
  const int root = tree.GetRootPage();
  ASSERT_GE(root, 0);
  // The root slot stores the page together with the node offset inside it, not offset 0.
  EXPECT_EQ(file.ReadSlot(), (FileAddress{root, kBPTreeNodeOffset}));
  {
    const char* page = file.fm()->GetCache(root, 1);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(utilon::Load<int32_t>(page), root) << "page title untouched";
    EXPECT_EQ(utilon::Load<int32_t>(page + 4), 1) << "leaf word";
    EXPECT_EQ(utilon::Load<int32_t>(page + 8), cap);
    EXPECT_EQ(utilon::Load<int32_t>(page + 12), -1);
    EXPECT_EQ(utilon::Load<int32_t>(page + 16), -1);
    EXPECT_EQ(utilon::Load<FileAddress>(page + 20).page, -1) << "leaf child 0 unused";
    for (int i = 0; i < cap; ++i) {
      // Entry i starts at byte 28 + i * 24, with the key first and the address 16 bytes later:
      // entry 1 has its key at 52 and its address at 68.
      const GroupKey k = GroupProp::Get(page + 28 + i * 24);
      EXPECT_EQ(k.value, i * 2);
      EXPECT_EQ(k.group, 7);
      EXPECT_EQ(utilon::Load<FileAddress>(page + 28 + i * 24 + 16), Rec(i));
    }
    file.fm()->ReleaseCache(root, 1);
  }

  // One key beyond the capacity forces the first split. The former root stays on its page as the
  // left leaf, and a new page becomes the root above it.
  const auto extra = prop.Make(2 * cap, 7);
  ASSERT_TRUE(tree.Insert(extra.data(), Rec(cap)));
  ASSERT_TRUE(file.fm()->EndAtom());
  const int newRoot = tree.GetRootPage();
  ASSERT_NE(newRoot, root);
  const char* page = file.fm()->GetCache(newRoot, 1);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(utilon::Load<int32_t>(page + 4), 0) << "inner node";
  EXPECT_EQ(utilon::Load<int32_t>(page + 8), 1);
  const FileAddress left = utilon::Load<FileAddress>(page + 20);
  // With one separator the root has two children: child 0 in front of the first key at byte 20,
  // and child 1 behind that key at byte 28 + 16 = 44.
  const FileAddress right = utilon::Load<FileAddress>(page + 28 + 16);
  EXPECT_EQ(left.page, root);
  EXPECT_EQ(left.offset, kBPTreeNodeOffset);
  // With a capacity of 169 the split shares out 170 keys. The right leaf starts at index (169 + 2)
  // / 2 = 85, whose value is 170, and each side ends up with 85 keys.
  EXPECT_EQ(GroupProp::Get(page + 28).value, 2 * ((cap + 2) / 2)) << "separator: right's first key";
  file.fm()->ReleaseCache(newRoot, 1);

  CBPTreeNode* l = tree.GetNode(left.page);
  CBPTreeNode* r = tree.GetNode(right.page);
  ASSERT_TRUE(l && r);
  EXPECT_EQ(l->KeyCount() + r->KeyCount(), cap + 1);
  EXPECT_GE(r->KeyCount(), cap / 2);
  EXPECT_EQ(l->GetTitle()->next, right.page);
  EXPECT_EQ(r->GetTitle()->prev, left.page);
  tree.ReleaseNode(l);
  tree.ReleaseNode(r);
}

TEST(BPTreeLayout, RefusesUnusableSetups) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  // One byte over the limit makes the tree unusable from the start, and an insert is then refused
  // instead of writing a node.
  GroupProp huge(kMaxBPTreeKeySize + 1);
  CBPTree big(file.fm(), file.slot(), &huge);
  EXPECT_FALSE(big.IsUsable());
  const auto k = huge.Make(1, 1);
  EXPECT_FALSE(big.Insert(k.data(), Rec(1)));

  GroupProp prop(16);
  CBPTree noSlot(file.fm(), FileAddress{-1, 0}, &prop);
  EXPECT_FALSE(noSlot.IsUsable());
  // A slot is 8 bytes long, so one that starts at byte 4092 would end at 4100, beyond a page of
  // 4096 bytes.
  CBPTree badOffset(file.fm(), FileAddress{file.slot().page, 4092}, &prop);
  EXPECT_FALSE(badOffset.IsUsable());

  GroupProp largest(kMaxBPTreeKeySize);
  CBPTree tree(file.fm(), file.slot(), &largest);
  ASSERT_TRUE(tree.IsUsable());
  // The largest permitted key still leaves room for three entries per node, which is the tightest
  // shape the model tests run later.
  EXPECT_EQ(tree.MaxKeys(), 3);
}

// ---- random changes against the model ---------------------------------------

struct ModelCase {
  int keySize;
  // 0 allows equal keys, 1 refuses a key whose value is already stored, whatever its group.
  int duplicateType;
  int values;  // keys are drawn from values x 4 groups
  int ops;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
  *os << "key " << c.keySize << " dup " << c.duplicateType << " values " << c.values;
}

class BPTreeModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BPTreeModelTest, RandomChangesMatchModelAndSurviveReopen) {
  const ModelCase c = GetParam();
  const int ops = kSanitized ? c.ops / 4 : c.ops;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(c.keySize);
  Model model;
  // The seed is computed from the case, so a failing case repeats with the same operations: key
  // size 16 with duplicate type 0 starts from 496.
  std::mt19937_64 rng(c.keySize * 31 + c.duplicateType);
  // Every insert and update takes a new record number, which keeps entries with equal keys
  // distinguishable by their data.
  int64_t nextRec = 0;
  {
    // The inner scope destroys the tree before the file is reopened, so the later comparison has
    // to come from what the file holds.
    CBPTree tree(file.fm(), file.slot(), &prop);
    tree.SetDuplicateType(c.duplicateType);
    ASSERT_TRUE(file.fm()->BeginAtom());
    for (int op = 0; op < ops; ++op) {
      // The draw splits into 55 percent inserts, 25 percent deletes of a stored entry, 5 percent
      // deletes of a missing one and 15 percent updates. An empty model always inserts, which also
      // avoids a remainder by zero when picking an entry.
      const int kind = static_cast<int>(rng() % 100);
      const int64_t value = static_cast<int64_t>(rng() % c.values);
      const int32_t group = static_cast<int32_t>(rng() % 4);
      const auto key = prop.Make(value, group);
      if (kind < 55 || model.empty()) {
        const FileAddress data = Rec(nextRec++);
        // Refusal depends on the value alone: with (7, 1) stored, (7, 3) is refused too. The
        // question is put to the model before the tree is touched.
        const bool refused = c.duplicateType == 1 && ModelHasValue(model, value);
        ASSERT_EQ(tree.Insert(key.data(), data), !refused) << "op " << op;
        if (!refused) model.emplace(ModelKey{value, group}, data);
      } else if (kind < 85) {
        // Delete an existing entry (picked at random) or a missing one.
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const bool missing = kind >= 80;
        const auto k = prop.Make(it->first.value, it->first.group);
        // This record number has not been handed out yet, so the key exists but no entry carries
        // that data, and the delete must fail without removing one of the equal keys.
        const FileAddress data = missing ? Rec(nextRec + 5) : it->second;
        ASSERT_EQ(tree.Delete(k.data(), data), !missing) << "op " << op;
        if (!missing) model.erase(it);
      } else {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        const auto k = prop.Make(it->first.value, it->first.group);
        const FileAddress data = Rec(nextRec++);
        // An update exchanges the data of the entry that matches key and old data. The entry keeps
        // its place among equal keys, so the model overwrites in place too instead of erasing and
        // inserting.
        ASSERT_TRUE(tree.Update(k.data(), it->second, data)) << "op " << op;
        it->second = data;
      }
      // The full comparison is costly, so it runs eight times per case: with 40000 operations
      // after 0, 5000 and so on up to 35000.
      if (op % (ops / 8) == 0) {
        ASSERT_TRUE(MatchesModel(tree, model, prop)) << "after op " << op;
      }
    }
    ASSERT_TRUE(file.fm()->EndAtom());
    ASSERT_TRUE(MatchesModel(tree, model, prop));
    // The model sorts by value first, so entries of equal value are neighbours and comparing each
    // with its successor finds any duplicate, even across different groups.
    EXPECT_EQ(tree.HasDuplicate(), [&] {
      for (auto it = model.begin(); it != model.end(); ++it) {
        auto next = std::next(it);
        if (next != model.end() && next->first.value == it->first.value) return true;
      }
      return false;
    }());
  }
  ASSERT_TRUE(file.Reopen());
  CBPTree reopened(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(MatchesModel(reopened, model, prop));

  // Drain the tree completely; the slot ends empty.
  ASSERT_TRUE(file.fm()->BeginAtom());
  while (!model.empty()) {
    auto it = model.begin();
    std::advance(it, static_cast<long>(rng() % model.size()));
    const auto k = prop.Make(it->first.value, it->first.group);
    ASSERT_TRUE(reopened.Delete(k.data(), it->second));
    model.erase(it);
    // The comparison also runs at size 0, because 0 is a multiple of 997, so the structure check
    // sees the emptied tree as well.
    if (model.size() % 997 == 0) {
      ASSERT_TRUE(MatchesModel(reopened, model, prop));
    }
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  // Removing the last entry must give up the root as well: both the tree and the slot in the file
  // then name page -1, the same state as a tree that was never filled.
  EXPECT_EQ(reopened.GetRootPage(), -1);
  EXPECT_EQ(file.ReadSlot().page, -1);
  EXPECT_EQ(reopened.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BPTreeModelTest,
    ::testing::Values(ModelCase{16, 0, 3000, 40000},   // duplicates allowed, wide nodes
                      ModelCase{16, 1, 30000, 40000},  // unique values
                      ModelCase{200, 0, 50, 20000},    // 19 keys per node, long duplicate runs
                      ModelCase{200, 1, 5000, 20000},  // deep tree, unique values
                      ModelCase{kMaxBPTreeKeySize, 0, 40, 4000}),  // three keys per node
    [](const ::testing::TestParamInfo<ModelCase>& info) {
      // Test names may hold letters, digits and underscores only, so the numbers are joined
      // without separators, as in Key16Dup0Values3000.
      return "Key" + std::to_string(info.param.keySize) + "Dup" +
             std::to_string(info.param.duplicateType) + "Values" + std::to_string(info.param.values);
    });

// ---- a million keys ------------------------------------------------------------

TEST(BPTreeScale, MillionUniqueKeysRoundTrip) {
  const int n = kSanitized ? 100000 : 1000000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  Int64Prop prop;
  std::mt19937_64 rng(7);
  std::vector<int64_t> keys(n);
  for (auto& k : keys) k = static_cast<int64_t>(rng());
  std::sort(keys.begin(), keys.end());
  // Random keys may repeat and the tree refuses duplicates, so repeats are dropped here. Later
  // counts use the size of the vector, not n.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<int64_t> order = keys;
  std::shuffle(order.begin(), order.end(), rng);
  auto recOf = [&](int64_t k) {
    // Data is the rank of the key in sorted order, so a search over the whole range must return
    // Rec(0), Rec(1) and so on, which checks order and data together.
    return Rec(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
  };
  {
    CBPTree tree(file.fm(), file.slot(), &prop);
    tree.SetDuplicateType(1);
    ASSERT_TRUE(file.fm()->BeginAtom());
    for (int64_t k : order) ASSERT_TRUE(tree.Insert(&k, recOf(k)));
    EXPECT_FALSE(tree.Insert(&order[0], Rec(0))) << "duplicate refused";
    ASSERT_TRUE(file.fm()->EndAtom());
  }
  ASSERT_TRUE(file.Reopen());
  {
    CBPTree tree(file.fm(), file.slot(), &prop);
    EXPECT_EQ(tree.Count(), static_cast<int>(keys.size()));
    for (int64_t k : order) ASSERT_EQ(tree.Search(&k), recOf(k));
    // The extreme 64-bit values as closed bounds take in every possible key.
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    CFileAddressList all;
    ASSERT_TRUE(tree.Search(&lo, true, &hi, true, &all));
    ASSERT_EQ(all.GetCount(), static_cast<int>(keys.size()));
    for (int i = 0; i < all.GetCount(); ++i) ASSERT_EQ(all[i], Rec(i));
    std::vector<Entry> entries;
    ASSERT_TRUE(StructureCheck(tree).Run(&entries));
    // Delete every other key.
    ASSERT_TRUE(file.fm()->BeginAtom());
    // Deletes the entries at even places of the shuffled order. Of five keys, three go and two
    // remain, which matches the rounded-down half expected after reopening.
    for (size_t i = 0; i < order.size(); i += 2) ASSERT_TRUE(tree.Delete(&order[i], recOf(order[i])));
    ASSERT_TRUE(file.fm()->EndAtom());
  }
  ASSERT_TRUE(file.Reopen());
  CBPTree tree(file.fm(), file.slot(), &prop);
  EXPECT_EQ(tree.Count(), static_cast<int>(order.size() / 2));
  for (size_t i = 0; i < order.size(); ++i) {
    const FileAddress want = i % 2 == 0 ? FileAddress{-1, 0} : recOf(order[i]);
    ASSERT_EQ(tree.Search(&order[i]).page, want.page);
  }
  std::vector<Entry> entries;
  ASSERT_TRUE(StructureCheck(tree).Run(&entries));
  ASSERT_EQ(entries.size(), order.size() / 2);
}

TEST(BPTreeScale, MillionKeysWithDuplicatesRoundTrip) {
  const int n = kSanitized ? 100000 : 1000000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(16);
  Model model;
  std::mt19937_64 rng(11);
  {
    CBPTree tree(file.fm(), file.slot(), &prop);
    ASSERT_TRUE(file.fm()->BeginAtom());
    for (int i = 0; i < n; ++i) {
      // A tenth as many values as entries gives about ten entries per value, spread over three
      // groups, so equal keys as well as equal values are common.
      const int64_t value = static_cast<int64_t>(rng() % (n / 10));
      const int32_t group = static_cast<int32_t>(rng() % 3);
      const auto k = prop.Make(value, group);
      ASSERT_TRUE(tree.Insert(k.data(), Rec(i)));
      model.emplace(ModelKey{value, group}, Rec(i));
    }
    ASSERT_TRUE(file.fm()->EndAtom());
    EXPECT_TRUE(tree.HasDuplicate());
  }
  ASSERT_TRUE(file.Reopen());
  CBPTree tree(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(MatchesModel(tree, model, prop));
  // Remove a third of the entries, chosen at random, then compare again.
  ASSERT_TRUE(file.fm()->BeginAtom());
  // Erasing returns the following iterator, so the loop advances by hand in the other branch. The
  // data passed along selects the right one among entries with equal keys.
  for (auto it = model.begin(); it != model.end();) {
    if (rng() % 3 == 0) {
      const auto k = prop.Make(it->first.value, it->first.group);
      ASSERT_TRUE(tree.Delete(k.data(), it->second));
      it = model.erase(it);
    } else {
      ++it;
    }
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  ASSERT_TRUE(file.Reopen());
  CBPTree again(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(MatchesModel(again, model, prop));
}

// ---- appends fill their leaves ----------------------------------------------------

// Keys appended in ascending order, `runs` sequences interleaved (each in a
// value range of its own, as the InnerIDs of several tables), each value
// `equal` times.
struct AppendCase {
  const char* name;
  int runs;
  int equal;
};

class BPTreeAppendTest : public ::testing::TestWithParam<AppendCase> {};

int LeafCount(CBPTree& tree) {
  int leaves = 0;
  // The next page is read before the node is released. The limit of a million keeps a chain that
  // runs in a circle from hanging the test.
  for (int page = tree.GetFirstLeafPage(); page >= 0 && leaves <= 1000000; ++leaves) {
    CBPTreeNode* node = tree.GetNode(page);
    if (node == nullptr) return -1;
    page = node->GetTitle()->next;
    tree.ReleaseNode(node);
  }
  return leaves;
}

TEST_P(BPTreeAppendTest, AscendingKeysLeaveFullLeaves) {
  const AppendCase c = GetParam();
  const int n = kSanitized ? 20000 : 60000;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(16);
  Model model;
  {
    CBPTree tree(file.fm(), file.slot(), &prop);
    ASSERT_TRUE(file.fm()->BeginAtom());
    for (int i = 0; i < n; ++i) {
      // Each run has a range of a billion values to itself. With three runs, i = 7 belongs to run
      // 1 and gives 1000000002. With one run of 40 equal keys, i = 85 gives value 2.
      const int64_t value = int64_t{i % c.runs} * 1000000000 + (i / c.runs) / c.equal;
      const auto k = prop.Make(value, 1);
      ASSERT_TRUE(tree.Insert(k.data(), Rec(i))) << i;
      model.emplace(ModelKey{value, 1}, Rec(i));
    }
    ASSERT_TRUE(file.fm()->EndAtom());
    ASSERT_TRUE(MatchesModel(tree, model, prop));
    // Half-full leaves would need twice the full count; only the leaves
    // around the end of each run may be partly filled.
    const int full = (n + tree.MaxKeys() - 1) / tree.MaxKeys();
    // For 60000 keys and 169 per node the full count rounds up to 356. One run may use 359 leaves
    // and three runs 365, while half-full leaves would need about 710.
    EXPECT_LE(LeafCount(tree), full + 3 * c.runs);
  }
  ASSERT_TRUE(file.Reopen());
  CBPTree tree(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(MatchesModel(tree, model, prop));
  // Full leaves take deletes and further appends as any others.
  ASSERT_TRUE(file.fm()->BeginAtom());
  int i = 0;
  for (auto it = model.begin(); it != model.end(); ++i) {
    // Entries at even places are removed and the counter advances in the loop header in both
    // branches, so every leaf loses about half of its keys.
    if (i % 2 != 0) {
      ++it;
      continue;
    }
    const auto k = prop.Make(it->first.value, it->first.group);
    ASSERT_TRUE(tree.Delete(k.data(), it->second));
    it = model.erase(it);
  }
  for (int j = 0; j < n / 4; ++j) {
    // The new values lie above all earlier ones of their run and below the start of the next, so
    // they are appended to the end of each run once more, now in a tree thinned out by deletes.
    const int64_t value = int64_t{j % c.runs} * 1000000000 + 500000000 + j;
    const auto k = prop.Make(value, 1);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(n + j)));
    model.emplace(ModelKey{value, 1}, Rec(n + j));
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  ASSERT_TRUE(MatchesModel(tree, model, prop));
}

INSTANTIATE_TEST_SUITE_P(Orders, BPTreeAppendTest,
                         ::testing::Values(AppendCase{"OneRun", 1, 1}, AppendCase{"ThreeRuns", 3, 1},
                                           AppendCase{"RunsOfEqualKeys", 1, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- searches ---------------------------------------------------------------------

class BPTreeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(file.Create());
    tree = std::make_unique<CBPTree>(file.fm(), file.slot(), &prop);
    std::mt19937_64 rng(5);
    ASSERT_TRUE(file.fm()->BeginAtom());
    // There are 400 values times 6 groups, so 2400 possible keys for 3000 entries, and equal keys
    // are certain to occur.
    for (int i = 0; i < 3000; ++i) {
      const int64_t value = static_cast<int64_t>(rng() % 400);
      const int32_t group = static_cast<int32_t>(rng() % 6);
      const auto k = prop.Make(value, group);
      ASSERT_TRUE(tree->Insert(k.data(), Rec(i)));
      model.emplace(ModelKey{value, group}, Rec(i));
      // The model forgets the order of the inserts, which the refill after a clear needs in order
      // to repeat them exactly.
      order.push_back(ModelKey{value, group});
    }
    ASSERT_TRUE(file.fm()->EndAtom());
  }

  std::vector<FileAddress> Expected(ModelKey lo, bool loIn, ModelKey hi, bool hiIn) {
    std::vector<FileAddress> out;
    for (const auto& [k, data] : model) {
      // A key has to pass two tests: its place between the bounds, which may be open, and its
      // group, whose range is always closed. From (10, 1) to (50, 4) the key (20, 0) lies between
      // the bounds but is dropped for its group.
      const bool aboveLo = loIn ? !(k < lo) : lo < k;
      const bool belowHi = hiIn ? !(hi < k) : k < hi;
      if (aboveLo && belowHi && lo.group <= k.group && k.group <= hi.group) out.push_back(data);
    }
    return out;
  }

  TreeFile file{4096};
  GroupProp prop{200};
  // The tree is declared after the file and the key properties, so it is destroyed before the two
  // objects it points to.
  std::unique_ptr<CBPTree> tree;
  Model model;
  std::vector<ModelKey> order;  // as inserted
};

TEST_F(BPTreeSearchTest, RangeBoundsAndFilterMatchModel) {
  struct Case {
    int64_t loValue;
    int32_t loGroup;
    bool loIn;
    int64_t hiValue;
    int32_t hiGroup;
    bool hiIn;
  };
  std::vector<Case> cases = {
      {7, 0, true, 7, 5, true},      // one value, every group
      {7, 2, true, 7, 3, true},      // one value, two groups
      {7, 2, false, 7, 2, true},     // empty: open low bound on the only key
      {10, 1, true, 50, 4, true},    // groups 1..4 across many values
      {10, 1, false, 50, 4, false},  // open bounds
      {-5, 0, true, 1000, 5, true},  // everything
      {399, 5, false, 1000, 5, true},  // above the last key
      {-5, 0, true, 0, 0, false},    // below the first key
      {120, 3, true, 119, 3, true},  // inverted
      {0, 0, true, 399, 0, true},    // only group 0 over all values
  };
  std::mt19937_64 rng(9);
  for (int i = 0; i < 200; ++i) {
    const int64_t a = static_cast<int64_t>(rng() % 420) - 10;
    const int64_t b = a + static_cast<int64_t>(rng() % 60);
    const int32_t ga = static_cast<int32_t>(rng() % 6);
    // The upper group is drawn from the lower one up to 5, so the group range of a random case is
    // not empty: a lower group of 4 allows 4 or 5.
    const int32_t gb = ga + static_cast<int32_t>(rng() % (6 - ga));
    cases.push_back(Case{a, ga, rng() % 2 == 0, b, gb, rng() % 2 == 0});
  }
  for (const Case& c : cases) {
    const auto lo = prop.Make(c.loValue, c.loGroup);
    const auto hi = prop.Make(c.hiValue, c.hiGroup);
    CFileAddressList got;
    // An entry placed in the list beforehand shows whether a search clears it. The results
    // therefore start at index 1 and the expected count is one higher.
    got.Add(FileAddress{1, 16});  // searches append
    ASSERT_TRUE(tree->Search(lo.data(), c.loIn, hi.data(), c.hiIn, &got));
    const auto want = Expected({c.loValue, c.loGroup}, c.loIn, {c.hiValue, c.hiGroup}, c.hiIn);
    ASSERT_EQ(got.GetCount(), static_cast<int>(want.size()) + 1)
        << c.loValue << "/" << c.loGroup << " .. " << c.hiValue << "/" << c.hiGroup;
    EXPECT_EQ(got[0], (FileAddress{1, 16}));
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[static_cast<int>(i) + 1], want[i]);

    // The first entry of the closed range, and the walk on from it.
    CBPTreeNode* node = nullptr;
    int index = -1;
    // This form of the search takes no flags and treats both bounds as closed, so the expectation
    // is computed anew instead of reusing the list above.
    const auto closed = Expected({c.loValue, c.loGroup}, true, {c.hiValue, c.hiGroup}, true);
    const bool found = tree->Search(lo.data(), hi.data(), node, index);
    ASSERT_EQ(found, !closed.empty());
    if (found) {
      ASSERT_NE(node, nullptr);
      EXPECT_TRUE(node->IsLeaf());
      EXPECT_EQ(node->GetChild(index + 1), closed.front());
      // The leaf is handed out only on success and must be given back. After a miss the pointer
      // stays null and nothing is held.
      tree->ReleaseNode(node);
    } else {
      EXPECT_EQ(node, nullptr);
    }
  }
}

TEST_F(BPTreeSearchTest, ExactSearchGivesFirstOfEqualKeys) {
  // The values run past both ends of the stored range 0 to 399, so misses below the first key and
  // above the last are included.
  for (int64_t v = -1; v <= 401; ++v) {
    for (int32_t g = 0; g < 6; ++g) {
      const auto k = prop.Make(v, g);
      auto it = model.find(ModelKey{v, g});
      const FileAddress want = it == model.end() ? FileAddress{-1, 0} : it->second;
      ASSERT_EQ(tree->Search(k.data()), want);
    }
  }
}

TEST_F(BPTreeSearchTest, LeafChainWalksForwardAndBackward) {
  std::vector<FileAddress> forward;
  int page = tree->GetFirstLeafPage();
  int prev = -1;
  while (page >= 0) {
    CBPTreeNode* leaf = tree->GetNode(page);
    ASSERT_NE(leaf, nullptr);
    ASSERT_TRUE(leaf->IsLeaf());
    // Each leaf must point back to the one the walk just came from. Since prev starts at -1, the
    // first leaf is required to have no predecessor.
    EXPECT_EQ(leaf->GetTitle()->prev, prev);
    for (int i = 0; i < leaf->KeyCount(); ++i) forward.push_back(leaf->GetChild(i + 1));
    prev = page;
    page = leaf->GetTitle()->next;
    tree->ReleaseNode(leaf);
  }
  EXPECT_EQ(prev, tree->GetLastLeafPage());
  std::vector<FileAddress> backward;
  page = tree->GetLastLeafPage();
  while (page >= 0) {
    CBPTreeNode* leaf = tree->GetNode(page);
    ASSERT_NE(leaf, nullptr);
    // Keys are read from last to first inside each leaf, so the backward walk gives exactly the
    // reverse of the forward one.
    for (int i = leaf->KeyCount() - 1; i >= 0; --i) backward.push_back(leaf->GetChild(i + 1));
    page = leaf->GetTitle()->prev;
    tree->ReleaseNode(leaf);
  }
  std::vector<FileAddress> want;
  for (const auto& kv : model) want.push_back(kv.second);
  EXPECT_EQ(forward, want);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(backward, want);
}

TEST_F(BPTreeSearchTest, SetChildOverwritesDataInPlace) {
  const auto key = prop.Make(model.begin()->first.value, model.begin()->first.group);
  CBPTreeNode* node = nullptr;
  int index = -1;
  ASSERT_TRUE(tree->Search(key.data(), key.data(), node, index));
  const FileAddress moved{777, 400};
  ASSERT_TRUE(file.fm()->BeginAtom());
  ASSERT_TRUE(node->SetChild(index + 1, moved));
  // Child numbers end at the key count, so the next one up is out of range and must be refused
  // without changing the node.
  EXPECT_FALSE(node->SetChild(node->KeyCount() + 1, moved));
  tree->ReleaseNode(node);
  ASSERT_TRUE(file.fm()->EndAtom());
  // The tree is closed before the file is reopened, and the new tree then reads the changed
  // address from the file.
  tree.reset();
  ASSERT_TRUE(file.Reopen());
  CBPTree reopened(file.fm(), file.slot(), &prop);
  EXPECT_EQ(reopened.Search(key.data()), moved);
}

TEST_F(BPTreeSearchTest, MissingEntriesAndBadArguments) {
  const auto k = prop.Make(model.begin()->first.value, model.begin()->first.group);
  ASSERT_TRUE(file.fm()->BeginAtom());
  // The key exists but no entry carries this address, so neither a delete nor an update may touch
  // the entries that share the key.
  EXPECT_FALSE(tree->Delete(k.data(), FileAddress{5, 20}));
  EXPECT_FALSE(tree->Update(k.data(), FileAddress{5, 20}, FileAddress{6, 20}));
  const auto absent = prop.Make(100000, 0);
  EXPECT_FALSE(tree->Delete(absent.data(), Rec(0)));
  EXPECT_FALSE(tree->Insert(nullptr, Rec(0)));
  ASSERT_TRUE(file.fm()->EndAtom());
  CFileAddressList list;
  EXPECT_FALSE(tree->Search(nullptr, true, k.data(), true, &list));
  EXPECT_FALSE(tree->Search(k.data(), true, k.data(), true, nullptr));
  EXPECT_EQ(tree->Count(), static_cast<int>(model.size()));
  EXPECT_EQ(tree->GetNode(-1), nullptr);
}

TEST_F(BPTreeSearchTest, ClearFreesEveryNodeAndTheTreeIsReusable) {
  const int pagesBefore = file.fm()->GetPageCount();
  ASSERT_TRUE(file.fm()->BeginAtom());
  tree->Clear();
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(tree->GetRootPage(), -1);
  EXPECT_EQ(file.ReadSlot().page, -1);
  EXPECT_EQ(tree->Count(), 0);
  EXPECT_FALSE(tree->HasDuplicate());
  CFileAddressList list;
  const auto lo = prop.Make(-100, 0);
  const auto hi = prop.Make(100000, 9);
  // Finding nothing in an empty tree is a successful search with an empty list, not an error.
  EXPECT_TRUE(tree->Search(lo.data(), true, hi.data(), true, &list));
  EXPECT_EQ(list.GetCount(), 0);
  // Filling it again the same way reuses the freed pages.
  ASSERT_TRUE(file.fm()->BeginAtom());
  int i = 0;
  // The same keys in the same order should need about as many pages as before. The page count may
  // rise by two at most, which fails if the clear lost pages instead of freeing them.
  for (const ModelKey& key : order) {
    const auto k = prop.Make(key.value, key.group);
    ASSERT_TRUE(tree->Insert(k.data(), Rec(i++)));
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_LE(file.fm()->GetPageCount(), pagesBefore + 2);
  EXPECT_EQ(tree->Count(), static_cast<int>(model.size()));
}

// ---- the insert veto --------------------------------------------------------------

// Records every veto question and checks the position it is given.
class WatchedTree : public CBPTree {
 public:
  using CBPTree::CBPTree;
  int calls = 0;
  // Counts questions where the new key goes to the front or the back of a leaf, so that an equal
  // value may sit in the neighbouring leaf.
  int edgeCalls = 0;
  int badPositions = 0;
  bool refuseOdd = false;

 protected:
  bool CanInsert(CBPTreeNode* leaf, int position, const void* key, const FileAddress& address) override {
    ++calls;
    const int n = leaf->KeyCount();
    if (position == 0 || position == n) ++edgeCalls;
    CBPTreeProp* prop = GetProp();
    // The position offered must lie behind every key not greater than the new one and before the
    // first greater one. Inserting 20 among 10, 20, 20, 30 has to give position 3. At an edge the
    // side without a neighbour is skipped.
    if (position > 0 && prop->CompareKey(leaf->GetKey(position - 1), key) > 0) ++badPositions;
    if (position < n && prop->CompareKey(leaf->GetKey(position), key) <= 0) ++badPositions;
    if (refuseOdd && GroupProp::Get(key).value % 2 != 0) return false;
    // The inherited check still decides what the override lets through, and it is what refuses
    // duplicates when the duplicate type is 1.
    return CBPTree::CanInsert(leaf, position, key, address);
  }
};

TEST(BPTreeCanInsert, UniqueValueRefusedAcrossLeafEdges) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(200);  // 19 keys per node: many leaf edges
  WatchedTree tree(file.fm(), file.slot(), &prop);
  tree.SetDuplicateType(1);
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int v = 0; v < 400; ++v) {
    const auto k = prop.Make(v * 10, 2);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(v)));
  }
  // Reset here so that the count below covers only the inserts that must be refused.
  tree.edgeCalls = 0;
  // The same value under another group sorts on either side of the
  // existing key, often at a leaf's edge, and is refused everywhere.
  for (int v = 0; v < 400; ++v) {
    // Groups 0 and 1 sort before the stored group 2, an equal group lands behind it, and 3 and 4
    // come after it, so the taken value is met from both sides.
    for (int32_t g : {0, 1, 2, 3, 4}) {
      const auto k = prop.Make(v * 10, g);
      ASSERT_FALSE(tree.Insert(k.data(), Rec(1000 + v))) << "value " << v * 10 << " group " << g;
    }
  }
  EXPECT_GT(tree.edgeCalls, 40) << "leaf edges were exercised";
  // Values between the existing ones are accepted.
  for (int v = 0; v < 400; ++v) {
    const auto k = prop.Make(v * 10 + 5, 0);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(2000 + v)));
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(tree.badPositions, 0);
  EXPECT_EQ(tree.Count(), 800);
  EXPECT_FALSE(tree.HasDuplicate());
  std::vector<Entry> entries;
  EXPECT_TRUE(StructureCheck(tree).Run(&entries));
}

TEST(BPTreeCanInsert, OverrideVetoLeavesTreeUnchanged) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(200);
  WatchedTree tree(file.fm(), file.slot(), &prop);
  tree.refuseOdd = true;
  ASSERT_TRUE(file.fm()->BeginAtom());
  int accepted = 0;
  for (int v = 0; v < 300; ++v) {
    const auto k = prop.Make(v, v % 3);
    const bool ok = tree.Insert(k.data(), Rec(v));
    // Odd values are refused, so 150 of the 300 inserts go in. The call count checked afterwards
    // shows that the question is asked once per insert, including the first into an empty tree.
    EXPECT_EQ(ok, v % 2 == 0);
    accepted += ok;
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(tree.calls, 300);
  EXPECT_EQ(tree.Count(), accepted);
  // Duplicates are allowed in this tree: the veto alone decided.
  const auto twice = prop.Make(10, 1);
  ASSERT_TRUE(file.fm()->BeginAtom());
  // Value 10 was stored with group 10 % 3 = 1, so this is a second entry with exactly the same
  // key.
  EXPECT_TRUE(tree.Insert(twice.data(), Rec(9999)));
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_TRUE(tree.HasDuplicate());
  std::vector<Entry> entries;
  EXPECT_TRUE(StructureCheck(tree).Run(&entries));
}

// ---- node search at every fill ------------------------------------------------------

struct FillCase {
  const char* name;
  int run;  // equal keys in a row
};

class BPTreeFillTest : public ::testing::TestWithParam<FillCase> {};

// A node search probes positions that depend on the node's key count: one
// leaf filled in random order is searched after every insert for each
// stored value and each gap against a sorted model, and each insert lands
// after the keys equal to it.
TEST_P(BPTreeFillTest, EveryKeyCountFindsFirstOfRunAndEveryGap) {
  const int run = GetParam().run;
  TreeFile file;
  ASSERT_TRUE(file.Create());
  CBPTreeProp_Int64 prop;
  CBPTree tree(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(tree.IsUsable());
  const int cap = tree.MaxKeys();
  std::vector<int> order(static_cast<size_t>(cap));
  // A shuffled list of the numbers below the capacity, with a fixed seed, so the leaf fills in an
  // irregular but repeatable order.
  for (int i = 0; i < cap; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  // Sorted by value, equal values in insert order, as the tree keeps them.
  std::vector<std::pair<int64_t, FileAddress>> model;
  const auto byValue = [](int64_t v, const auto& e) { return v < e.first; };
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int i = 0; i < cap; ++i) {
    // Stored values are even, which leaves the odd numbers as gaps to probe. With runs of seven,
    // the numbers 0 to 6 become value 0 and 7 to 13 become value 2.
    const int64_t value = 2 * static_cast<int64_t>(order[static_cast<size_t>(i)] / run);
    ASSERT_TRUE(tree.Insert(&value, Rec(i)));
    // The new entry goes behind its equals, the place where the tree must put it too.
    model.insert(std::upper_bound(model.begin(), model.end(), value, byValue), {value, Rec(i)});
    // The root being the first leaf shows that no split has happened, so the searches below
    // examine a single node at this key count.
    ASSERT_EQ(tree.GetRootPage(), tree.GetFirstLeafPage()) << "one leaf";
    // One above the largest possible value. If the leaf holds 254 keys this is 507 for distinct
    // keys and 73 for runs of seven.
    const int64_t top = 2 * static_cast<int64_t>((cap - 1) / run) + 1;
    for (int64_t probe = -1; probe <= top; ++probe) {
      const auto first = std::lower_bound(model.begin(), model.end(), probe,
                                          [](const auto& e, int64_t v) { return e.first < v; });
      const FileAddress want = first != model.end() && first->first == probe ? first->second : FileAddress{-1, 0};
      ASSERT_EQ(tree.Search(&probe), want) << "keys " << model.size() << " probe " << probe;
      CFileAddressList below;
      const int64_t low = std::numeric_limits<int64_t>::min();
      // With the probe as an open upper bound, the number of results equals the position of the
      // first key not below it. This checks the position for gaps too, where the exact search can
      // only report a miss.
      ASSERT_TRUE(tree.Search(&low, true, &probe, false, &below));
      ASSERT_EQ(below.GetCount(), static_cast<int>(first - model.begin()))
          << "keys " << model.size() << " probe " << probe;
    }
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  std::vector<Entry> entries;
  EXPECT_TRUE(StructureCheck(tree).Run(&entries));
  ASSERT_EQ(entries.size(), model.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(utilon::Load<int64_t>(entries[i].key.data()), model[i].first);
    ASSERT_EQ(entries[i].data, model[i].second) << "equal keys keep their insert order";
  }
}

const FillCase kFillCases[] = {{"Distinct", 1}, {"Pairs", 2}, {"RunsOfSeven", 7}};

INSTANTIATE_TEST_SUITE_P(Runs, BPTreeFillTest, ::testing::ValuesIn(kFillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- double keys --------------------------------------------------------------------

TEST(BPTreePropDouble, OrdersNumbersWithNaNFirst) {
  CBPTreeProp_Double prop;
  // A NaN is neither less than, greater than nor equal to anything under the usual operators, so
  // keys need a rule of their own to be sortable: it equals itself and lies below every number.
  // Negative and positive zero count as the same key.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double cases[][3] = {
      {1.0, 2.0, -1}, {2.0, 1.0, 1}, {-0.0, 0.0, 0}, {nan, -1e300, -1}, {-1e300, nan, 1}, {nan, nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(prop.CompareKey(&c[0], &c[1]), static_cast<int>(c[2]));
  EXPECT_EQ(prop.KeySize(), 8);
  EXPECT_TRUE(prop.CompareKeyEx(&cases[0][0], &cases[0][0], &cases[0][1]));

  TreeFile file;
  ASSERT_TRUE(file.Create());
  CBPTree tree(file.fm(), file.slot(), &prop);
  std::vector<double> values = {3.5, -2.0, nan, 1e10, 0.0, -1e-5};
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(tree.Insert(&values[i], Rec(i)));
  ASSERT_TRUE(file.fm()->EndAtom());
  const double lo = -1e300;
  const double hi = 1e300;
  CFileAddressList list;
  ASSERT_TRUE(tree.Search(&lo, true, &hi, true, &list));
  // The sorted order is NaN, -2.0, -1e-5, 0.0, 3.5, 1e10. The range from -1e300 leaves out the
  // NaN, so the first result is record 1 and the last record 3.
  ASSERT_EQ(list.GetCount(), 5) << "NaN lies below every bound";
  EXPECT_EQ(list[0], Rec(1));
  EXPECT_EQ(list[4], Rec(3));
}

// ---- damaged pages ---------------------------------------------------------------------

TEST(BPTreeDamage, BadNodesFailWithoutCrashOrEndlessWalks) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(200);
  CBPTree tree(file.fm(), file.slot(), &prop);
  ASSERT_TRUE(file.fm()->BeginAtom());
  // At 19 keys per node, 500 keys need at least 27 leaves, so the first three leaves picked out
  // below exist.
  for (int v = 0; v < 500; ++v) {
    const auto k = prop.Make(v, 0);
    ASSERT_TRUE(tree.Insert(k.data(), Rec(v)));
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  const int first = tree.GetFirstLeafPage();
  CBPTreeNode* leaf = tree.GetNode(first);
  ASSERT_NE(leaf, nullptr);
  const int second = leaf->GetTitle()->next;
  tree.ReleaseNode(leaf);
  leaf = tree.GetNode(second);
  const int third = leaf->GetTitle()->next;
  // Kept while the leaf is still readable, so that a later search and insert can be aimed at
  // exactly this leaf once it is damaged.
  const int64_t secondValue = GroupProp::Get(leaf->GetKey(0)).value;
  tree.ReleaseNode(leaf);

  auto poke = [&](int page, int offset, int32_t value) {
    // Each damage is written in an atom of its own, directly into the page and past the tree. The
    // checks after it open a new tree, which carries over nothing from earlier reads.
    ASSERT_TRUE(file.fm()->BeginAtom());
    char* p = file.fm()->GetCache(page, 1);
    ASSERT_NE(p, nullptr);
    std::memcpy(p + offset, &value, 4);
    file.fm()->ReleaseChangedCache(page, 1, false);
    ASSERT_TRUE(file.fm()->EndAtom());
  };
  const auto lo = prop.Make(-1, 0);
  const auto hi = prop.Make(100000, 0);

  // A leaf chain that loops back: the walk stops and reports the damage.
  poke(third, 16, first);
  {
    // The word at byte 16 links to the next leaf, so the chain now runs first, second, third and
    // back to the first.
    CBPTree fresh(file.fm(), file.slot(), &prop);
    CFileAddressList list;
    EXPECT_FALSE(fresh.Search(lo.data(), true, hi.data(), true, &list));
    EXPECT_LT(list.GetCount(), 500);
    // Damage is reported as -1, which callers can tell apart from the 0 of an empty tree.
    EXPECT_EQ(fresh.Count(), -1);
    EXPECT_FALSE(fresh.HasDuplicate());
    int visited = 0;
    // The callback keeps answering true, so the walk can only be ended by the tree itself.
    EXPECT_FALSE(fresh.Visit(lo.data(), hi.data(), [&](const char*, const FileAddress&) { return ++visited > 0; }));
    EXPECT_LT(visited, 500);
  }
  // A key count beyond the capacity: the node is refused.
  poke(second, 8, 5000);
  {
    CBPTree fresh(file.fm(), file.slot(), &prop);
    // Byte 8 holds the key count, and 5000 is far above the 19 this node can hold. Accepting it
    // would lead reads beyond the page.
    EXPECT_EQ(fresh.GetNode(second), nullptr);
    const auto inSecond = prop.Make(secondValue, 0);
    EXPECT_EQ(fresh.Search(inSecond.data()).page, -1);
    EXPECT_FALSE(fresh.Visit(lo.data(), hi.data(), [](const char*, const FileAddress&) { return true; }));
    ASSERT_TRUE(file.fm()->BeginAtom());
    // The descent for this key ends in the refused leaf, so the insert has to fail. The atom
    // around it still closes normally.
    EXPECT_FALSE(fresh.Insert(inSecond.data(), Rec(1)));
    ASSERT_TRUE(file.fm()->EndAtom());
  }
  // A root slot naming a page that holds no node.
  poke(file.slot().page, 64, 1 << 30);
  {
    CBPTree fresh(file.fm(), file.slot(), &prop);
    // With an unreadable root each call answers in its own way: a null address, page -1, count -1
    // or false. The count again differs from that of an empty tree.
    EXPECT_EQ(fresh.Search(lo.data()).page, -1);
    EXPECT_EQ(fresh.GetFirstLeafPage(), -1);
    EXPECT_EQ(fresh.Count(), -1);
    EXPECT_FALSE(fresh.Visit(lo.data(), hi.data(), [](const char*, const FileAddress&) { return true; }));
  }
}

}  // namespace
