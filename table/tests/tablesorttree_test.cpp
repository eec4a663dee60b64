#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "table/table.h"
#include "table/tablesorttree.h"
#include "table/tests/storagefixture.h"

namespace {

using qor::CTableSortTree;

std::vector<int> Derived(CTableSortTree& tree, int id) {
  int count = 0;
  const int32_t* ids = tree.derivativeTableIDArr(id, count);
  return ids == nullptr ? std::vector<int>{} : std::vector<int>(ids, ids + count);
}

// A (0) and E (4) are roots; B (1) and C (2) derive from A, D (3) from B.
// C enters A's list last, so it heads the list and is visited first.
class SortTreeExample : public ::testing::Test {
 protected:
  void SetUp() override {
    a = fx.AddRootTable(u"A");
    b = fx.AddDerivedTable(u"B", a);
    c = fx.AddDerivedTable(u"C", a);
    d = fx.AddDerivedTable(u"D", b);
    e = fx.AddRootTable(u"E");
  }
  vorntest::StorageFixture fx;
  int a = 0, b = 0, c = 0, d = 0, e = 0;
};

TEST_F(SortTreeExample, NumbersDepthFirstWithBoundaries) {
  CTableSortTree& t = fx.SortTree();
  EXPECT_EQ(t.order(0), 0);  // A
  EXPECT_EQ(t.order(2), 1);  // C
  EXPECT_EQ(t.order(1), 2);  // B
  EXPECT_EQ(t.order(3), 3);  // D
  EXPECT_EQ(t.order(4), 4);  // E
  const std::map<int, int> boundary{{0, 3}, {2, 2}, {1, 3}, {3, 3}, {4, 4}};
  for (const auto& [id, last] : boundary) EXPECT_EQ(t.tableIDBoundary(id), last) << id;
  EXPECT_EQ(Derived(t, 0), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(Derived(t, 1), (std::vector<int>{3}));
  EXPECT_TRUE(Derived(t, 4).empty());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.index(fx.Table(i)->ID()), i);
  EXPECT_EQ(t.compare(2, 1), -1);
  EXPECT_EQ(t.compare(4, 3), 1);
  EXPECT_EQ(t.compare(3, 3), 0);
}

TEST_F(SortTreeExample, RangeTests) {
  CTableSortTree& t = fx.SortTree();
  struct Case {
    int table, base;
    bool instanceOnly, inRange, inherits;
  };
  const Case cases[] = {
      {3, 0, false, true, true},    // D below A through B
      {3, 0, true, false, true},    // instance only: not A itself
      {0, 3, false, false, false},  // an ancestor is not in the range
      {0, 0, true, true, true},     // the table itself
      {2, 1, false, false, false},  // siblings
      {4, 0, false, false, false},  // another root
      {0, 4, false, false, false},
      {1, 2, false, false, false},  // nothing derives from C
  };
  for (const Case& k : cases) {
    EXPECT_EQ(t.IsInRange(k.table, k.base, k.instanceOnly), k.inRange) << k.table << " in " << k.base;
    EXPECT_EQ(t.inherit(k.base, k.table), k.inherits) << k.table << " from " << k.base;
  }
}

TEST(SortTree, SingleTableAndLeftOverIDs) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"only");
  CTableSortTree& t = fx.SortTree();
  EXPECT_EQ(t.order(0), 0);
  EXPECT_EQ(t.tableIDBoundary(0), 0);
  EXPECT_TRUE(Derived(t, 0).empty());
  EXPECT_TRUE(t.inherit(0, 0));
  EXPECT_TRUE(t.IsInRange(0, 0, true));

  // An ID whose table is gone keeps -1 entries and no derived tables.
  fx.AddRootTable(u"second");
  CTableSortTree gap(nullptr);
  gap.reBuild({fx.Table(1)}, 1);
  EXPECT_EQ(gap.order(0), -1);
  EXPECT_EQ(gap.tableIDBoundary(0), -1);
  EXPECT_EQ(gap.index(0), -1);
  EXPECT_TRUE(Derived(gap, 0).empty());
  EXPECT_EQ(gap.order(1), 0);

  CTableSortTree empty(nullptr);
  empty.reBuild({}, 3);
  EXPECT_EQ(empty.ArrayLength(), 0);
}

TEST(SortTree, DeepChain) {
  vorntest::StorageFixture fx;
  fx.AddRootTable(u"A");
  fx.AddDerivedTable(u"B", 0);
  fx.AddDerivedTable(u"C", 1);
  CTableSortTree& t = fx.SortTree();
  for (int id = 0; id < 3; ++id) EXPECT_EQ(t.tableIDBoundary(id), 2);
  EXPECT_EQ(Derived(t, 0), (std::vector<int>{2, 1}));
}

// Random forests against a model built from the parent links: every subtree
// is one contiguous run of depth-first numbers.
TEST(SortTree, SubtreesAreContiguousRuns) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    vorntest::StorageFixture fx;
    std::vector<int> parent;
    for (int i = 0; i < 14; ++i) {
      if (i == 0 || rng() % 4 == 0) {
        fx.AddRootTable(u"t");
        parent.push_back(-1);
      } else {
        const int p = static_cast<int>(rng() % static_cast<unsigned>(i));
        fx.AddDerivedTable(u"t", p);
        parent.push_back(p);
      }
    }
    // Model: descendants by walking parent links (table index = table ID here).
    const int n = static_cast<int>(parent.size());
    auto descends = [&](int d, int base) {
      for (int x = parent[d]; x >= 0; x = parent[x]) {
        if (x == base) return true;
      }
      return false;
    };
    CTableSortTree& t = fx.SortTree();
    std::set<int> numbers;
    for (int id = 0; id < n; ++id) numbers.insert(t.order(id));
    EXPECT_EQ(numbers.size(), static_cast<size_t>(n));
    EXPECT_EQ(*numbers.rbegin(), n - 1);
    for (int base = 0; base < n; ++base) {
      const int last = t.order(t.tableIDBoundary(base));
      int count = 0;
      for (int id = 0; id < n; ++id) {
        const bool below = descends(id, base);
        count += below ? 1 : 0;
        EXPECT_EQ(below, t.order(base) < t.order(id) && t.order(id) <= last) << base << "/" << id;
        EXPECT_EQ(t.inherit(base, id), below || id == base);
        EXPECT_EQ(t.IsInRange(id, base, false), below || id == base);
      }
      EXPECT_EQ(last - t.order(base), count);
      EXPECT_EQ(static_cast<int>(Derived(t, base).size()), count);
    }
  }
}

}  // namespace
