// A growable array of record addresses. Listing, query and search operations
// append to the list they are given. Not thread-safe: one user at a time.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class VORN_API CFileAddressList {
 public:
  CFileAddressList() = default;

  // Appends one address.
  void Add(const FileAddress& address) { items_.push_back(address); }
  // Appends every address of another list (the list itself may be given).
  void Append(const CFileAddressList& other);
  void Append(const FileAddress* addresses, int count);

  // Changes the count: a shorter count drops the tail, a longer one appends
  // null addresses {-1, 0}. A negative count is treated as 0.
  void SetCount(int count);
  void Clear() { items_.clear(); }

  int GetCount() const { return static_cast<int>(items_.size()); }
  int Count() const { return GetCount(); }
  bool IsEmpty() const { return items_.empty(); }

  // Unchecked element access (as for an array); GetAt checks the index and
  // gives the null address outside 0..count-1.
  FileAddress& operator[](int index) { return items_[static_cast<size_t>(index)]; }
  const FileAddress& operator[](int index) const { return items_[static_cast<size_t>(index)]; }
  FileAddress GetAt(int index) const;
  // Sets an element; false for an index outside 0..count-1.
  bool SetAt(int index, const FileAddress& address);

  // Index of the first equal address, -1 when none.
  int find(const FileAddress& address) const;
  // Removes the element at index, keeping the order of the rest; false when
  // the index is out of range.
  bool Delete(int index);
  // Keeps, in this list's order, only the addresses that other also holds.
  void Intersection(const CFileAddressList& other);

  FileAddress* GetData() { return items_.data(); }
  const FileAddress* GetData() const { return items_.data(); }

 private:
  std::vector<FileAddress> items_;
};
