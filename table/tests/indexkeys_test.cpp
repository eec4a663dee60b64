#include "table/indexkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "platform/utilon/fileaddresslist.h"
#include "table/tablesorttree.h"
#include "table/tests/storagefixture.h"

namespace {

using namespace qor;

// A family: A root with B and C derived from it, D derived from C, and a
// second root E. Derived tables are visited from the last added, so the
// depth-first order is A, C, D, B, E.
struct Family {
  vorntest::StorageFixture fx;
  int a, b, c, d, e;
  Family() {
    a = Id(fx.AddRootTable(u"A"));
    b = Id(fx.AddDerivedTable(u"B", 0));
    c = Id(fx.AddDerivedTable(u"C", 0));
    d = Id(fx.AddDerivedTable(u"D", 2));
    e = Id(fx.AddRootTable(u"E"));
  }
  int Id(int position) { return fx.Table(position)->ID(); }
  CTableSortTree* Tree() { return &fx.SortTree(); }
  int Order(int id) { return fx.SortTree().order(id); }
  int Boundary(int id) { return fx.SortTree().tableIDBoundary(id); }
};

int Sign(int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

TEST(IndexKeys, FamilyOrderIsDepthFirst) {
  Family f;
  EXPECT_LT(f.Order(f.a), f.Order(f.c));
  EXPECT_LT(f.Order(f.c), f.Order(f.d));
  EXPECT_LT(f.Order(f.d), f.Order(f.b));
  EXPECT_LT(f.Order(f.b), f.Order(f.e));
  EXPECT_EQ(f.Boundary(f.c), f.d);
  EXPECT_EQ(f.Boundary(f.a), f.b);
}

// Equal values sort parent first; a derived table's key sorts before the
// key of a later sibling subtree.
TEST(IndexKeys, EqualValuesSortByTableOrder) {
  Family f;
  CBPTreePropWithTableID_Int32 i32(f.Tree());
  CBPTreePropWithTableID_Int64 i64(f.Tree());
  CBPTreePropWithTableID_Double dbl(f.Tree());
  CBPTreePropWithTableID_FileAddress addr(f.Tree());
  const std::vector<int> sequence{f.a, f.c, f.d, f.b, f.e};
  for (size_t i = 0; i + 1 < sequence.size(); ++i) {
    const int x = sequence[i];
    const int y = sequence[i + 1];
    CInt32ExKey k1{5, x}, k2{5, y};
    EXPECT_EQ(i32.CompareKey(&k1, &k2), -1) << i;
    EXPECT_EQ(i32.CompareKey(&k2, &k1), 1) << i;
    CInt64ExKey l1{5, x, 0}, l2{5, y, 0};
    EXPECT_EQ(i64.CompareKey(&l1, &l2), -1) << i;
    CDoubleExKey d1{5.0, x, 0}, d2{5.0, y, 0};
    EXPECT_EQ(dbl.CompareKey(&d1, &d2), -1) << i;
    CFileAddressExKey a1{{3, 16}, x}, a2{{3, 16}, y};
    EXPECT_EQ(addr.CompareKey(&a1, &a2), -1) << i;
  }
  // The value decides before the table.
  CInt32ExKey low{4, f.e}, high{5, f.a};
  EXPECT_EQ(i32.CompareKey(&low, &high), -1);
  CInt32ExKey neg{-1, f.e}, pos{1, f.a};
  EXPECT_EQ(i32.CompareKey(&neg, &pos), -1);  // signed
  CInt32ExKey same{5, f.b};
  EXPECT_EQ(i32.CompareKey(&same, &same), 0);
}

TEST(IndexKeys, DoubleValuesCompareWithinTolerance) {
  Family f;
  CBPTreePropWithTableID_Double p(f.Tree());
  struct Case {
    double x, y;
    int valueOrder;  // 0: equal on value
  } cases[] = {{1.0, 1.0 + 1e-13, 0}, {1.0, 1.0 - 1e-13, 0}, {1.0, 1.0 + 1e-11, -1},
               {1.0 + 1e-11, 1.0, 1}, {-2.0, 3.0, -1}, {0.0, -0.0, 0}};
  for (const Case& c : cases) {
    CDoubleExKey x{c.x, f.b, 0}, y{c.y, f.a, 0};  // b sorts after a
    const int expected = c.valueOrder != 0 ? c.valueOrder : 1;
    EXPECT_EQ(Sign(p.CompareKey(&x, &y)), expected) << c.x << " " << c.y;
    EXPECT_EQ(p.AreDuplicateKeys(&x, &y), c.valueOrder == 0) << c.x << " " << c.y;
  }
  const double nan = std::nan("");
  CDoubleExKey n{nan, f.a, 0}, one{1.0, f.a, 0};
  EXPECT_EQ(p.CompareKey(&n, &one), -1);
  EXPECT_EQ(p.CompareKey(&one, &n), -1);
  EXPECT_FALSE(p.AreDuplicateKeys(&n, &n));
}

TEST(IndexKeys, ExtendedInt64KeysBreakTiesByAddressProduct) {
  Family f;
  CBPTreePropWithTableID_Int64AndRecAddr p(f.Tree());
  EXPECT_EQ(p.KeySize(), 16);
  CInt64AndRecAddrExKey first{7, f.a, RecordAddressTie({300, 16})};
  CInt64AndRecAddrExKey second{7, f.a, RecordAddressTie({300, 32})};
  EXPECT_EQ(first.tie, 4800);
  EXPECT_EQ(p.CompareKey(&first, &second), -1);
  EXPECT_TRUE(p.AreDuplicateKeys(&first, &second));
  // The table comes before the tie.
  CInt64AndRecAddrExKey derived{7, f.b, INT32_MIN};
  EXPECT_EQ(p.CompareKey(&second, &derived), -1);
  // The tie is signed: a wrapped product sorts low.
  CInt64AndRecAddrExKey wrapped{7, f.a, RecordAddressTie({65536, 65536})};
  EXPECT_EQ(wrapped.tie, 0);
  CInt64AndRecAddrExKey negative{7, f.a, RecordAddressTie({70000, 40000})};
  EXPECT_LT(negative.tie, 0);
  EXPECT_EQ(p.CompareKey(&negative, &first), -1);
}

TEST(IndexKeys, InnerIDKeysCompareTableFirstAndID2IDFirst) {
  Family f;
  CBPTreePropWithTableID_ID id(f.Tree());
  CBPTreePropWithTableID_ID2 id2(f.Tree());
  CIDExKey parentLate{f.a, 0, 100}, derivedEarly{f.b, 0, 1};
  EXPECT_EQ(id.CompareKey(&parentLate, &derivedEarly), -1);
  EXPECT_EQ(id2.CompareKey(&parentLate, &derivedEarly), 1);
  CIDExKey same1{f.c, 0, -5}, same2{f.c, 0, 5};
  EXPECT_EQ(id.CompareKey(&same1, &same2), -1);
  CIDExKey twinA{f.a, 0, 9}, twinB{f.b, 0, 9};
  EXPECT_EQ(id2.CompareKey(&twinA, &twinB), -1);
}

// CompareKeyEx reads each layout's table and keeps order(low) <= order(key)
// <= order(high), whatever the values.
TEST(IndexKeys, RangeFilterReadsTheTableOfEachLayout) {
  Family f;
  CBPTreePropWithTableID_Int32 i32(f.Tree());
  CBPTreePropWithTableID_Int64 i64(f.Tree());
  CBPTreePropWithTableID_Int64AndRecAddr ext(f.Tree());
  CBPTreePropWithTableID_Double dbl(f.Tree());
  CBPTreePropWithTableID_FileAddress addr(f.Tree());
  CBPTreePropWithTableID_ID id(f.Tree());
  CBPTreePropWithTableID_ID2 id2(f.Tree());
  CBPTreePropWithTableID_CombIndex comb(f.Tree(), {4, 8});
  const int lowT = f.c;
  const int highT = f.Boundary(f.c);  // d
  struct Probe {
    int table;
    bool in;
  } probes[] = {{f.a, false}, {f.c, true}, {f.d, true}, {f.b, false}, {f.e, false}};
  for (const Probe& pr : probes) {
    CInt32ExKey k{99, pr.table}, lo{0, lowT}, hi{0, highT};
    EXPECT_EQ(i32.CompareKeyEx(&k, &lo, &hi), pr.in);
    CInt64ExKey k64{99, pr.table, 0}, lo64{0, lowT, 0}, hi64{0, highT, 0};
    EXPECT_EQ(i64.CompareKeyEx(&k64, &lo64, &hi64), pr.in);
    CInt64AndRecAddrExKey ke{99, pr.table, 5}, loe{0, lowT, 0}, hie{0, highT, 0};
    EXPECT_EQ(ext.CompareKeyEx(&ke, &loe, &hie), pr.in);
    CDoubleExKey kd{99, pr.table, 0}, lod{0, lowT, 0}, hid{0, highT, 0};
    EXPECT_EQ(dbl.CompareKeyEx(&kd, &lod, &hid), pr.in);
    CFileAddressExKey ka{{9, 9}, pr.table}, loa{{0, 0}, lowT}, hia{{0, 0}, highT};
    EXPECT_EQ(addr.CompareKeyEx(&ka, &loa, &hia), pr.in);
    CIDExKey ki{pr.table, 0, 99}, loi{lowT, 0, 0}, hii{highT, 0, 0};
    EXPECT_EQ(id.CompareKeyEx(&ki, &loi, &hii), pr.in);
    EXPECT_EQ(id2.CompareKeyEx(&ki, &loi, &hii), pr.in);
    char kc[16] = {}, loc[16] = {}, hic[16] = {};
    std::memcpy(kc, &pr.table, 4);
    std::memcpy(loc, &lowT, 4);
    std::memcpy(hic, &highT, 4);
    EXPECT_EQ(comb.CompareKeyEx(kc, loc, hic), pr.in);
  }
}

TEST(IndexKeys, CombinedKeysCompareMembersByWidth) {
  Family f;
  CBPTreePropWithTableID_CombIndex p(f.Tree(), {4, 8});
  EXPECT_EQ(p.KeySize(), 16);
  EXPECT_EQ(p.Widths(), (std::vector<int>{4, 4, 8}));
  auto key = [](int table, int32_t first, int64_t second) {
    std::vector<char> k(16);
    std::memcpy(k.data(), &table, 4);
    std::memcpy(k.data() + 4, &first, 4);
    std::memcpy(k.data() + 8, &second, 8);
    return k;
  };
  const int64_t big = int64_t{1} << 40;
  // The second value sits at offset 8 and is compared as 8 bytes.
  EXPECT_EQ(p.CompareKey(key(f.a, 1, big).data(), key(f.a, 1, big + 1).data()), -1);
  EXPECT_EQ(p.CompareKey(key(f.a, 1, -big).data(), key(f.a, 1, 3).data()), -1);
  EXPECT_EQ(p.CompareKey(key(f.a, 2, 0).data(), key(f.a, 1, big).data()), 1);
  EXPECT_EQ(p.CompareKey(key(f.b, 1, 3).data(), key(f.a, 1, 3).data()), 1);
  EXPECT_EQ(p.CompareKey(key(f.a, 1, 3).data(), key(f.a, 1, 3).data()), 0);
}

TEST(IndexKeys, TwelveByteInt64KeysOrderByValueThenWord) {
  CBPTreeProp_Int64AndRecAddr p;
  EXPECT_EQ(p.KeySize(), 12);
  auto key = [](int64_t v, int32_t w) {
    std::vector<char> k(12);
    std::memcpy(k.data(), &v, 8);
    std::memcpy(k.data() + 8, &w, 4);
    return k;
  };
  EXPECT_EQ(p.CompareKey(key(1, 100).data(), key(2, -100).data()), -1);
  EXPECT_EQ(p.CompareKey(key(2, -1).data(), key(2, 1).data()), -1);
  EXPECT_EQ(p.CompareKey(key(-3, 0).data(), key(-3, 0).data()), 0);
}

// ---- trees over the fixture's file ------------------------------------------

FileAddress NewHeader(vorntest::StorageFixture& fx) {
  const FileAddress at = fx.Block()->Alloc(8);
  char* data = fx.Block()->GetData(at);
  std::memcpy(data, &kNullFileAddress, 8);
  fx.Block()->ReleaseData(at, true);
  return at;
}

std::vector<FileAddress> Items(const CFileAddressList& list) {
  return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
}

FileAddress Data(int i) { return FileAddress{1000 + i, 16}; }

// Against a set of values: a unique tree takes a key exactly when no table
// of the family holds its value yet, wherever the key lands in the leaves.
TEST(IndexKeys, UniqueTreeRefusesValuesHeldByAnyTable) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTreeEx tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  tree.SetDuplicateType(1);
  const std::vector<int> tables{f.a, f.b, f.c, f.d};
  std::mt19937 rng(7);
  std::set<int32_t> held;
  int inserted = 0;
  for (int i = 0; i < 3000; ++i) {
    const int32_t value = static_cast<int32_t>(rng() % 1500);
    CInt32ExKey key{value, tables[rng() % tables.size()]};
    const bool fresh = held.insert(value).second;
    ASSERT_EQ(tree.Insert(&key, Data(i)), fresh) << value;
    if (fresh) ++inserted;
  }
  EXPECT_GT(tree.GetFirstLeafPage(), -1);
  EXPECT_NE(tree.GetFirstLeafPage(), tree.GetLastLeafPage());  // several leaves
  EXPECT_EQ(tree.Count(), inserted);
  EXPECT_FALSE(tree.HasDuplicate());
}

// The key that would go at a leaf's edge is compared with the neighbouring
// leaf: 5 held by a derived table is refused for the parent, whose key sorts
// just before it.
TEST(IndexKeys, UniqueRefusalLooksAcrossTheLeafEdge) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTreeEx tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  for (int i = 0; i < 2000; ++i) {
    CInt32ExKey key{i * 2, f.d};
    ASSERT_TRUE(tree.Insert(&key, Data(i)));
  }
  tree.SetDuplicateType(1);
  // Each leaf's first and last values, probed from a table sorting before
  // and one sorting after the holder.
  int edges = 0;
  for (int page = tree.GetFirstLeafPage(); page != -1;) {
    CBPTreeNode* leaf = tree.GetNode(page);
    ASSERT_NE(leaf, nullptr);
    int32_t first;
    int32_t last;
    std::memcpy(&first, leaf->GetKey(0), 4);
    std::memcpy(&last, leaf->GetKey(leaf->KeyCount() - 1), 4);
    const int next = leaf->GetTitle()->next;
    const int prev = leaf->GetTitle()->prev;
    tree.ReleaseNode(leaf);
    if (prev != -1) {
      CInt32ExKey before{first, f.a};
      EXPECT_FALSE(tree.Insert(&before, Data(0))) << first;
      ++edges;
    }
    if (next != -1) {
      CInt32ExKey after{last, f.b};
      EXPECT_FALSE(tree.Insert(&after, Data(0))) << last;
      ++edges;
    }
    page = next;
  }
  EXPECT_GE(edges, 2);
  EXPECT_EQ(tree.Count(), 2000);
  // Both edges asked directly: the end of a leaf against the next leaf's
  // first key, the start of a leaf against the previous leaf's last key.
  const int firstPage = tree.GetFirstLeafPage();
  CBPTreeNode* left = tree.GetNode(firstPage);
  ASSERT_NE(left, nullptr);
  CBPTreeNode* right = tree.GetNode(left->GetTitle()->next);
  ASSERT_NE(right, nullptr);
  int32_t leftLast;
  int32_t rightFirst;
  std::memcpy(&leftLast, left->GetKey(left->KeyCount() - 1), 4);
  std::memcpy(&rightFirst, right->GetKey(0), 4);
  CInt32ExKey nextsFirst{rightFirst, f.a};
  CInt32ExKey prevsLast{leftLast, f.b};
  CInt32ExKey between{leftLast + 1, f.a};
  EXPECT_FALSE(tree.CanInsert(left, left->KeyCount(), &nextsFirst, Data(0)));
  EXPECT_FALSE(tree.CanInsert(right, 0, &prevsLast, Data(0)));
  EXPECT_TRUE(tree.CanInsert(left, left->KeyCount(), &between, Data(0)));
  EXPECT_TRUE(tree.CanInsert(right, 0, &between, Data(0)));
  tree.ReleaseNode(right);
  tree.ReleaseNode(left);
  // Odd values fall between the held ones and are taken.
  CInt32ExKey odd{7, f.a};
  EXPECT_TRUE(tree.Insert(&odd, Data(1)));
}

