/*
 * Sorts an array of keys and carries a parallel array of record addresses along. The public
 * methods differ only in key type and list form; each ends in one merge sort template, which gets
 * its direction and its idea of equality from a small order object. Pairs are built in scratch
 * arrays, merged there and written back at the end.
 */
#include "platform/utilon/mergesort.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// "b must go before a" for the sort direction; false for equal keys keeps
// the merge stable.
struct Int64Order {
  bool ascending;
  bool Before(int64_t b, int64_t a) const { return ascending ? b < a : b > a; }
};

struct DoubleOrder {
  bool ascending;
  bool Before(double b, double a) const {
    // Subtracting makes NaN operands, and two equal infinities, compare as false both ways, hence
    // equal. The margin matters only for tiny keys: 3e-19 and 9e-19 tie, while neighbouring
    // doubles near 1 are about 1e-16 apart and still differ.
    return ascending ? (a - b >= 1e-18) : (b - a >= 1e-18);
  }
};

struct MemoOrder {
  bool ascending;
  bool Before(const std::u16string& b, const std::u16string& a) const {
    // std::u16string compares char16_t, an unsigned type: code-unit order.
    return ascending ? b < a : a < b;
  }
};

// Bottom-up merge sort of (key, address) pairs; stable.
template <class Key, class Order>
void Sort(Key* keys, int count, FileAddress* list, Order order) {
  if (keys == nullptr || list == nullptr || count < 2) return;
  const size_t n = static_cast<size_t>(count);
  std::vector<std::pair<Key, FileAddress>> a;
  a.reserve(n);
  for (size_t i = 0; i < n; ++i) a.emplace_back(std::move(keys[i]), list[i]);
  std::vector<std::pair<Key, FileAddress>> b(n);
  // Runs of width entries are already sorted when a pass starts. Keys 3 1 2 1 0 become 1 3 1 2 0,
  // then 1 1 2 3 0, then 0 1 1 2 3.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // Clipping to n lets a last run without a partner be copied through unchanged.
      size_t mid = std::min(lo + width, n);
      size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // On a tie the left entry goes first, which is what keeps the sort stable.
        if (order.Before(a[j].first, a[i].first)) {
          b[k++] = std::move(a[j++]);
        } else {
          b[k++] = std::move(a[i++]);
        }
      }
      while (i < mid) b[k++] = std::move(a[i++]);
      while (j < hi) b[k++] = std::move(a[j++]);
    }
    a.swap(b);
  }
  for (size_t i = 0; i < n; ++i) {
    keys[i] = std::move(a[i].first);
    list[i] = a[i].second;
  }
}

bool ListFits(const CFileAddressList& list, int count) { return count >= 2 && list.GetCount() >= count; }

}  // namespace

void CMergeSort::mergeSortInt64(int64_t* keys, int count, FileAddress* list, bool ascending) {
  Sort(keys, count, list, Int64Order{ascending});
}

void CMergeSort::mergeSortDouble(double* keys, int count, FileAddress* list, bool ascending) {
  Sort(keys, count, list, DoubleOrder{ascending});
}

void CMergeSort::mergeSortMemo(std::u16string* keys, int count, FileAddress* list, bool ascending) {
  Sort(keys, count, list, MemoOrder{ascending});
}

void CMergeSort::mergeSortInt64(int64_t* keys, int count, CFileAddressList& list, bool ascending) {
  if (ListFits(list, count)) mergeSortInt64(keys, count, list.GetData(), ascending);
}

void CMergeSort::mergeSortDouble(double* keys, int count, CFileAddressList& list, bool ascending) {
  if (ListFits(list, count)) mergeSortDouble(keys, count, list.GetData(), ascending);
}

void CMergeSort::mergeSortMemo(std::u16string* keys, int count, CFileAddressList& list, bool ascending) {
  if (ListFits(list, count)) mergeSortMemo(keys, count, list.GetData(), ascending);
}
