// Sorting lists of record addresses by the values of fields.
//
// Keys are read once per entry (each record mapped and freed at once), then
// the key array and the list are reordered together: an in-place quicksort
// with three-way partitioning for one field, the stable merge sort for
// several fields sorted from the last to the first.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "field/field.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/mergesort.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

// Null cells sort as these keys.
constexpr int64_t kNullIntKey = -1000000000000000000LL;
constexpr double kNullDoubleKey = -1e18;
constexpr char16_t kNullTextKey[] = u"\u952F";
constexpr double kDoubleTolerance = 1e-18;

// The comparisons of one key type in one direction: the left scan moves on
// while Left holds, the right scan while Right holds.
struct IntRules {
  bool ascending;
  bool Left(int64_t a, int64_t v) const { return ascending ? a < v : a > v; }
  bool Right(int64_t a, int64_t v) const { return ascending ? a > v : a < v; }
  static bool Equal(int64_t a, int64_t v) { return a == v; }
};

struct DoubleRules {
  bool ascending;
  bool Left(double a, double v) const {
    return ascending ? v - a >= kDoubleTolerance : a - v >= kDoubleTolerance;
  }
  // Descending mirrors ascending exactly; a test that also passes equal keys
  // would make lists of equal keys quadratic.
  bool Right(double a, double v) const {
    return ascending ? a - v >= kDoubleTolerance : v - a >= kDoubleTolerance;
  }
  static bool Equal(double a, double v) { return std::fabs(a - v) < kDoubleTolerance; }
};

// std::u16string compares char16_t units, which are unsigned.
struct TextRules {
  bool ascending;
  bool Left(const std::u16string& a, const std::u16string& v) const {
    return ascending ? a < v : a > v;
  }
  bool Right(const std::u16string& a, const std::u16string& v) const {
    return ascending ? a > v : a < v;
  }
  static bool Equal(const std::u16string& a, const std::u16string& v) { return a == v; }
};

template <typename Key>
void SwapEntries(Key* keys, CFileAddressList& list, int i, int j) {
  std::swap(keys[i], keys[j]);
  std::swap(list[i], list[j]);
}

// One partition step over lo..hi; keys equal to the pivot are gathered at
// both ends during the scan, then moved to the middle. Returns the ends of
// the two ranges left to sort (lo..leftEnd, rightStart..hi).
template <typename Key, typename Rules>
std::pair<int, int> Split(Key* keys, CFileAddressList& list, int lo, int hi, const Rules& rules) {
  if (lo >= hi) return {lo, hi};
  const int mid = (lo + hi) / 2;
  const Key v = keys[mid];
  SwapEntries(keys, list, mid, hi);
  int i = lo - 1;
  int j = hi;
  int p = lo - 1;
  int q = hi;
  for (;;) {
    while (i < j) {
      ++i;
      if (rules.Left(keys[i], v)) continue;
      while (i < j) {
        --j;
        if (!rules.Right(keys[j], v) || j <= lo) break;
      }
      break;
    }
    if (i == j) break;
    SwapEntries(keys, list, i, j);
    if (Rules::Equal(keys[i], v)) {
      ++p;
      if (p != i) SwapEntries(keys, list, i, p);
    }
    if (Rules::Equal(keys[j], v)) {
      --q;
      if (q != j) SwapEntries(keys, list, j, q);
    }
  }
  if (i != hi) SwapEntries(keys, list, i, hi);
  int leftEnd = i - 1;
  for (int k = lo; k <= p; ++k, --leftEnd) {
    if (leftEnd != k && !Rules::Equal(keys[leftEnd], keys[k])) SwapEntries(keys, list, leftEnd, k);
  }
  int rightStart = i + 1;
  for (int k = hi - 1; k >= q; --k, ++rightStart) {
    if (rightStart != k && !Rules::Equal(keys[rightStart], keys[k])) {
      SwapEntries(keys, list, rightStart, k);
    }
  }
  return {leftEnd, rightStart};
}

// The quicksort driver: an explicit stack instead of recursion.
template <typename Key, typename Rules>
void QuickSort(Key* keys, CFileAddressList& list, int count, const Rules& rules) {
  std::vector<int> stack;
  auto split = [&](int lo, int hi) {
    const auto [leftEnd, rightStart] = Split(keys, list, lo, hi, rules);
    if (lo < leftEnd) {
      stack.push_back(lo);
      stack.push_back(leftEnd);
    }
    if (rightStart < hi) {
      stack.push_back(rightStart);
      stack.push_back(hi);
    }
  };
  const int lo = 0;
  const int hi = count - 1;
  if (lo < hi) split(lo, hi);
  while (!stack.empty()) {
    const int h = stack.back();
    stack.pop_back();
    const int l = stack.back();
    stack.pop_back();
    split(l, h);
  }
}