TEST(IndexKeys, CanInsertChecksBothSidesOfThePosition) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTreeEx tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  for (int v : {10, 20, 30}) {
    CInt32ExKey key{v, f.a};
    ASSERT_TRUE(tree.Insert(&key, Data(v)));
  }
  CBPTreeNode* leaf = tree.GetNode(tree.GetFirstLeafPage());
  ASSERT_NE(leaf, nullptr);
  CInt32ExKey k20{20, f.b};
  CInt32ExKey k25{25, f.b};
  EXPECT_TRUE(tree.CanInsert(leaf, 1, &k20, Data(0)));  // duplicate type 0 takes anything
  tree.SetDuplicateType(1);
  EXPECT_FALSE(tree.CanInsert(leaf, 1, &k20, Data(0)));  // the key at the position
  EXPECT_FALSE(tree.CanInsert(leaf, 2, &k20, Data(0)));  // the key before it
  EXPECT_TRUE(tree.CanInsert(leaf, 2, &k25, Data(0)));
  CInt32ExKey k30{30, f.e};
  EXPECT_FALSE(tree.CanInsert(leaf, 3, &k30, Data(0)));  // at the end: the last key
  CInt32ExKey k5{5, f.e};
  EXPECT_TRUE(tree.CanInsert(leaf, 0, &k5, Data(0)));    // no previous leaf
  tree.ReleaseNode(leaf);
}

