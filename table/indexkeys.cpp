/*
 * Compares index keys that carry a table ID and decides when two of them hold the same value.
 * Tables are compared by their order numbers, taken from the sort tree when a key property is
 * constructed. CBPTreeEx relies on the duplicate test of its property to turn down inserts into a
 * unique index. Around these stand helpers for range walks, a hash from record addresses to
 * InnerID keys, and a merge that turns per-table runs into one ascending list.
 */
#include "table/indexkeys.h"

#include <cmath>
#include <new>

#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/tablesorttree.h"

namespace qor {

namespace {

using utilon::Load;
using bptreekeys::Cmp;
using L = BPTreeKeyLayout;

// Where each layout keeps its table ID.
constexpr int kTableAtValue32 = 4;
constexpr int kTableAtValue64 = 8;
constexpr int kTableFirst = 0;

// Runs f and passes its result through. When memory runs out, BreakIfConfigured is called first
// and the same exception then goes on, so callers still have to cope with bad_alloc.
template <typename F>
auto NoMemory(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
}

}  // namespace

// ---- table order ---------------------------------------------------------

CBPTreePropWithTableID::~CBPTreePropWithTableID() = default;

// The derived constructors call this, so the order array is asked for once, while the property is
// being built. Without a tree a null array is passed.
void CBPTreePropWithTableID::UseLayout(BPTreeKeyLayout layout) {
  SetLayout(layout, tree_ != nullptr ? tree_->OrderArray() : nullptr);
}

int CBPTreePropWithTableID::TableOrder(int32_t tableID) const {
  return bptreekeys::TableOrder(TableOrderArray(), tableID);
}

int CBPTreePropWithTableID::CompareTables(int32_t a, int32_t b) const {
  return bptreekeys::CmpTables(TableOrderArray(), a, b);
}

// An unknown table has order -1, so it falls outside any range whose low table is known. With a
// family at orders 5 to 8, a key table of order 6 passes and one of order 9 fails.
bool CBPTreePropWithTableID::TableInRange(int32_t key, int32_t low, int32_t high) const {
  const int k = TableOrder(key);
  return TableOrder(low) <= k && k <= TableOrder(high);
}

// ---- Int32 -------------------------------------------------------------------

int CBPTreePropWithTableID_Int32::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kInt32Table>(TableOrderArray(), a, b);
}

// Judges the tables only; the values must already lie between low and high. Between {5, T} and {7,
// boundary(T)} the order by value also lets in {6, X} of an unrelated table X, and this test drops
// it.
bool CBPTreePropWithTableID_Int32::CompareKeyEx(const void* key, const void* low, const void* high) {
  return TableInRange(Load<int32_t>(key, kTableAtValue32), Load<int32_t>(low, kTableAtValue32),
                      Load<int32_t>(high, kTableAtValue32));
}

// Leaves the table out, so {5, T} and {5, X} are duplicates although CompareKey tells them apart.
bool CBPTreePropWithTableID_Int32::AreDuplicateKeys(const void* a, const void* b) {
  return Load<int32_t>(a, 0) == Load<int32_t>(b, 0);
}

// ---- Int64 -------------------------------------------------------------------

int CBPTreePropWithTableID_Int64::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kInt64Table>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_Int64::CompareKeyEx(const void* key, const void* low, const void* high) {
  return TableInRange(Load<int32_t>(key, kTableAtValue64), Load<int32_t>(low, kTableAtValue64),
                      Load<int32_t>(high, kTableAtValue64));
}

bool CBPTreePropWithTableID_Int64::AreDuplicateKeys(const void* a, const void* b) {
  return Load<int64_t>(a, 0) == Load<int64_t>(b, 0);
}

// ---- Int64 with the record address word ---------------------------------------

int CBPTreePropWithTableID_Int64AndRecAddr::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kInt64TableTie>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_Int64AndRecAddr::CompareKeyEx(const void* key, const void* low,
                                                          const void* high) {
  return TableInRange(Load<int32_t>(key, kTableAtValue64), Load<int32_t>(low, kTableAtValue64),
                      Load<int32_t>(high, kTableAtValue64));
}

