/*
 * Implements the bulk and index-checked operations of an address list over one vector.
 * Out-of-range indexes are answered with a null address or false and leave the list unchanged, and
 * positions are int, cast to size_t only after the check.
 */
#include "platform/utilon/fileaddresslist.h"

#include <algorithm>

void CFileAddressList::Append(const CFileAddressList& other) {
  if (&other == this) {
    // Inserting a vector's own range into itself is not allowed, as growth invalidates the source
    // iterators, hence the copy.
    std::vector<FileAddress> copy(items_);
    items_.insert(items_.end(), copy.begin(), copy.end());
    return;
  }
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

void CFileAddressList::Append(const FileAddress* addresses, int count) {
  if (addresses == nullptr || count <= 0) return;
  items_.insert(items_.end(), addresses, addresses + count);
}

void CFileAddressList::SetCount(int count) {
  if (count < 0) count = 0;
  items_.resize(static_cast<size_t>(count), kNullFileAddress);
}

FileAddress CFileAddressList::GetAt(int index) const {
  if (index < 0 || index >= GetCount()) return kNullFileAddress;
  return items_[static_cast<size_t>(index)];
}

bool CFileAddressList::SetAt(int index, const FileAddress& address) {
  if (index < 0 || index >= GetCount()) return false;
  items_[static_cast<size_t>(index)] = address;
  return true;
}

int CFileAddressList::find(const FileAddress& address) const {
  auto it = std::find(items_.begin(), items_.end(), address);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// Later elements move down by one, so a loop deleting as it goes must look at the same index
// again.
bool CFileAddressList::Delete(int index) {
  if (index < 0 || index >= GetCount()) return false;
  items_.erase(items_.begin() + index);
  return true;
}

void CFileAddressList::Intersection(const CFileAddressList& other) {
  // Sorting a copy leaves other unchanged and makes each lookup a binary search. Duplicates in
  // this list survive: A, B, A against A gives A, A.
  std::vector<FileAddress> sorted(other.items_);
  std::sort(sorted.begin(), sorted.end());
  std::vector<FileAddress> kept;
  kept.reserve(items_.size());
  for (const FileAddress& a : items_) {
    if (std::binary_search(sorted.begin(), sorted.end(), a)) kept.push_back(a);
  }
  items_.swap(kept);
}
