// Sorting record lists by field values: null keys, the integer skip rule,
// both directions of the double and text sorts, unsigned UTF-16 order, the
// multi-field stable sort, and larger lists with many equal keys checked
// against a plain sort of their keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "tests/testutil/dbfixture.h"

namespace {

using namespace qor;

// Tests add records to one table and gather their addresses in list_ in insertion order. They then
// sort list_ by one field with SortByField or by several with SortByFields, and read the result
// back. Texts and Doubles read it as cell values, while Positions gives indexes into a copy of the
// list taken before the sort. That copy must be made before the first sort, because sorting
// rearranges list_ in place. Googletest builds a new fixture for every test, so no records carry
// over.
class RecordSortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = db_->GetTable(db_->AddTable(u"T", TABLETYPE_NORMAL));
    table_->AddField(u"i", FIELDTYPE_INT);
    table_->AddField(u"d", FIELDTYPE_DOUBLE);
    table_->AddField(u"m", FIELDTYPE_MEMO);
    table_->AddField(u"b", FIELDTYPE_BOOL);
    table_->AddField(u"l", FIELDTYPE_INT64);
  }
  CDBField* F(const char16_t* name) { return table_->GetField(name); }

  // Adds one record per value (nullopt leaves the cell null) to list.
  template <typename T, typename Set>
  void AddRecords(const std::vector<std::optional<T>>& values, Set set) {
    for (const auto& v : values) {
      const FileAddress at = table_->NewRecord();
      ASSERT_TRUE(table_->AddRecord(at, true));
      // A cell becomes null here simply by never being set; the record is still added and listed.
      if (v) {
        CDBRecord* r = table_->CreateRecordMap(at);
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(set(r, *v));
        r->Free();
      }
      list_.Add(at);
    }
  }
  void AddInts(const std::vector<std::optional<int>>& values) {
    // The concrete parameter type lets callers pass a braced list such as {5, std::nullopt, 5},
    // from which AddRecords could not deduce T by itself.
    AddRecords(values, [&](CDBRecord* r, int v) { return F(u"i")->SetInteger(r, v); });
  }
  void AddDoubles(const std::vector<std::optional<double>>& values) {
    AddRecords(values, [&](CDBRecord* r, double v) { return F(u"d")->SetDouble(r, v); });
  }
  void AddTexts(const std::vector<std::optional<std::u16string>>& values) {
    AddRecords(values,
               [&](CDBRecord* r, const std::u16string& v) { return F(u"m")->SetString(r, v.c_str()); });
  }

  // The texts of field m in list order, "<null>" for a null cell.
  std::vector<std::u16string> Texts() {
    std::vector<std::u16string> out;
    for (int k = 0; k < list_.GetCount(); ++k) {
      CDBRecord* r = table_->CreateRecordMap(list_[k]);
      if (F(u"m")->GetNull(r)) {
        out.push_back(u"<null>");
      } else {
        CString* s = F(u"m")->CreateStringMap(r);
        // The text is copied into out before the string map is freed, so the result does not
        // depend on the map.
        out.emplace_back(s->View());
        s->Free();
      }
      r->Free();
    }
    return out;
  }
  std::vector<std::optional<double>> Doubles() {
    std::vector<std::optional<double>> out;
    for (int k = 0; k < list_.GetCount(); ++k) {
      CDBRecord* r = table_->CreateRecordMap(list_[k]);
      // Null is asked for first, so that an empty cell stays distinct from whatever number
      // GetDouble would give for it.
      out.push_back(F(u"d")->GetNull(r) ? std::nullopt : std::optional<double>(F(u"d")->GetDouble(r)));
      r->Free();
    }
    return out;
  }
  // Gives, for the list's current order, where each record stood in before: {1, 2, 0} means the
  // record added second now comes first.
  std::vector<int> Positions(const CFileAddressList& before) {
    std::vector<int> out;
    for (int k = 0; k < list_.GetCount(); ++k) out.push_back(before.find(list_[k]));
    return out;
  }

  vorntest::DbFixture db_;
  CDBTable* table_ = nullptr;
  CFileAddressList list_;
};

TEST_F(RecordSortTest, IntegerListsWhoseValuesAllAgreeStayAsTheyAre) {
  // The null in the middle makes the skip visible: a real sort with null lowest would give {1, 0,
  // 2} ascending and {0, 2, 1} descending.
  AddInts({5, std::nullopt, 5});
  const CFileAddressList before = list_;
  for (bool up : {true, false}) {
    table_->SortByField(F(u"i"), up, list_);
    EXPECT_EQ(Positions(before), (std::vector<int>{0, 1, 2}));
    table_->SortByFields({F(u"i")}, {up}, list_);
    EXPECT_EQ(Positions(before), (std::vector<int>{0, 1, 2}));
  }
  // Only null cells: nothing to order either.
  list_.Clear();
  // The three earlier records remain in the table, but only the two new ones are in the list being
  // sorted.
  AddInts({std::nullopt, std::nullopt});
  const CFileAddressList nulls = list_;
  table_->SortByField(F(u"i"), false, list_);
  EXPECT_EQ(Positions(nulls), (std::vector<int>{0, 1}));
}