bool CBPTreePropWithTableID_Int64AndRecAddr::AreDuplicateKeys(const void* a, const void* b) {
  return Load<int64_t>(a, 0) == Load<int64_t>(b, 0);
}

// ---- Double -----------------------------------------------------------------

int CBPTreePropWithTableID_Double::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kDoubleTable>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_Double::CompareKeyEx(const void* key, const void* low, const void* high) {
  return TableInRange(Load<int32_t>(key, kTableAtValue64), Load<int32_t>(low, kTableAtValue64),
                      Load<int32_t>(high, kTableAtValue64));
}

// A NaN on either side makes the difference NaN and the comparison false, so a NaN key is never a
// duplicate, not even of itself.
bool CBPTreePropWithTableID_Double::AreDuplicateKeys(const void* a, const void* b) {
  return std::fabs(Load<double>(a, 0) - Load<double>(b, 0)) <= kDoubleKeyTolerance;
}

// ---- FileAddress ------------------------------------------------------------

int CBPTreePropWithTableID_FileAddress::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kFileAddressTable>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_FileAddress::CompareKeyEx(const void* key, const void* low,
                                                      const void* high) {
  return TableInRange(Load<int32_t>(key, 8), Load<int32_t>(low, 8), Load<int32_t>(high, 8));
}

// ---- InnerID ----------------------------------------------------------------

int CBPTreePropWithTableID_ID::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kTableInt64>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_ID::CompareKeyEx(const void* key, const void* low, const void* high) {
  return TableInRange(Load<int32_t>(key, kTableFirst), Load<int32_t>(low, kTableFirst),
                      Load<int32_t>(high, kTableFirst));
}

// Reads the same 16 bytes as CBPTreePropWithTableID_ID but puts the InnerID before the table, so a
// range of InnerIDs can contain foreign tables that CompareKeyEx has to filter out.
int CBPTreePropWithTableID_ID2::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kInt64AfterTable>(TableOrderArray(), a, b);
}

bool CBPTreePropWithTableID_ID2::CompareKeyEx(const void* key, const void* low, const void* high) {
  return TableInRange(Load<int32_t>(key, kTableFirst), Load<int32_t>(low, kTableFirst),
                      Load<int32_t>(high, kTableFirst));
}

// ---- combined-index keys ------------------------------------------------------

CBPTreePropWithTableID_CombIndex::CBPTreePropWithTableID_CombIndex(CTableSortTree* tree,
                                                                   const std::vector<int>& memberWidths)
    : CBPTreePropWithTableID(tree), keySize_(4) {
  NoMemory([&] {
    widths_.reserve(memberWidths.size() + 1);
    widths_.push_back(4);
    for (int w : memberWidths) {
      const int width = w == 8 ? 8 : 4;
      widths_.push_back(width);
      keySize_ += width;
    }
  });
}

int CBPTreePropWithTableID_CombIndex::CompareKey(const void* a, const void* b) {
  // The values start behind the 4-byte table ID. Members of 8 and 4 bytes give widths_ {4, 8, 4}
  // and a key size of 16: the loop reads an int64 at offset 4, then an int32 at 12, and the first
  // difference decides.
  int offset = 4;
  for (size_t k = 1; k < widths_.size(); ++k) {
    const int c = widths_[k] == 8 ? Cmp(Load<int64_t>(a, offset), Load<int64_t>(b, offset))
                                  : Cmp(Load<int32_t>(a, offset), Load<int32_t>(b, offset));
    if (c != 0) return c;
    offset += widths_[k];
  }
  return CompareTables(Load<int32_t>(a, kTableFirst), Load<int32_t>(b, kTableFirst));
}

bool CBPTreePropWithTableID_CombIndex::CompareKeyEx(const void* key, const void* low,
                                                    const void* high) {
  return TableInRange(Load<int32_t>(key, kTableFirst), Load<int32_t>(low, kTableFirst),
                      Load<int32_t>(high, kTableFirst));
}

// ---- 12-byte int64 keys without a table --------------------------------------

CBPTreeProp_Int64AndRecAddr::~CBPTreeProp_Int64AndRecAddr() = default;

int CBPTreeProp_Int64AndRecAddr::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<L::kInt64Word>(TableOrderArray(), a, b);
}

// ---- unique insert -------------------------------------------------------------

