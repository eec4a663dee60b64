/*
 * Checks an ordered list of page and offset pairs that may hold duplicates: appending, resizing,
 * checked access, search, delete and intersection. Results are compared with literal contents, or
 * with a std::vector that takes the same random steps.
 */
#include "platform/utilon/fileaddresslist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

FileAddress A(int page, int offset) { return FileAddress{page, offset}; }

// The items lie contiguously from GetData(), so two pointers are enough to copy them in order.
std::vector<FileAddress> Items(const CFileAddressList& list) {
  return std::vector<FileAddress>(list.GetData(), list.GetData() + list.GetCount());
}

TEST(UtilonFileAddressList, AddAppendAndIndexKeepOrder) {
  CFileAddressList a;
  a.Add(A(1, 16));
  a.Add(A(2, 32));
  CFileAddressList b;
  b.Add(A(3, 48));
  b.Append(a);
  ASSERT_EQ(b.GetCount(), 3);
  EXPECT_EQ(b[0], A(3, 48));
  EXPECT_EQ(b[1], A(1, 16));
  EXPECT_EQ(b[2], A(2, 32));
  b.Append(b);  // appending itself doubles the list
  ASSERT_EQ(b.Count(), 6);
  EXPECT_EQ(b[5], A(2, 32));
}

TEST(UtilonFileAddressList, SetCountTruncatesAndPadsWithNull) {
  CFileAddressList list;
  for (int i = 0; i < 5; ++i) list.Add(A(i, 16));
  list.SetCount(2);
  EXPECT_EQ(Items(list), (std::vector<FileAddress>{A(0, 16), A(1, 16)}));
  // Slot 3 held A(3, 16) before the cut to two; growing again must give a null address there, not
  // the old one.
  list.SetCount(4);
  ASSERT_EQ(list.GetCount(), 4);
  EXPECT_TRUE(list[3].IsNull());
  // A negative count acts as zero.
  list.SetCount(-3);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(UtilonFileAddressList, CheckedAccessOutsideRange) {
  CFileAddressList list;
  list.Add(A(7, 64));
  EXPECT_EQ(list.GetAt(0), A(7, 64));
  EXPECT_TRUE(list.GetAt(1).IsNull());
  EXPECT_TRUE(list.GetAt(-1).IsNull());
  // Index 1 equals the count: SetAt replaces existing items and never extends the list.
  EXPECT_FALSE(list.SetAt(1, A(1, 1)));
  EXPECT_FALSE(list.Delete(1));
  EXPECT_FALSE(list.Delete(-1));
  EXPECT_EQ(list.GetCount(), 1);
}

TEST(UtilonFileAddressList, FindAndDeleteAgainstModel) {
  std::mt19937 rng(7);
  CFileAddressList list;
  std::vector<FileAddress> model;
  for (int step = 0; step < 2000; ++step) {
    // Only 20 * 4 = 80 different addresses exist, so duplicates are common and find must return
    // the first, as std::find does.
    FileAddress a = A(static_cast<int>(rng() % 20), 16 * static_cast<int>(rng() % 4 + 1));
    if (rng() % 3 != 0) {
      list.Add(a);
      model.push_back(a);
    } else {
      int index = list.find(a);
      auto it = std::find(model.begin(), model.end(), a);
      ASSERT_EQ(index, it == model.end() ? -1 : static_cast<int>(it - model.begin()));
      if (index >= 0) {
        ASSERT_TRUE(list.Delete(index));
        model.erase(it);
      }
    }
  }
  EXPECT_EQ(Items(list), model);
}

TEST(UtilonFileAddressList, IntersectionKeepsOwnOrderAndDuplicates) {
  CFileAddressList list;
  for (FileAddress a : {A(5, 16), A(1, 16), A(3, 16), A(1, 16), A(9, 16)}) list.Add(a);
  CFileAddressList other;
  for (FileAddress a : {A(9, 16), A(1, 16), A(4, 16)}) other.Add(a);
  // Drops 5 and 3, keeps both copies of 1, and leaves 9 last although it comes first in other.
  list.Intersection(other);
  EXPECT_EQ(Items(list), (std::vector<FileAddress>{A(1, 16), A(1, 16), A(9, 16)}));
  list.Intersection(CFileAddressList());
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