TEST_F(RecordSortTest, IntegerNullsSortBelowEveryValue) {
  // The negative value tells a lowest null from one read as 0, which would come after -7 and give
  // {2, 1, 0, 3} ascending.
  AddInts({3, std::nullopt, -7, 9});
  const CFileAddressList before = list_;
  table_->SortByField(F(u"i"), true, list_);
  EXPECT_EQ(Positions(before), (std::vector<int>{1, 2, 0, 3}));
  table_->SortByField(F(u"i"), false, list_);
  EXPECT_EQ(Positions(before), (std::vector<int>{3, 0, 2, 1}));
}

TEST_F(RecordSortTest, DoubleNullsGoFirstAscendingAndLastDescending) {
  // Two null cells compare equal and a sort that is not stable may swap them, so the test compares
  // values and not positions.
  AddDoubles({2.5, std::nullopt, -1.0, std::nullopt, 7.0});
  using D = std::vector<std::optional<double>>;
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable" : "quick");
    auto sort = [&](bool up) {
      if (stable) {
        table_->SortByFields({F(u"d")}, {up}, list_);
      } else {
        table_->SortByField(F(u"d"), up, list_);
      }
    };
    sort(true);
    EXPECT_EQ(Doubles(), (D{std::nullopt, std::nullopt, -1.0, 2.5, 7.0}));
    sort(false);
    EXPECT_EQ(Doubles(), (D{7.0, 2.5, -1.0, std::nullopt, std::nullopt}));
  }
}

TEST_F(RecordSortTest, TextsSortByUnsignedUtf16UnitsWithNullAsU952F) {
  // U+1F600 is stored as D83D DE00 and so sorts before U+FF21 by units,
  // though after it by code points; a signed comparison would put it first.
  AddTexts({u"\uFF21", u"ab", std::nullopt, u"\U0001F600", u"a", u"\u9530", u"\u952E", u""});
  // The neighbours U+952E and U+9530 pin null to the single unit between them, and the empty text
  // shows that it is not treated as null.
  const std::vector<std::u16string> ascending = {
      u"", u"a", u"ab", u"\u952E", u"<null>", u"\u9530", u"\U0001F600", u"\uFF21"};
  table_->SortByField(F(u"m"), true, list_);
  EXPECT_EQ(Texts(), ascending);
  table_->SortByField(F(u"m"), false, list_);
  // An exact reversal can be expected because no two of the eight keys are equal.
  EXPECT_EQ(Texts(), std::vector<std::u16string>(ascending.rbegin(), ascending.rend()));
  table_->SortByFields({F(u"m")}, {true}, list_);
  EXPECT_EQ(Texts(), ascending);
}

TEST_F(RecordSortTest, SortByFieldsIsLexicographic) {
  const int rows[][2] = {{2, 'a'}, {1, 'a'}, {2, 'c'}, {1, 'b'}, {2, 'b'}};
  for (const auto& row : rows) {
    const FileAddress at = table_->NewRecord();
    ASSERT_TRUE(table_->AddRecord(at, true));
    CDBRecord* r = table_->CreateRecordMap(at);
    // SetString receives only a pointer, so the single character needs a terminating zero.
    const char16_t text[2] = {static_cast<char16_t>(row[1]), 0};
    ASSERT_TRUE(F(u"i")->SetInteger(r, row[0]));
    ASSERT_TRUE(F(u"m")->SetString(r, text));
    r->Free();
    list_.Add(at);
  }
  // With i ascending and m descending the rows become (1,b), (1,a), (2,c), (2,b), (2,a); the
  // second field decides only within equal values of i.
  table_->SortByFields({F(u"i"), F(u"m")}, {true, false}, list_);
  EXPECT_EQ(Texts(), (std::vector<std::u16string>{u"b", u"a", u"c", u"b", u"a"}));
  std::vector<int> ints;
  for (int k = 0; k < list_.GetCount(); ++k) {
    CDBRecord* r = table_->CreateRecordMap(list_[k]);
    ints.push_back(F(u"i")->GetInteger(r));
    r->Free();
  }
  EXPECT_EQ(ints, (std::vector<int>{1, 1, 2, 2, 2}));
}

