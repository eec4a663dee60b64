/*
 * Keeps values under 3D boxes and finds them by box, segment or caller's test, on nodes from a
 * pool that trees can share. Insert, Delete and the box Search go straight to the core; the other
 * lookups and Update hand its walk two lambdas, one choosing the boxes to enter, one handling each
 * leaf entry reached and returning true to stop. A tree holds at least a root node until it is
 * destroyed, so the pool must outlive it.
 */
#include "platform/utilon/memoryrtree.h"

#include <cmath>

CMemoryRTreeValue::~CMemoryRTreeValue() = default;

bool CMemoryRTreeValue_FileAddress::operator==(const CMemoryRTreeValue& other) const {
  return IsSame(&other);
}

bool CMemoryRTreeValue_FileAddress::IsSame(const CMemoryRTreeValue* other) const {
  const auto* o = dynamic_cast<const CMemoryRTreeValue_FileAddress*>(other);
  return o != nullptr && o->address_ == address_;
}

CMemoryRTreeValue_FileAddressEx::~CMemoryRTreeValue_FileAddressEx() { delete[] extra_; }

// ---- node pool ---------------------------------------------------------------------

CMemoryRTreeNodePool::~CMemoryRTreeNodePool() {
  for (CMemoryRTreeNode* n : free_) delete n;
}

CMemoryRTreeNode* CMemoryRTreeNodePool::New() {
  {
    // The node is counted before it exists, so a failed allocation below has to take the count
    // back. A reused node still carries its old contents; the core resets count and level.
    std::lock_guard<std::mutex> guard(mutex_);
    ++live_;
    if (!free_.empty()) {
      CMemoryRTreeNode* n = free_.back();
      free_.pop_back();
      return n;
    }
  }
  try {
    return new CMemoryRTreeNode();
  } catch (...) {
    std::lock_guard<std::mutex> guard(mutex_);
    --live_;
    throw;
  }
}

void CMemoryRTreeNodePool::Delete(CMemoryRTreeNode* node) {
  if (node == nullptr) return;
  std::lock_guard<std::mutex> guard(mutex_);
  --live_;
  try {
    // Growing the free list can itself fail; the node is then freed at once, its count already
    // taken off.
    free_.push_back(node);
  } catch (...) {
    delete node;
  }
}

int CMemoryRTreeNodePool::LiveCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_;
}

// nodeCount must be the sum over all trees on the pool: two empty trees give 2, one root each.
bool CMemoryRTreeNodePool::MemoryLeak(int nodeCount) const { return LiveCount() != nodeCount; }

// ---- pooled tree ----------------------------------------------------------------------

CMemoryRTree::CMemoryRTree(CMemoryRTreeNodePool* pool, double tolerance)
    : core_(PoolNodes{pool}, std::numeric_limits<double>::infinity(), tolerance),
      tolerance_(tolerance) {}

CMemoryRTree::~CMemoryRTree() = default;

void CMemoryRTree::Insert(const MemoryRTreeBox& box, CMemoryRTreeValue* value) {
  // Only a NaN coordinate is refused; the value is the tree's either way.
  if (!core_.Insert(box.min, box.max, value)) delete value;
}

// The box only steers the descent, through inner boxes that overlap it within the tolerance; a
// leaf entry is matched by value alone, whatever its own box.
bool CMemoryRTree::Delete(const MemoryRTreeBox& box, CMemoryRTreeValue* value) {
  return value != nullptr && core_.Remove(box.min, box.max, value);
}

namespace {
bool Contains(const double* outerMin, const double* outerMax, const double* min, const double* max,
              double t) {
  for (int d = 0; d < 3; ++d) {
    // Written so that a NaN fails. With t = 0.5, an outer span of 0 to 10 contains -0.4 to 10.2.
    if (!(min[d] >= outerMin[d] - t && max[d] <= outerMax[d] + t)) return false;
  }
  return true;
}
}  // namespace