TEST(IndexKeys, NonUniqueTreeKeepsDuplicates) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTreeEx tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  for (int i = 0; i < 600; ++i) {
    CInt32ExKey key{3, (i % 2) ? f.a : f.b};
    ASSERT_TRUE(tree.Insert(&key, Data(i)));
  }
  EXPECT_EQ(tree.Count(), 600);
  EXPECT_TRUE(tree.HasDuplicate());
}

// Keys of several tables with few values: the family search of each table
// over a value range gives what a brute-force model sorted by (value, table
// order) gives, and nothing of tables outside the family.
TEST(IndexKeys, FamilyRangeSearchMatchesModel) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTree tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  const std::vector<int> tables{f.a, f.b, f.c, f.d, f.e};
  std::vector<std::tuple<int32_t, int, FileAddress>> all;
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) {
    const int32_t value = static_cast<int32_t>(rng() % 40);
    const int table = tables[rng() % tables.size()];
    CInt32ExKey key{value, table};
    ASSERT_TRUE(tree.Insert(&key, Data(i)));
    all.emplace_back(value, table, Data(i));
  }
  for (int base : tables) {
    for (bool instanceOnly : {false, true}) {
      const int high = instanceOnly ? base : f.Boundary(base);
      for (auto [lo, hi] : {std::pair{7, 7}, std::pair{5, 20}, std::pair{0, 39}}) {
        CInt32ExKey low{lo, base}, up{hi, high};
        CFileAddressList found;
        ASSERT_TRUE(tree.Search(&low, true, &up, true, &found));
        // Model: in the range, in the family (or the table alone), ordered by
        // value then table order; within one (value, table) insertion order.
        std::vector<std::tuple<int32_t, int, int, FileAddress>> expected;
        int seq = 0;
        for (auto& [v, t, data] : all) {
          ++seq;
          const bool member = instanceOnly ? t == base : f.fx.SortTree().inherit(base, t);
          if (v >= lo && v <= hi && member) expected.emplace_back(v, f.Order(t), seq, data);
        }
        std::sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
          return std::tie(std::get<0>(x), std::get<1>(x), std::get<2>(x)) <
                 std::tie(std::get<0>(y), std::get<1>(y), std::get<2>(y));
        });
        std::vector<FileAddress> want;
        for (auto& e : expected) want.push_back(std::get<3>(e));
        EXPECT_EQ(Items(found), want) << base << " " << lo << ".." << hi << " " << instanceOnly;
      }
    }
  }
}

