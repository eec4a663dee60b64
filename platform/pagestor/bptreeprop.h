// Key properties of the paged B+ tree: the size and order of its keys.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/utilon/bytes.h"
#include "platform/utilon/fileaddress.h"

// Key layouts the tree compares inline, without a virtual call per step. A
// property names its layout when it is made; the tree reads it when opened.
enum class BPTreeKeyLayout : uint8_t {
  kCustom,            // the property's virtual CompareKey
  kDouble,            // {double}: NaN before every number
  kInt64,             // {int64}
  kInt32Table,        // {int32 value, int32 table}
  kInt64Table,        // {int64 value, int32 table, int32 0}
  kInt64TableTie,     // {int64 value, int32 table, int32 tie}: value, table, tie
  kDoubleTable,       // {double value, int32 table, int32 0}: value within 1e-12
  kTableInt64,        // {int32 table, int32 0, int64 id}: table first
  kInt64AfterTable,   // the same layout, id first
  kFileAddressTable,  // {int32 page, int32 offset, int32 table}
  kInt64Word,         // {int64 value, int32 word}, no table
};

// The comparisons of the inline layouts. Keys with a table compare tables by
// their order number: order[id] for an ID inside the array, -1 (before every
// table) outside it; without an array (null) by the raw ID.
namespace bptreekeys {

inline constexpr double kDoubleTolerance = 1e-12;

template <typename T>
inline int Cmp(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

using utilon::Load;

inline int TableOrder(const std::vector<int32_t>* order, int32_t id) {
  if (order == nullptr) return id;
  return id >= 0 && static_cast<size_t>(id) < order->size() ? (*order)[static_cast<size_t>(id)] : -1;
}

inline int CmpTables(const std::vector<int32_t>* order, int32_t a, int32_t b) {
  if (a == b) return 0;
  return Cmp(TableOrder(order, a), TableOrder(order, b));
}

// A NaN on either side sorts the left key first (no index holds one).
inline int CmpNear(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return -1;
  if (a - b > kDoubleTolerance) return 1;
  if (b - a > kDoubleTolerance) return -1;
  return 0;
}

inline int CmpNaNFirst(double x, double y) {
  if (x < y) return -1;
  if (x > y) return 1;
  const bool nx = std::isnan(x);
  const bool ny = std::isnan(y);
  if (nx == ny) return 0;
  return nx ? -1 : 1;
}

// Bytes of a key of the layout; 0 for kCustom.
inline constexpr int Size(BPTreeKeyLayout layout) {
  switch (layout) {
    case BPTreeKeyLayout::kDouble:
    case BPTreeKeyLayout::kInt64:
    case BPTreeKeyLayout::kInt32Table: return 8;
    case BPTreeKeyLayout::kFileAddressTable:
    case BPTreeKeyLayout::kInt64Word: return 12;
    case BPTreeKeyLayout::kCustom: return 0;
    default: return 16;
  }
}

template <BPTreeKeyLayout L>
inline int Compare(const std::vector<int32_t>* order, const void* a, const void* b) {
  using K = BPTreeKeyLayout;
  int c = 0;
  if constexpr (L == K::kDouble) {
    return CmpNaNFirst(Load<double>(a, 0), Load<double>(b, 0));
  } else if constexpr (L == K::kInt64) {
    return Cmp(Load<int64_t>(a, 0), Load<int64_t>(b, 0));
  } else if constexpr (L == K::kInt32Table) {
    c = Cmp(Load<int32_t>(a, 0), Load<int32_t>(b, 0));
    return c != 0 ? c : CmpTables(order, Load<int32_t>(a, 4), Load<int32_t>(b, 4));
  } else if constexpr (L == K::kInt64Table) {
    c = Cmp(Load<int64_t>(a, 0), Load<int64_t>(b, 0));
    return c != 0 ? c : CmpTables(order, Load<int32_t>(a, 8), Load<int32_t>(b, 8));
  } else if constexpr (L == K::kInt64TableTie) {
    c = Cmp(Load<int64_t>(a, 0), Load<int64_t>(b, 0));
    if (c == 0) c = CmpTables(order, Load<int32_t>(a, 8), Load<int32_t>(b, 8));
    return c != 0 ? c : Cmp(Load<int32_t>(a, 12), Load<int32_t>(b, 12));
  } else if constexpr (L == K::kDoubleTable) {
    c = CmpNear(Load<double>(a, 0), Load<double>(b, 0));
    return c != 0 ? c : CmpTables(order, Load<int32_t>(a, 8), Load<int32_t>(b, 8));
  } else if constexpr (L == K::kTableInt64) {
    c = CmpTables(order, Load<int32_t>(a, 0), Load<int32_t>(b, 0));
    return c != 0 ? c : Cmp(Load<int64_t>(a, 8), Load<int64_t>(b, 8));
  } else if constexpr (L == K::kInt64AfterTable) {
    c = Cmp(Load<int64_t>(a, 8), Load<int64_t>(b, 8));
    return c != 0 ? c : CmpTables(order, Load<int32_t>(a, 0), Load<int32_t>(b, 0));
  } else if constexpr (L == K::kFileAddressTable) {
    c = Cmp(Load<int32_t>(a, 0), Load<int32_t>(b, 0));
    if (c == 0) c = Cmp(Load<int32_t>(a, 4), Load<int32_t>(b, 4));
    return c != 0 ? c : CmpTables(order, Load<int32_t>(a, 8), Load<int32_t>(b, 8));
  } else if constexpr (L == K::kInt64Word) {
    c = Cmp(Load<int64_t>(a, 0), Load<int64_t>(b, 0));
    return c != 0 ? c : Cmp(Load<int32_t>(a, 8), Load<int32_t>(b, 8));
  } else {
    static_assert(L != K::kCustom, "a custom layout compares through its property");
    return 0;
  }
}

}  // namespace bptreekeys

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

  // The layout a tree compares inline instead of calling CompareKey; a
  // property whose CompareKey orders otherwise keeps kCustom.
  BPTreeKeyLayout Layout() const { return layout_; }
  // The table order array of the layouts with a table (null: raw IDs).
  const std::vector<int32_t>* TableOrderArray() const { return order_; }

 protected:
  // Called by the constructors of the properties with an inline layout;
  // order must stay at its address while the property lives.
  void SetLayout(BPTreeKeyLayout layout, const std::vector<int32_t>* order = nullptr) {
    layout_ = layout;
    order_ = order;
  }

 private:
  BPTreeKeyLayout layout_ = BPTreeKeyLayout::kCustom;
  const std::vector<int32_t>* order_ = nullptr;
};

// Keys of a single double (8 bytes). NaN sorts before every number; two NaNs are equal.
class CBPTreeProp_Double : public CBPTreeProp {
 public:
  CBPTreeProp_Double() { SetLayout(BPTreeKeyLayout::kDouble); }
  ~CBPTreeProp_Double() override;
  int KeySize() override;
  int CompareKey(const void* a, const void* b) override;
};

// Keys of a single int64 (8 bytes).
class CBPTreeProp_Int64 : public CBPTreeProp {
 public:
  CBPTreeProp_Int64() { SetLayout(BPTreeKeyLayout::kInt64); }
  ~CBPTreeProp_Int64() override;
  int KeySize() override;
  int CompareKey(const void* a, const void* b) override;
};
