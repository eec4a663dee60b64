/*
 * Checks an index that maps unique, case-sensitive UTF-16 names to integer positions and back.
 * Fixed cases cover what it refuses; a seeded random run applies the same inserts, deletes and
 * renames to the index and to a plain vector, then compares both directions. Positions of other
 * names don't follow by themselves: the caller calls IncIndex before adding in the middle and
 * DecIndex after a delete.
 */
#include "platform/utilon/dbnameindex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Model: the names in index order, as a table keeps its field array.
struct Model {
  std::vector<std::u16string> names;
  void Insert(int index, const std::u16string& n) { names.insert(names.begin() + index, n); }
  void Erase(int index) { names.erase(names.begin() + index); }
};

// The count is asserted first, since lookups of the model's names alone would not notice an extra
// name left in the index.
void ExpectSame(const CDBNameIndex& index, const Model& model) {
  ASSERT_EQ(index.GetCount(), static_cast<int>(model.names.size()));
  for (size_t i = 0; i < model.names.size(); ++i) {
    EXPECT_EQ(index.Find(model.names[i].c_str()), static_cast<int>(i)) << i;
    EXPECT_EQ(index.GetName(static_cast<int>(i)), model.names[i]);
  }
}

TEST(UtilonDBNameIndex, AddFindAndRefusals) {
  CDBNameIndex index;
  EXPECT_TRUE(index.Add(u"InnerID", 0));
  EXPECT_TRUE(index.Add(u"高度", 1));
  EXPECT_FALSE(index.Add(u"高度", 2));  // names are unique
  EXPECT_FALSE(index.Add(u"", 3));
  EXPECT_FALSE(index.Add(nullptr, 3));
  EXPECT_EQ(index.Find(u"高度"), 1);
  EXPECT_EQ(index.Find(u"innerid"), -1);  // case-sensitive
  EXPECT_EQ(index.Find(static_cast<const char16_t*>(nullptr)), -1);
  EXPECT_EQ(index.Find(std::u16string_view(u"InnerID")), 0);
  EXPECT_FALSE(index.Delete(u"missing"));
  EXPECT_FALSE(index.Delete(7));
}

TEST(UtilonDBNameIndex, InsertDeleteRenameAgainstModel) {
  std::mt19937 rng(11);
  CDBNameIndex index;
  Model model;
  int serial = 0;
  for (int step = 0; step < 3000; ++step) {
    int n = static_cast<int>(model.names.size());
    int action = static_cast<int>(rng() % 4);
    if (action <= 1 || n == 0) {  // insert at a position: shift, then add
      int at = static_cast<int>(rng() % static_cast<unsigned>(n + 1));
      // The serial makes the last character differ for each name. With 3000 steps it stays at or
      // below 0x4E00 + 2999 = 0x59B7, clear of the surrogate range.
      std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'A' + serial % 26)) +
                            std::u16string(1, static_cast<char16_t>(0x4E00 + serial));
      ++serial;
      // Frees position at before the Add: with names at 0, 1, 2 and at = 1, the last two move to 2
      // and 3. For at == n there is nothing to move.
      index.IncIndex(at);
      ASSERT_TRUE(index.Add(name.c_str(), at));
      model.Insert(at, name);
    } else if (action == 2) {  // delete: by name or by index, then close the gap
      int at = static_cast<int>(rng() % static_cast<unsigned>(n));
      if (rng() % 2) {
        ASSERT_TRUE(index.Delete(model.names[at].c_str()));
      } else {
        ASSERT_TRUE(index.Delete(at));
      }
      // Delete leaves a hole at this position; names above it move down by one, as the vector's
      // erase does.
      index.DecIndex(at);
      model.Erase(at);
    } else {  // rename by index or by old name
      int at = static_cast<int>(rng() % static_cast<unsigned>(n));
      std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(0x4E00 + serial++));
      if (rng() % 2) {
        ASSERT_TRUE(index.UpdateName(at, name.c_str()));
      } else {
        ASSERT_TRUE(index.UpdateName(model.names[at].c_str(), name.c_str()));
      }
      model.names[at] = name;
    }
    if (step % 97 == 0) ExpectSame(index, model);
  }
  ExpectSame(index, model);
}

TEST(UtilonDBNameIndex, RenameRefusalsKeepTheEntry) {
  CDBNameIndex index;
  index.Add(u"a", 0);
  index.Add(u"b", 1);
  EXPECT_FALSE(index.UpdateName(u"a", u"b"));  // taken by another entry
  EXPECT_FALSE(index.UpdateName(0, u""));
  EXPECT_FALSE(index.UpdateName(u"zz", u"c"));
  EXPECT_FALSE(index.UpdateName(5, u"c"));
  // Renaming an entry to the name it already has is no clash with itself.
  EXPECT_TRUE(index.UpdateName(u"a", u"a"));
  EXPECT_EQ(index.Find(u"a"), 0);
  EXPECT_EQ(index.Find(u"b"), 1);
  // The second argument is the step: b goes from 1 to 1 + 5 = 6, while a at 0 lies below the start
  // and stays.
  index.IncIndex(1, 5);
  EXPECT_EQ(index.Find(u"b"), 6);
  EXPECT_EQ(index.Find(u"a"), 0);
  index.Clear();
  EXPECT_EQ(index.GetCount(), 0);
}

}  // namespace