TEST(IndexKeys, WalkVisitsTheClosedRangeInKeyOrder) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTree tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  CInt32ExKey lo{0, f.a}, hi{100, f.e};
  int visits = 0;
  EXPECT_TRUE(WalkKeyRange(&tree, &lo, &hi, [&](const char*, const FileAddress&) {
    ++visits;
    return true;
  }));
  EXPECT_EQ(visits, 0);  // empty tree
  for (int i = 0; i < 1200; ++i) {
    CInt32ExKey key{i % 300, (i / 300) % 2 ? f.b : f.a};
    ASSERT_TRUE(tree.Insert(&key, Data(i)));
  }
  CInt32ExKey from{100, f.b}, to{250, f.a};
  std::vector<std::pair<int32_t, int>> seen;
  EXPECT_TRUE(WalkKeyRange(&tree, &from, &to, [&](const char* key, const FileAddress&) {
    CInt32ExKey k;
    std::memcpy(&k, key, sizeof k);
    seen.emplace_back(k.value, f.Order(k.table));
    return true;
  }));
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.front(), std::make_pair(100, f.Order(f.b)));
  EXPECT_EQ(seen.back(), std::make_pair(250, f.Order(f.a)));
  // (100..249) x 2 tables x 2 copies, then the two copies of (250, a); (100, a) is below.
  EXPECT_EQ(seen.size(), 2u + 149u * 4u + 2u);
  int stopAfter = 3;
  WalkKeyRange(&tree, &from, &to, [&](const char*, const FileAddress&) { return --stopAfter > 0; });
  EXPECT_EQ(stopAfter, 0);
  int32_t last = 0;
  EXPECT_TRUE(LastLeafKey(&tree, [&](const char* key) { std::memcpy(&last, key, 4); }));
  EXPECT_EQ(last, 299);
}