// Runs a sort, breaking into the debugger (when configured) on an
// allocation failure before passing it on.
template <typename Fn>
void GuardAllocation(Fn&& fn) {
  try {
    fn();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

// Reads the key of each entry; returns how many cells held a value and
// whether all of them held the same integer.
struct IntKeys {
  std::vector<int64_t> keys;
  int withValue = 0;
  bool allSame = true;
};

IntKeys ReadIntKeys(CDBTable* table, CDBField* field, const CFileAddressList& list) {
  IntKeys out;
  const int count = list.GetCount();
  out.keys.assign(static_cast<size_t>(count), kNullIntKey);
  int64_t first = 0;
  for (int k = 0; k < count; ++k) {
    CDBRecord* record = table->CreateRecordMap(list[k]);
    if (record == nullptr) continue;
    if (!field->GetNull(record)) {
      const int64_t value = field->Type() == FIELDTYPE_INT ? field->GetInteger(record)
                                                           : field->GetInt64(record);
      out.keys[static_cast<size_t>(k)] = value;
      if (out.withValue == 0) {
        first = value;
      } else if (value != first) {
        out.allSame = false;
      }
      ++out.withValue;
    }
    record->Free();
  }
  return out;
}

std::vector<double> ReadDoubleKeys(CDBTable* table, CDBField* field, const CFileAddressList& list) {
  const int count = list.GetCount();
  std::vector<double> keys(static_cast<size_t>(count), kNullDoubleKey);
  for (int k = 0; k < count; ++k) {
    CDBRecord* record = table->CreateRecordMap(list[k]);
    if (record == nullptr) continue;
    if (!field->GetNull(record)) keys[static_cast<size_t>(k)] = field->GetDouble(record);
    record->Free();
  }
  return keys;
}

std::vector<std::u16string> ReadTextKeys(CDBTable* table, CDBField* field,
                                         const CFileAddressList& list) {
  const int count = list.GetCount();
  std::vector<std::u16string> keys(static_cast<size_t>(count), kNullTextKey);
  for (int k = 0; k < count; ++k) {
    CDBRecord* record = table->CreateRecordMap(list[k]);
    if (record == nullptr) continue;
    if (!field->GetNull(record)) {
      std::u16string& key = keys[static_cast<size_t>(k)];
      key.clear();
      if (CString* text = field->CreateStringMap(record)) {
        key.assign(text->View());
        text->Free();
      }
    }
    record->Free();
  }
  return keys;
}

bool IsIntType(FieldType type) { return type == FIELDTYPE_INT || type == FIELDTYPE_INT64; }

}  // namespace

void CDBTable::SortByField(CDBField* field, bool ascending, CFileAddressList& list) {
  if (field == nullptr || list.GetCount() < 2) return;
  const FieldType type = field->Type();
  if (IsIntType(type)) {
    SortIntField(field, ascending, list);
  } else if (type == FIELDTYPE_DOUBLE) {
    SortDoubleField(field, ascending, list);
  } else if (type == FIELDTYPE_MEMO) {
    SortMemoField(field, ascending, list);
  }
}

void CDBTable::SortIntField(CDBField* field, bool ascending, CFileAddressList& list) {
  const FieldType type = field->Type();
  if (list.GetCount() < 2 || (!IsIntType(type) && type != FIELDTYPE_ID)) return;
  GuardAllocation([&] {
    IntKeys keys = ReadIntKeys(this, field, list);
    if (keys.withValue == 0 || keys.allSame) return;
    QuickSort(keys.keys.data(), list, list.GetCount(), IntRules{ascending});
  });
}

void CDBTable::SortDoubleField(CDBField* field, bool ascending, CFileAddressList& list) {
  if (list.GetCount() < 2 || field->Type() != FIELDTYPE_DOUBLE) return;
  GuardAllocation([&] {
    std::vector<double> keys = ReadDoubleKeys(this, field, list);
    QuickSort(keys.data(), list, list.GetCount(), DoubleRules{ascending});
  });
}

void CDBTable::SortMemoField(CDBField* field, bool ascending, CFileAddressList& list) {
  if (list.GetCount() < 2 || field->Type() != FIELDTYPE_MEMO) return;
  GuardAllocation([&] {
    std::vector<std::u16string> keys = ReadTextKeys(this, field, list);
    QuickSort(keys.data(), list, list.GetCount(), TextRules{ascending});
  });
}

void CDBTable::SortIntFieldEx(CDBField* field, bool ascending, CFileAddressList& list) {
  if (list.GetCount() < 2 || !IsIntType(field->Type())) return;
  GuardAllocation([&] {
    IntKeys keys = ReadIntKeys(this, field, list);
    if (keys.withValue == 0 || keys.allSame) return;
    CMergeSort::mergeSortInt64(keys.keys.data(), list.GetCount(), list, ascending);
  });
}

void CDBTable::SortDoubleFieldEx(CDBField* field, bool ascending, CFileAddressList& list) {
  if (list.GetCount() < 2 || field->Type() != FIELDTYPE_DOUBLE) return;
  GuardAllocation([&] {
    std::vector<double> keys = ReadDoubleKeys(this, field, list);
    CMergeSort::mergeSortDouble(keys.data(), list.GetCount(), list, ascending);
  });
}

void CDBTable::SortMemoFieldEx(CDBField* field, bool ascending, CFileAddressList& list) {
  if (list.GetCount() < 2 || field->Type() != FIELDTYPE_MEMO) return;
  GuardAllocation([&] {
    std::vector<std::u16string> keys = ReadTextKeys(this, field, list);
    CMergeSort::mergeSortMemo(keys.data(), list.GetCount(), list, ascending);
  });
}

void CDBTable::SortFieldEx(CDBField* field, bool ascending, CFileAddressList& list) {
  if (field == nullptr || list.GetCount() < 2) return;
  const FieldType type = field->Type();
  if (IsIntType(type)) {
    SortIntFieldEx(field, ascending, list);
  } else if (type == FIELDTYPE_DOUBLE) {
    SortDoubleFieldEx(field, ascending, list);
  } else if (type == FIELDTYPE_MEMO) {
    SortMemoFieldEx(field, ascending, list);
  }
}

void CDBTable::SortByFields(const std::vector<CDBField*>& fields, const std::vector<bool>& ascending,
                            CFileAddressList& list) {
  // Each stable pass keeps the order of equal keys, so sorting from the
  // last field to the first orders by the first, ties by the second, ...
  for (size_t i = fields.size(); i-- > 0;) {
    const bool up = i < ascending.size() ? static_cast<bool>(ascending[i]) : true;
    SortFieldEx(fields[i], up, list);
  }
}

}  // namespace qor