TEST_F(RecordSortTest, ShortListsOtherTypesAndNoFieldLeaveTheListAlone) {
  // The values start out descending, so an ascending sort by i would show as {1, 0}.
  AddInts({9, 1});
  const CFileAddressList before = list_;
  table_->SortByField(F(u"b"), true, list_);
  table_->SortByField(nullptr, true, list_);
  table_->SortByFields({F(u"b"), nullptr}, {true, true}, list_);
  EXPECT_EQ(Positions(before), (std::vector<int>{0, 1}));
  CFileAddressList one;
  one.Add(before[0]);
  table_->SortByField(F(u"i"), false, one);
  table_->SortByFields({F(u"i")}, {false}, one);
  ASSERT_EQ(one.GetCount(), 1);
  EXPECT_EQ(one[0], before[0]);
}

// Many equal keys, both directions, every key type: the list must come out
// as a permutation ordered like a plain sort of the keys (stable for the
// merge family).
TEST_F(RecordSortTest, LargeListsWithManyEqualKeysSortCorrectly) {
  // The fixed seed gives the same keys on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<int> ints;
  // The remainder is cast to int before 6 is subtracted, since unsigned arithmetic would wrap
  // below zero. Keys run from -6 to 6, so 120 records share at most 13 of them.
  for (int k = 0; k < 120; ++k) ints.push_back(static_cast<int>(random() % 13) - 6);
  for (int k = 0; k < 120; ++k) {
    const FileAddress at = table_->NewRecord();
    ASSERT_TRUE(table_->AddRecord(at, true));
    CDBRecord* r = table_->CreateRecordMap(at);
    const int v = ints[static_cast<size_t>(k)];
    if (v != 0) {
      // Even a key of 1 becomes 10^12, beyond 32 bits, so the full width of the integer matters.
      ASSERT_TRUE(F(u"l")->SetInt64(r, v * 1000000000000LL));
      ASSERT_TRUE(F(u"d")->SetDouble(r, v * 0.5));
      // The length grows with the key, from 1 for -6 to 13 for 6, so comparing the texts orders
      // them as the keys do.
      const std::u16string text(static_cast<size_t>(v + 7), u'x');
      ASSERT_TRUE(F(u"m")->SetString(r, text.c_str()));
    }
    r->Free();
    list_.Add(at);
  }
  const CFileAddressList original = list_;
  for (const char16_t* name : {u"l", u"d", u"m"}) {
    // Key of each original position; 0 stands for the null cell, lowest
    // for numbers, U+952F after every run of 'x' for texts.
    auto rank = [&](int position) {
      const int v = ints[static_cast<size_t>(position)];
      return v != 0 ? v : name[0] == u'm' ? 100 : -100;
    };
    for (bool up : {true, false}) {
      for (bool stable : {false, true}) {
        SCOPED_TRACE(testing::Message() << (name[0] == u'l' ? "int64" : name[0] == u'd' ? "double" : "text")
                                        << (up ? " up" : " down") << (stable ? " stable" : " quick"));
        // Every run restarts from insertion order; otherwise ties would keep the order left by the
        // previous sort and not match expected.
        list_ = original;
        if (stable) {
          table_->SortByFields({F(name)}, {up}, list_);
        } else {
          table_->SortByField(F(name), up, list_);
        }
        std::vector<int> expected(120);
        for (int k = 0; k < 120; ++k) expected[static_cast<size_t>(k)] = k;
        // Descending swaps the comparison instead of reversing an ascending result, so equal keys
        // keep insertion order in both directions.
        std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
          return up ? rank(a) < rank(b) : rank(a) > rank(b);
        });
        std::vector<int> got;
        for (int k = 0; k < list_.GetCount(); ++k) got.push_back(original.find(list_[k]));
        // This must hold before the loop below, which indexes expected by positions in got.
        ASSERT_EQ(got.size(), expected.size());
        std::vector<int> gotRanks, expectedRanks;
        for (size_t k = 0; k < got.size(); ++k) {
          // A negative position means the address was not found in the original list; 1000 equals
          // no rank, so it fails the comparison without indexing ints out of range.
          gotRanks.push_back(got[k] < 0 ? 1000 : rank(got[k]));
          expectedRanks.push_back(rank(expected[k]));
        }
        EXPECT_EQ(gotRanks, expectedRanks);
        std::vector<int> sorted = got;
        std::sort(sorted.begin(), sorted.end());
        // Equal ranks alone would miss one record listed twice in place of another with the same
        // key; the sorted positions must be exactly 0 to 119.
        for (int k = 0; k < 120; ++k) ASSERT_EQ(sorted[static_cast<size_t>(k)], k) << "not a permutation";
        // Only the stable sort promises the order of ties, so only there must the positions match
        // one by one.
        if (stable) {
          EXPECT_EQ(got, expected);
        }
      }
    }
  }
}

}  // namespace
