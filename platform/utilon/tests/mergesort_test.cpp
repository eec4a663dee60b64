/*
 * Checks a stable merge sort that reorders a key array and a list of file addresses together, for
 * 64-bit integers, doubles and UTF-16 strings in both directions. Random keys with many ties go
 * through it and through std::stable_sort, and keys and addresses must then agree item by item.
 * Other tests chain two sorts to order by two keys, and cover near-equal doubles and a list
 * shorter than the key count.
 */
#include "platform/utilon/mergesort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

template <class Key>
struct Entry {
  Key key;
  FileAddress address;
};

// Reference: std::stable_sort on (key, address) with the same direction.
template <class Key, class Less>
std::vector<Entry<Key>> Reference(std::vector<Entry<Key>> v, bool ascending, Less less) {
  std::stable_sort(v.begin(), v.end(), [&](const Entry<Key>& a, const Entry<Key>& b) {
    // Descending swaps the arguments instead of negating the result: equal keys then still compare
    // false both ways and keep their input order.
    return ascending ? less(a.key, b.key) : less(b.key, a.key);
  });
  return v;
}

template <class Key, class Sorter, class Make>
void CompareWithStableSort(Sorter sorter, Make make, unsigned seed) {
  std::mt19937 rng(seed);
  // Covers empty and single-item input, a power of two, and lengths such as 1537 that can't be
  // halved evenly.
  for (int count : {0, 1, 2, 3, 7, 64, 1000, 1537}) {
    for (bool ascending : {true, false}) {
      std::vector<Entry<Key>> entries;
      // The page records the starting position, so a swapped tie shows in the addresses although
      // the keys look the same.
      for (int i = 0; i < count; ++i) entries.push_back({make(rng), FileAddress{i, 16}});
      auto expected = Reference(entries, ascending, std::less<Key>());
      std::vector<Key> keys;
      CFileAddressList list;
      for (auto& e : entries) {
        keys.push_back(e.key);
        list.Add(e.address);
      }
      sorter(keys.data(), count, list, ascending);
      ASSERT_EQ(list.GetCount(), count);
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(list[i], expected[i].address) << "count " << count << " at " << i;
        ASSERT_EQ(keys[i], expected[i].key);
      }
    }
  }
}

TEST(UtilonMergeSort, Int64MatchesStableSortWithManyTies) {
  CompareWithStableSort<int64_t>(
      [](int64_t* k, int n, CFileAddressList& l, bool a) { CMergeSort::mergeSortInt64(k, n, l, a); },
      [](std::mt19937& rng) {
        // Only nine values, -4 to 4, so long inputs are full of ties.
        int64_t v = static_cast<int64_t>(rng() % 9) - 4;
        return rng() % 10 == 0 ? -1000000000000000000LL : v;  // null key among them
      },
      1);
}

TEST(UtilonMergeSort, DoubleMatchesStableSort) {
  CompareWithStableSort<double>(
      [](double* k, int n, CFileAddressList& l, bool a) { CMergeSort::mergeSortDouble(k, n, l, a); },
      [](std::mt19937& rng) { return static_cast<double>(rng() % 13) * 0.25 - 1e18 * (rng() % 17 == 0); },
      2);
}

TEST(UtilonMergeSort, MemoMatchesStableSortByCodeUnits) {
  // By code units the empty string comes first, B (0x42) sorts before a (0x61), and 0xFFFF comes
  // last.
  const std::u16string pool[] = {u"", u"a", u"ab", u"b", u"B", u"墙", u"\x952F", u"\xFFFF", u"a\x952F"};
  CompareWithStableSort<std::u16string>(
      [](std::u16string* k, int n, CFileAddressList& l, bool a) { CMergeSort::mergeSortMemo(k, n, l, a); },
      [&](std::mt19937& rng) { return pool[rng() % std::size(pool)]; }, 3);
}

TEST(UtilonMergeSort, SortingByTwoKeysLastFirstIsLexicographic) {
  std::mt19937 rng(5);
  const int n = 500;
  std::vector<int64_t> first(n), second(n);
  CFileAddressList list;
  for (int i = 0; i < n; ++i) {
    first[i] = rng() % 5;
    second[i] = rng() % 7;
    list.Add(FileAddress{i, 0});
  }
  // A copy, because the sort reorders its keys while second must stay indexed by page for the
  // checks below.
  std::vector<int64_t> k2 = second;
  CMergeSort::mergeSortInt64(k2.data(), n, list, false);
  std::vector<int64_t> k1(n);
  // The first sort moved the addresses, so the keys for the next one are fetched in the list's
  // present order. Being stable, that sort keeps the descending second key within equal first
  // keys.
  for (int i = 0; i < n; ++i) k1[i] = first[list[i].page];
  CMergeSort::mergeSortInt64(k1.data(), n, list, true);
  for (int i = 1; i < n; ++i) {
    int a = list[i - 1].page, b = list[i].page;
    ASSERT_TRUE(first[a] < first[b] || (first[a] == first[b] && second[a] >= second[b])) << i;
    if (first[a] == first[b] && second[a] == second[b]) {
      // Pairs equal in both keys keep their original order through both sorts, the descending one
      // included.
      ASSERT_LT(a, b);
    }
  }
}

TEST(UtilonMergeSort, DoublesWithinTheToleranceAreTies) {
  double keys[] = {1.0, 1.0 + 1e-19, 0.5};
  FileAddress list[] = {{0, 0}, {1, 0}, {2, 0}};
  CMergeSort::mergeSortDouble(keys, 3, list, false);
  EXPECT_EQ(list[0].page, 0);
  EXPECT_EQ(list[1].page, 1);
  EXPECT_EQ(list[2].page, 2);
}

TEST(UtilonMergeSort, ShortListIsLeftAlone) {
  int64_t keys[] = {3, 2, 1};
  CFileAddressList list;
  list.Add(FileAddress{0, 0});
  list.Add(FileAddress{1, 0});
  // Two addresses for three keys: the call must leave both arrays untouched.
  CMergeSort::mergeSortInt64(keys, 3, list, true);
  EXPECT_EQ(keys[0], 3);
  EXPECT_EQ(list[0].page, 0);
  CMergeSort::mergeSortInt64(nullptr, 3, list, true);
}

}  // namespace
