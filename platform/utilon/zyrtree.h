// The library's in-memory R-tree template: Guttman's R-tree with the
// quadratic split, boxes measured by the volume of their circumscribed
// sphere, each tree with its own read/write lock and two tolerances. Used
// as ZyRTree<CMemoryRTreeValue*, double, 3, double, 40, 20>.
#pragma once

#include <vector>

#include "platform/utilon/locker.h"
#include "platform/utilon/memoryrtree.h"

template <typename Value, typename Coord, int Dims, typename Vol, int Max, int Min>
class ZyRTree {
  using Core = utilon::RTreeCore<Value, Coord, Dims, Vol, Max, Min,
                                 utilon::HeapNodes<utilon::RTreeNode<Value, Coord, Dims, Max>>>;

 public:
  using Node = typename Core::Node;
  using Branch = typename Core::Branch;
  static constexpr Vol kUnitSphereVolume = Core::kUnitSphereVolume;

  // validity: how far a minimum may lie above its maximum; removal: the
  // overlap tolerance of Remove's descent.
  ZyRTree(double validity, double removal) : core_({}, validity, removal) {}
  virtual ~ZyRTree() = default;
  ZyRTree(const ZyRTree&) = delete;
  ZyRTree& operator=(const ZyRTree&) = delete;

  // False for a refused box: the caller keeps the value.
  bool Insert(const Coord* min, const Coord* max, Value value) {
    if (!core_.Valid(min, max)) return false;
    CWriteLockGuard guard(locker_);
    return core_.Insert(min, max, value);
  }
  bool Remove(const Coord* min, const Coord* max, const Value& value) {
    if (!core_.Valid(min, max)) return false;
    CWriteLockGuard guard(locker_);
    return core_.Remove(min, max, value);
  }
  int Search(const Coord* min, const Coord* max, std::vector<Value>& list, double tolerance) {
    if (!core_.Valid(min, max)) return 0;
    CReadLockGuard guard(locker_);
    auto sink = [&list](const Value& v) { list.push_back(v); };
    return core_.Search(min, max, sink, tolerance);
  }
  void Clear() {
    CWriteLockGuard guard(locker_);
    core_.Clear();
  }
  // Without a lock: the cover of the root; a root without branches gives
  // the empty box.
  bool TotalBox(Coord* min, Coord* max) const { return core_.TotalBox(min, max); }

  // For owners that walk the nodes themselves, under the locks they take.
  Node* Root() const { return core_.Root(); }
  double RemovalTolerance() const { return core_.RemovalTolerance(); }
  int NodeCount() const { return core_.NodeCount(); }
  CReadWriteLocker& Locker() { return locker_; }
  template <typename Enter, typename Leaf>
  bool Walk(Enter& enter, Leaf& leaf) const {
    return core_.Walk(enter, leaf);
  }

 private:
  CReadWriteLocker locker_;
  Core core_;
};