// A leaf chain that leads back to a leaf already walked ends the walk with
// false instead of looping, whether the repeated leaf is among the first
// few of the walk or well past them.
TEST(IndexKeys, AWalkStopsAtALeafChainThatLoops) {
  struct Case {
    int loopFrom;  // the leaf (in chain order) whose next is set back
    int loopTo;
  };
  const Case cases[] = {{1, 0}, {3, 2}, {12, 0}, {20, 15}};
  for (const Case& c : cases) {
    Family f;
    CBPTreePropWithTableID_Int32 prop(f.Tree());
    CBPTree tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
    for (int i = 0; i < 20000; ++i) {
      CInt32ExKey key{i, f.a};
      ASSERT_TRUE(tree.Insert(&key, Data(i)));
    }
    std::vector<int> leaves;
    for (int page = tree.GetFirstLeafPage(); page >= 0;) {
      leaves.push_back(page);
      CBPTreeNode* node = tree.GetNode(page);
      ASSERT_NE(node, nullptr);
      page = node->GetTitle()->next;
      tree.ReleaseNode(node);
    }
    ASSERT_GT(static_cast<int>(leaves.size()), c.loopFrom) << "leaves " << leaves.size();
    CBPTreeNode* from = tree.GetNode(leaves[static_cast<size_t>(c.loopFrom)]);
    from->GetTitle()->next = leaves[static_cast<size_t>(c.loopTo)];
    from->SetChanged();
    tree.ReleaseNode(from);
    CInt32ExKey lo{0, f.a}, hi{30000, f.a};
    size_t visits = 0;
    EXPECT_FALSE(WalkKeyRange(&tree, &lo, &hi, [&](const char*, const FileAddress&) {
      ++visits;
      return visits < 1000000;
    })) << c.loopFrom << " -> " << c.loopTo;
    EXPECT_LT(visits, 20000u * 2) << c.loopFrom << " -> " << c.loopTo;
  }
}

