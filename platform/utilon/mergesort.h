// Stable merge sorts of a key array together with a list of record
// addresses: entry i of the list moves with key i, and entries with equal
// keys keep their list order in both directions. Sorting by several keys,
// from the last to the first, thus gives a lexicographic order.
//
// Doubles closer than 1e-18 count as equal; a NaN counts as equal to every
// key it meets (it stays in place relative to its neighbours). Texts compare
// by UTF-16 code units, unsigned; a shorter text before a longer one that it
// begins. A count below 2 or a null array leaves everything unchanged; the
// list must hold at least count entries (a shorter CFileAddressList is left
// unchanged). Throws std::bad_alloc for the scratch arrays.
#pragma once

#include <cstdint>
#include <string>

#include "platform/utilon/fileaddress.h"
#include "platform/utilon/fileaddresslist.h"

class CMergeSort {
 public:
  static void mergeSortInt64(int64_t* keys, int count, FileAddress* list, bool ascending);
  static void mergeSortDouble(double* keys, int count, FileAddress* list, bool ascending);
  static void mergeSortMemo(std::u16string* keys, int count, FileAddress* list, bool ascending);

  static void mergeSortInt64(int64_t* keys, int count, CFileAddressList& list, bool ascending);
  static void mergeSortDouble(double* keys, int count, CFileAddressList& list, bool ascending);
  static void mergeSortMemo(std::u16string* keys, int count, CFileAddressList& list, bool ascending);
};