bool CMemoryRTree::Update(const MemoryRTreeBox& box, CMemoryRTreeValue* oldValue,
                          CMemoryRTreeValue* newValue) {
  if (oldValue == nullptr || newValue == nullptr) return false;
  const double t = tolerance_;
  auto enter = [&](const double* min, const double* max) {
    return Contains(min, max, box.min, box.max, t);
  };
  auto leaf = [&](Core::Branch& b) {
    if (!b.value->IsSame(oldValue)) return false;
    // The entry keeps its stored box; only the value changes. If oldValue is the stored pointer
    // itself, it dangles from here on.
    delete b.value;
    b.value = newValue;
    return true;
  };
  return core_.Walk(enter, leaf);
}

bool CMemoryRTree::Exist(const MemoryRTreeBox& box, CMemoryRTreeValue* value) const {
  if (value == nullptr) return false;
  const double t = tolerance_;
  auto enter = [&](const double* min, const double* max) {
    return Contains(min, max, box.min, box.max, t);
  };
  auto leaf = [&](Core::Branch& b) { return b.value->IsSame(value); };
  return core_.Walk(enter, leaf);
}

int CMemoryRTree::Search(const MemoryRTreeBox& box, std::vector<CMemoryRTreeValue*>* list,
                         double tolerance) const {
  auto sink = [list](CMemoryRTreeValue* v) { list->push_back(v); };
  return core_.Search(box.min, box.max, sink, tolerance);
}

int CMemoryRTree::Search(void* userData, std::vector<CMemoryRTreeValue*>* list,
                         MemoryRTreeTestFunc test) const {
  if (test == nullptr) return 0;
  int found = 0;
  auto enter = [&](const double* min, const double* max) {
    MemoryRTreeBox b;
    for (int d = 0; d < 3; ++d) {
      b.min[d] = min[d];
      b.max[d] = max[d];
    }
    // The test sees inner covering boxes too, so it must accept any box enclosing one it would
    // accept, or whole subtrees are missed.
    return test(b, userData);
  };
  auto leaf = [&](Core::Branch& b) {
    list->push_back(b.value);
    ++found;
    return false;
  };
  core_.Walk(enter, leaf);
  return found;
}

int CMemoryRTree::Search(const double* p0, const double* p1, std::vector<CMemoryRTreeValue*>* list,
                         double tolerance) const {
  int found = 0;
  auto enter = [&](const double* min, const double* max) {
    return BoxSegmentOverlap(min, max, p0, p1, tolerance);
  };
  auto leaf = [&](Core::Branch& b) {
    list->push_back(b.value);
    ++found;
    return false;
  };
  core_.Walk(enter, leaf);
  return found;
}

MemoryRTreeBox CMemoryRTree::TotalBox() const {
  MemoryRTreeBox b;
  core_.TotalBox(b.min, b.max);
  return b;
}

void CMemoryRTree::Clear() { core_.Clear(); }

int CMemoryRTree::NodeCount() const { return core_.NodeCount(); }

bool CMemoryRTree::BoxSegmentOverlap(const double* min, const double* max, const double* p0,
                                     const double* p1, double t) {
  double c[3], e[3], d[3], tau[3], ad[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = (min[i] + max[i]) / 2;
    e[i] = max[i] - c[i] + t;
    const double m = (p0[i] + p1[i]) / 2;
    d[i] = p1[i] - m;
    tau[i] = m - c[i];
    ad[i] = std::fabs(d[i]);
  }
  for (int i = 0; i < 3; ++i) {
    // At t = 0, a box from 0 to 2 and a segment from 3 to 5 give tau 3 against 1 + 1: apart. At t
    // = 1 the sum is 3, and touching counts as meeting.
    if (std::fabs(tau[i]) > e[i] + ad[i]) return false;
  }
  // The cross products with the three axes catch a segment that slips diagonally past an edge
  // although its span overlaps the box on every axis.
  if (std::fabs(tau[1] * d[2] - tau[2] * d[1]) > e[1] * ad[2] + e[2] * ad[1]) return false;
  if (std::fabs(tau[2] * d[0] - tau[0] * d[2]) > e[0] * ad[2] + e[2] * ad[0]) return false;
  if (std::fabs(tau[0] * d[1] - tau[1] * d[0]) > e[0] * ad[1] + e[1] * ad[0]) return false;
  return true;
}