// Each layout the tree compares inline orders its leaves exactly as the
// property's CompareKey does: random 16-byte-or-less keys over few values (so
// ties reach the table and tie words) and the family's tables plus an ID the
// sort tree does not know, inserted shuffled, come out of a walk sorted by the
// property, and every pair compares alike through the tree and the property.
TEST(IndexKeys, InlineComparisonFollowsThePropertyForEveryLayout) {
  Family f;
  const std::vector<int32_t> tables{f.a, f.b, f.c, f.d, f.e, 999};
  std::vector<std::unique_ptr<CBPTreeProp>> props;
  props.push_back(std::make_unique<CBPTreePropWithTableID_Int32>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_Int64>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_Int64AndRecAddr>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_Double>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_FileAddress>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_ID>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_ID2>(f.Tree()));
  props.push_back(std::make_unique<CBPTreePropWithTableID_Int64>(nullptr));  // raw table IDs
  props.push_back(std::make_unique<CBPTreeProp_Int64AndRecAddr>());
  props.push_back(std::make_unique<CBPTreeProp_Double>());
  props.push_back(std::make_unique<CBPTreeProp_Int64>());
  props.push_back(std::make_unique<CBPTreePropWithTableID_CombIndex>(f.Tree(), std::vector<int>{8, 4}));
  std::mt19937 rng(11);
  for (const auto& prop : props) {
    SCOPED_TRACE(static_cast<int>(prop->Layout()));
    const int size = prop->KeySize();
    CBPTree tree(f.fx.FileManager(), NewHeader(f.fx), prop.get());
    ASSERT_TRUE(tree.IsUsable());
    std::vector<std::vector<char>> keys;
    for (int i = 0; i < 1500; ++i) {
      std::vector<char> k(static_cast<size_t>(size));
      for (int at = 0; at + 4 <= size; at += 4) {
        const int32_t word = static_cast<int32_t>(rng() % 5) - 2;
        std::memcpy(k.data() + at, &word, 4);
      }
      const bool layoutTableFirst = prop->Layout() == BPTreeKeyLayout::kTableInt64 ||
                                    prop->Layout() == BPTreeKeyLayout::kInt64AfterTable ||
                                    prop->Layout() == BPTreeKeyLayout::kCustom;
      const int tableAt = layoutTableFirst ? 0 : (size == 8 || size == 12 ? size - 4 : 8);
      const int32_t table = tables[rng() % tables.size()];
      if (dynamic_cast<CBPTreePropWithTableID*>(prop.get()) != nullptr) std::memcpy(k.data() + tableAt, &table, 4);
      if (prop->Layout() == BPTreeKeyLayout::kDouble || prop->Layout() == BPTreeKeyLayout::kDoubleTable) {
        const double v = static_cast<double>(rng() % 7) * 0.5 + (rng() % 2 ? 1e-13 : 0.0);
        std::memcpy(k.data(), &v, 8);
      }
      keys.push_back(k);
      ASSERT_TRUE(tree.Insert(k.data(), Data(i)));
    }
    for (size_t i = 0; i < 200; ++i) {
      for (size_t j = 0; j < 200; ++j) {
        ASSERT_EQ(Sign(tree.CompareKeys(keys[i].data(), keys[j].data())),
                  Sign(prop->CompareKey(keys[i].data(), keys[j].data())));
      }
    }
    std::vector<char> low(static_cast<size_t>(size), 0), high(static_cast<size_t>(size), 0);
    const auto smallest = std::min_element(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
      return prop->CompareKey(x.data(), y.data()) < 0;
    });
    const auto largest = std::max_element(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
      return prop->CompareKey(x.data(), y.data()) < 0;
    });
    low = *smallest;
    high = *largest;
    std::vector<std::vector<char>> walked;
    EXPECT_TRUE(WalkKeyRange(&tree, low.data(), high.data(), [&](const char* key, const FileAddress&) {
      walked.emplace_back(key, key + size);
      return true;
    }));
    ASSERT_EQ(walked.size(), keys.size());
    for (size_t i = 1; i < walked.size(); ++i) {
      ASSERT_LE(prop->CompareKey(walked[i - 1].data(), walked[i].data()), 0) << i;
    }
  }
}

