// Key properties of the paged B+ tree: the size and order of its keys.
#pragma once

#include "platform/utilon/fileaddress.h"

// Describes the fixed-size keys of one B+ tree. The tree calls it in every
// step, so implementations read raw key bytes and keep no per-call state.
// A property must outlive the trees that use it; it is safe to share between
// threads as long as its own state does not change.
class CBPTreeProp {
 public:
  virtual ~CBPTreeProp();
  // Bytes per key; 1 .. kMaxBPTreeKeySize (larger keys make the tree refuse all work).
  virtual int KeySize() = 0;
  // Negative when a sorts before b, 0 when equal, positive when after.
  virtual int CompareKey(const void* a, const void* b) = 0;
  // Range filter of the range searches: whether key, lying between low and
  // high in key order, belongs to the range. The base accepts every key.
  virtual bool CompareKeyEx(const void* key, const void* low, const void* high);
  // Whether two keys count as the same value for a tree that refuses
  // duplicates. The base: CompareKey is 0.
  virtual bool AreDuplicateKeys(const void* a, const void* b);
};

// Keys of a single double (8 bytes). NaN sorts before every number; two NaNs are equal.
class CBPTreeProp_Double : public CBPTreeProp {
 public:
  ~CBPTreeProp_Double() override;
  int KeySize() override;
  int CompareKey(const void* a, const void* b) override;
};