CBPTreeEx::~CBPTreeEx() = default;

// Looks only at the keys on both sides of the insert position. That works because keys sort by
// value first: with {5, order 2} and {5, order 9} in the tree, a new {5, order 4} lands between
// them and meets a neighbour of value 5.
bool CBPTreeEx::CanInsert(CBPTreeNode* leaf, int position, const void* key, const FileAddress&) {
  if (GetDuplicateType() != 1) return true;
  CBPTreeProp* prop = GetProp();
  const int count = leaf->KeyCount();
  const BPTreeNodeTitle* title = leaf->GetTitle();
  if (title == nullptr) return false;
  // The first or last key of a neighbouring leaf; true when it matches.
  auto neighbourMatches = [&](int page, bool last) {
    char edge[kMaxBPTreeKeySize];
    return EdgeKeyOf(page, last, edge) && prop->AreDuplicateKeys(key, edge);
  };
  // Behind the last key, the next larger one is the first key of the following leaf. In a leaf
  // with values 3 and 5, a new 5 is refused by the leaf itself, a new 7 only if the next leaf
  // begins with 7.
  if (position >= count) {
    if (count > 0 && prop->AreDuplicateKeys(key, leaf->GetKey(count - 1))) return false;
    return !neighbourMatches(title->next, false);
  }
  if (prop->AreDuplicateKeys(key, leaf->GetKey(position))) return false;
  if (position > 0) return !prop->AreDuplicateKeys(key, leaf->GetKey(position - 1));
  return !neighbourMatches(title->prev, true);
}

// ---- walking a key range ----------------------------------------------------------

bool WalkKeyRange(CBPTree* tree, const void* low, const void* high,
                  const std::function<bool(const char* key, const FileAddress& data)>& visit) {
  return tree != nullptr && tree->Visit(low, high, visit);
}

bool LastLeafKey(CBPTree* tree, const std::function<void(const char* key)>& reader) {
  if (tree == nullptr) return false;
  const int page = tree->GetLastLeafPage();
  if (page < 0) return false;
  CBPTreeNode* leaf = tree->GetNode(page);
  if (leaf == nullptr) return false;
  const int count = leaf->KeyCount();
  // The key pointer belongs to the node, so reader has to run before ReleaseNode and must copy
  // what it wants to keep.
  if (count > 0) reader(leaf->GetKey(count - 1));
  tree->ReleaseNode(leaf);
  return count > 0;
}

// ---- address -> key map ------------------------------------------------------------

CIDExKeyMap::CIDExKeyMap() {
  NoMemory([&] { buckets_.resize(static_cast<size_t>(bucketCount_)); });
}

CIDExKeyMap::~CIDExKeyMap() { Clear(); }

int CIDExKeyMap::GetIndex(const FileAddress& address) const {
  // page * 4096 + offset wraps in 32 bits; unsigned arithmetic keeps the
  // wrap defined and gives the magnitude of the most negative value too.
  const uint32_t raw = static_cast<uint32_t>(address.page) * 4096u + static_cast<uint32_t>(address.offset);
  // Page 2, offset 100 gives 8292, and 8292 % 1111 is bucket 515. Page -1, offset 0 wraps to -4096
  // and uses 4096, which is bucket 763.
  const uint32_t magnitude = static_cast<int32_t>(raw) < 0 ? 0u - raw : raw;
  return static_cast<int>(magnitude % static_cast<uint32_t>(bucketCount_));
}

// The pointer leads into the entry itself. It survives a resize, which relinks entries without
// copying them, and becomes invalid when the entry is removed or the map cleared.
CIDExKey* CIDExKeyMap::Find(const FileAddress& address) {
  for (CIDExKeyStru* e = buckets_[static_cast<size_t>(GetIndex(address))].get(); e != nullptr;
       e = e->next.get()) {
    if (e->address == address) return &e->key;
  }
  return nullptr;
}

void CIDExKeyMap::Add(const FileAddress& address, CIDExKey key) {
  auto entry = NoMemory([] { return std::make_unique<CIDExKeyStru>(); });
  entry->key = key;
  entry->address = address;
  Add(std::move(entry));
  ++count_;
  Optimize();
}