// The tree reads the sort tree's order array at each comparison, so a table
// added after the tree was opened sorts by its new number, not as unknown.
TEST(IndexKeys, InlineComparisonFollowsARebuiltTableOrder) {
  Family f;
  CBPTreePropWithTableID_Int32 prop(f.Tree());
  CBPTree tree(f.fx.FileManager(), NewHeader(f.fx), &prop);
  const int late = f.Id(f.fx.AddRootTable(u"F"));
  CInt32ExKey first{5, f.e}, later{5, late};
  EXPECT_GT(f.Order(late), f.Order(f.e));
  EXPECT_EQ(tree.CompareKeys(&first, &later), -1);
  EXPECT_EQ(tree.CompareKeys(&later, &first), 1);
}

// ---- address -> key map ------------------------------------------------------

class MapProbe : public CIDExKeyMap {
 public:
  using CIDExKeyMap::GetIndex;
};

FileAddress Addr(int i) { return FileAddress{i / 200 + 1, 16 + (i % 200) * 20}; }

TEST(IndexKeys, KeyMapGrowsPastHalfAndShrinksBelowAnEighth) {
  MapProbe map;
  EXPECT_EQ(map.BucketCount(), 1111);
  for (int i = 0; i < 555; ++i) map.Add(Addr(i), CIDExKey{1, 0, i});
  EXPECT_EQ(map.BucketCount(), 1111);
  map.Add(Addr(555), CIDExKey{1, 0, 555});
  EXPECT_EQ(map.Count(), 556);
  EXPECT_EQ(map.BucketCount(), 2223);
  int n = 556;
  while (n > 277) map.Remove(Addr(--n));
  EXPECT_EQ(map.Count(), 277);
  EXPECT_EQ(map.BucketCount(), 2223);
  map.Remove(Addr(--n));
  EXPECT_EQ(map.Count(), 276);
  EXPECT_EQ(map.BucketCount(), 1111);
  // Every remaining entry is still found after both moves.
  for (int i = 0; i < 276; ++i) {
    const CIDExKey* k = map.Find(Addr(i));
    ASSERT_NE(k, nullptr) << i;
    EXPECT_EQ(k->id, i);
  }
  EXPECT_EQ(map.Find(Addr(300)), nullptr);
  EXPECT_FALSE(map.Remove(Addr(300)));
  EXPECT_EQ(map.Count(), 276);
}

