// InnerID tree: unique keys from the start, the first address, reopening.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/pagestor/filemanager.h"
#include "platform/pagestor/idtree.h"
#include "platform/pagestor/tests/bptree_testutil.h"
#include "platform/utilon/bytes.h"

namespace {

using bptreetest::GroupProp;
using bptreetest::Rec;
using bptreetest::TreeFile;

// {int32 table, int32 0, int64 id}, ordered by table then id.
class IdProp : public CBPTreeProp {
 public:
  int KeySize() override { return 16; }
  // The zero field takes no part in the order. Comparing with < rather than subtracting keeps the
  // result right even for ids at INT64_MIN and INT64_MAX, which the range search below uses as
  // bounds.
  int CompareKey(const void* a, const void* b) override {
    Key x = Get(a), y = Get(b);
    if (x.table != y.table) return x.table < y.table ? -1 : 1;
    if (x.id != y.id) return x.id < y.id ? -1 : 1;
    return 0;
  }
  struct Key {
    int32_t table;
    // Fills the four bytes before id, so the struct is 16 bytes, as KeySize says, with no unset
    // padding.
    int32_t zero;
    int64_t id;
  };
  static Key Get(const void* p) { return utilon::Load<Key>(p); }
};

TEST(IDTree, RefusesDuplicatesAndGivesFirstAddress) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  IdProp prop;
  std::vector<IdProp::Key> keys;
  {
    // This tree lives in its own block so that it is gone before the file is reopened.
    CIDTree tree(file.fm(), file.slot(), &prop);
    EXPECT_EQ(tree.GetDuplicateType(), 1);
    EXPECT_EQ(tree.GetFirstAddr().page, -1) << "empty tree";
    ASSERT_TRUE(file.fm()->BeginAtom());
    // Ascending ids per table, the way records are added; table 3 first.
    for (int32_t table : {3, 1, 2}) {
      for (int64_t id = 0; id < 4000; ++id) {
        const IdProp::Key k{table, 0, id};
        // The record encodes its key, so table 2 with id 17 gives Rec(20017) and a misplaced entry
        // shows up in the checks below.
        ASSERT_TRUE(tree.Insert(&k, Rec(table * 10000 + id)));
      }
    }
    const IdProp::Key again{2, 0, 17};
    // The record differs from the stored one, so the key alone decides the refusal.
    EXPECT_FALSE(tree.Insert(&again, Rec(5))) << "same key refused";
    EXPECT_FALSE(tree.HasDuplicate());
    ASSERT_TRUE(file.fm()->EndAtom());
    // Table 3 went in first, so this answer must come from key order and not from insertion order.
    EXPECT_EQ(tree.GetFirstAddr(), Rec(10000)) << "table 1, id 0";
  }
  ASSERT_TRUE(file.Reopen());
  CIDTree tree(file.fm(), file.slot(), &prop);
  EXPECT_EQ(tree.Count(), 12000);
  EXPECT_EQ(tree.GetFirstAddr(), Rec(10000));
  // A table's own records, as the id range of one table.
  const IdProp::Key lo{2, 0, INT64_MIN};
  const IdProp::Key hi{2, 0, INT64_MAX};
  CFileAddressList list;
  // Both ends are inclusive and span the whole int64 range, so the search needs no knowledge of
  // the ids in use and must still leave out tables 1 and 3.
  ASSERT_TRUE(tree.Search(&lo, true, &hi, true, &list));
  ASSERT_EQ(list.GetCount(), 4000);
  for (int i = 0; i < 4000; ++i) ASSERT_EQ(list[i], Rec(20000 + i));
  // Removing table 1 makes table 2's first record the first address.
  ASSERT_TRUE(file.fm()->BeginAtom());
  for (int64_t id = 0; id < 4000; ++id) {
    const IdProp::Key k{1, 0, id};
    // Delete is given the record as well as the key.
    ASSERT_TRUE(tree.Delete(&k, Rec(10000 + id)));
  }
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_EQ(tree.GetFirstAddr(), Rec(20000));
  std::vector<bptreetest::Entry> entries;
  // Checks the tree's structure after 4000 deletions and collects what is left: 12000 - 4000 =
  // 8000 entries.
  EXPECT_TRUE(bptreetest::StructureCheck(tree).Run(&entries));
  EXPECT_EQ(entries.size(), 8000u);
}

TEST(IDTree, DuplicateTypeCanBeLifted) {
  TreeFile file;
  ASSERT_TRUE(file.Create());
  GroupProp prop(16);
  CIDTree tree(file.fm(), file.slot(), &prop);
  const auto k = prop.Make(4, 1);
  ASSERT_TRUE(file.fm()->BeginAtom());
  ASSERT_TRUE(tree.Insert(k.data(), Rec(1)));
  EXPECT_FALSE(tree.Insert(k.data(), Rec(2)));
  // Type 0 lets in the very insert that was just refused, on the same open tree.
  tree.SetDuplicateType(0);
  EXPECT_TRUE(tree.Insert(k.data(), Rec(2)));
  ASSERT_TRUE(file.fm()->EndAtom());
  EXPECT_TRUE(tree.HasDuplicate());
  EXPECT_EQ(tree.Count(), 2);
}

}  // namespace