void CIDExKeyMap::Add(std::unique_ptr<CIDExKeyStru> entry) {
  if (entry == nullptr) return;
  std::unique_ptr<CIDExKeyStru>& head = buckets_[static_cast<size_t>(GetIndex(entry->address))];
  entry->next = std::move(head);
  head = std::move(entry);
}

bool CIDExKeyMap::Remove(const FileAddress& address) {
  std::unique_ptr<CIDExKeyStru>* link = &buckets_[static_cast<size_t>(GetIndex(address))];
  for (; *link != nullptr; link = &(*link)->next) {
    if ((*link)->address != address) continue;
    std::unique_ptr<CIDExKeyStru> gone = std::move(*link);
    *link = std::move(gone->next);
    --count_;
    // May replace the bucket array, after which link dangles; hence the return right behind it.
    Optimize();
    return true;
  }
  return false;
}

void CIDExKeyMap::Clear() {
  // One entry after another: a chain is not freed by recursion.
  for (std::unique_ptr<CIDExKeyStru>& head : buckets_) {
    while (head != nullptr) head = std::move(head->next);
  }
  count_ = 0;
}

// Entry 556 exceeds 1111 / 2 = 555 and grows the map to 2223 buckets. It shrinks back to 1111 only
// below 2223 / 8 = 277 entries, so a count wavering around 556 does not resize each time. The
// bound on size keeps 2 * size + 1 inside an int.
void CIDExKeyMap::Optimize() {
  int size = bucketCount_;
  if (count_ > size / 2) {
    while (count_ > size / 2 && size < (INT32_MAX - 1) / 2) size = 2 * size + 1;
  } else if (size > kInitialBuckets && count_ < size / 8) {
    while (size > kInitialBuckets && count_ < size / 8) size = (size - 1) / 2;
    if (size < kInitialBuckets) size = kInitialBuckets;
  }
  if (size != bucketCount_) Rehash(size);
}

void CIDExKeyMap::Rehash(int newBucketCount) {
  // The new array is allocated before anything changes, so running out of memory leaves the
  // buckets as they were.
  std::vector<std::unique_ptr<CIDExKeyStru>> old = NoMemory(
      [&] { return std::vector<std::unique_ptr<CIDExKeyStru>>(static_cast<size_t>(newBucketCount)); });
  old.swap(buckets_);
  // GetIndex divides by bucketCount_, so it has to hold the new size before the entries are added
  // again.
  bucketCount_ = newBucketCount;
  for (std::unique_ptr<CIDExKeyStru>& head : old) {
    while (head != nullptr) {
      std::unique_ptr<CIDExKeyStru> next = std::move(head->next);
      Add(std::move(head));
      head = std::move(next);
    }
  }
}

// ---- run merge ------------------------------------------------------------------

void CIDRunMerger::Add(int64_t innerID, int32_t table, const FileAddress& record) {
  NoMemory([&] { entries_.push_back(Entry{innerID, table, record}); });
}

// With IDs 3, 8 in table 1 and 5, 8 in table 2, the order is 3, 5, 8 of table 1, 8 of table 2. The
// IDs within a run are taken as ascending and not checked.
void CIDRunMerger::Merge(CFileAddressList* list) const {
  if (list == nullptr || entries_.empty()) return;
  // Runs as [begin, end) positions; a new run starts where the table changes.
  std::vector<std::pair<size_t, size_t>> runs;
  NoMemory([&] {
    size_t begin = 0;
    // i runs one past the last entry to close the last run; the size test comes first so that
    // entries_[i] is not read there.
    for (size_t i = 1; i <= entries_.size(); ++i) {
      if (i == entries_.size() || entries_[i].table != entries_[i - 1].table) {
        runs.emplace_back(begin, i);
        begin = i;
      }
    }
  });
  if (runs.size() == 1) {
    for (const Entry& e : entries_) list->Add(e.record);
    return;
  }
  for (size_t taken = 0; taken < entries_.size(); ++taken) {
    size_t best = runs.size();
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r].first == runs[r].second) continue;
      if (best == runs.size() || entries_[runs[r].first].id < entries_[runs[best].first].id) best = r;
    }
    if (best == runs.size()) break;
    list->Add(entries_[runs[best].first].record);
    ++runs[best].first;
  }
}

}  // namespace qor