TEST(IndexKeys, KeyMapGrowsInSeveralSteps) {
  CIDExKeyMap map;
  std::vector<int> sizes;
  for (int i = 0; i < 5000; ++i) {
    map.Add(Addr(i), CIDExKey{2, 0, i});
    if (sizes.empty() || sizes.back() != map.BucketCount()) sizes.push_back(map.BucketCount());
  }
  EXPECT_EQ(sizes, (std::vector<int>{1111, 2223, 4447, 8895, 17791}));
  for (int i = 4999; i >= 0; --i) ASSERT_TRUE(map.Remove(Addr(i)));
  EXPECT_EQ(map.BucketCount(), 1111);
  EXPECT_EQ(map.Count(), 0);
}

// page * 4096 wraps for large pages; the most negative wrapped value has no
// 32-bit absolute value and must still give a bucket in range.
TEST(IndexKeys, KeyMapHashesWrappingAddresses) {
  MapProbe map;
  const FileAddress extremes[] = {{524288, 0},      {524288, -1},   {-524288, 0}, {1048575, 4095},
                                  {INT32_MAX, 4095}, {INT32_MIN, 0}, {-1, 0},      {0, INT32_MIN}};
  for (const FileAddress& a : extremes) {
    const int bucket = map.GetIndex(a);
    EXPECT_GE(bucket, 0) << a.page << " " << a.offset;
    EXPECT_LT(bucket, map.BucketCount()) << a.page << " " << a.offset;
  }
  EXPECT_EQ(map.GetIndex({524288, 0}), static_cast<int>(2147483648u % 1111u));
  EXPECT_EQ(map.GetIndex({0, -5}), 5);
  EXPECT_EQ(map.GetIndex({1, 16}), 4112 % 1111);
  int id = 0;
  for (const FileAddress& a : extremes) map.Add(a, CIDExKey{3, 0, id++});
  id = 0;
  for (const FileAddress& a : extremes) {
    const CIDExKey* k = map.Find(a);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->id, id++);
  }
}

TEST(IndexKeys, KeyMapFindsTheNewestEntryOfAnAddress) {
  CIDExKeyMap map;
  map.Add({4, 16}, CIDExKey{1, 0, 1});
  map.Add({4, 16}, CIDExKey{1, 0, 2});
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Find({4, 16})->id, 2);
  EXPECT_TRUE(map.Remove({4, 16}));
  EXPECT_EQ(map.Find({4, 16})->id, 1);
  map.Add(std::unique_ptr<CIDExKeyStru>(new CIDExKeyStru{CIDExKey{1, 0, 9}, FileAddress{5, 16}, nullptr}));
  EXPECT_EQ(map.Count(), 1);  // a prepared entry is not counted
  EXPECT_EQ(map.Find({5, 16})->id, 9);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(map.Find({4, 16}), nullptr);
  EXPECT_EQ(map.Find({5, 16}), nullptr);
}

// ---- run merge -----------------------------------------------------------------

TEST(IndexKeys, RunMergeOrdersByInnerID) {
  struct Case {
    std::vector<std::tuple<int64_t, int32_t>> entries;  // in index order
    std::vector<int> expected;                          // positions of entries
  } cases[] = {
      {{}, {}},
      {{{5, 0}, {1, 0}, {3, 0}}, {0, 1, 2}},            // one run keeps its order
      {{{1, 0}, {4, 0}, {2, 1}, {3, 1}}, {0, 2, 3, 1}},  // 1, 2, 3, 4
      {{{2, 0}, {2, 1}, {1, 2}}, {2, 0, 1}},            // equal IDs: the earlier run
      {{{10, 3}, {20, 3}, {1, 1}, {15, 2}, {30, 2}}, {2, 0, 3, 1, 4}},
  };
  for (const Case& c : cases) {
    CIDRunMerger merger;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      merger.Add(std::get<0>(c.entries[i]), std::get<1>(c.entries[i]), Data(static_cast<int>(i)));
    }
    CFileAddressList list;
    list.Add({77, 16});  // appended after what is there
    merger.Merge(&list);
    std::vector<FileAddress> want{{77, 16}};
    for (int i : c.expected) want.push_back(Data(i));
    EXPECT_EQ(Items(list), want);
  }
  CIDRunMerger merger;
  merger.Add(1, 0, Data(0));
  merger.Clear();
  CFileAddressList list;
  merger.Merge(&list);
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
