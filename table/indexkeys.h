// Index keys that carry the table ID of the record's own table.
//
// One B+ tree serves a table and every table derived from it. Keys compare
// by value first and by the depth-first order number of their table
// (CTableSortTree) second; the InnerID keys compare by table first. A table
// and its derived tables hold consecutive order numbers, so "value v in T
// and everything derived from T" is the key range {v, T} .. {v, boundary(T)},
// and the range filter CompareKeyEx drops keys of tables outside the family
// that fall between two values.
//
// The key layouts below are stored in the tree nodes of the database file:
// their sizes are fixed, all integers little-endian, padding written 0.
//
// Thread use: the key properties hold only the sort-tree pointer and read
// its arrays, so any thread may compare keys while the tables do not
// change. CIDExKeyMap and CIDRunMerger are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/pagestor/bptree.h"
#include "platform/pagestor/bptreeprop.h"
#include "platform/utilon/fileaddress.h"

class CFileAddressList;
class CFileManager;

namespace qor {

class CTableSortTree;

// ---- key values ------------------------------------------------------------

struct CInt32ExKey {
  int32_t value = 0;
  int32_t table = 0;
};

struct CInt64ExKey {
  int64_t value = 0;
  int32_t table = 0;
  int32_t zero = 0;
};

// tie: the low 32 bits of page * offset of the record's address.
struct CInt64AndRecAddrExKey {
  int64_t value = 0;
  int32_t table = 0;
  int32_t tie = 0;
};

struct CDoubleExKey {
  double value = 0;
  int32_t table = 0;
  int32_t zero = 0;
};

struct CFileAddressExKey {
  FileAddress address{-1, 0};
  int32_t table = 0;
};

struct CIDExKey {
  int32_t table = 0;
  int32_t zero = 0;
  int64_t id = 0;
};

static_assert(sizeof(CInt32ExKey) == 8, "int32 key is stored: 8 bytes");
static_assert(sizeof(CInt64ExKey) == 16, "int64 key is stored: 16 bytes");
static_assert(sizeof(CInt64AndRecAddrExKey) == 16, "extended int64 key is stored: 16 bytes");
static_assert(sizeof(CDoubleExKey) == 16, "double key is stored: 16 bytes");
static_assert(sizeof(CFileAddressExKey) == 12, "file-address key is stored: 12 bytes");
static_assert(sizeof(CIDExKey) == 16, "InnerID key is stored: 16 bytes");
static_assert(offsetof(CInt32ExKey, table) == 4 && offsetof(CInt64ExKey, table) == 8 &&
                  offsetof(CInt64AndRecAddrExKey, tie) == 12 && offsetof(CDoubleExKey, table) == 8 &&
                  offsetof(CFileAddressExKey, table) == 8 && offsetof(CIDExKey, id) == 8,
              "key layouts");

// The tie word of an extended int64 key.
inline int32_t RecordAddressTie(const FileAddress& address) {
  return static_cast<int32_t>(static_cast<uint32_t>(address.page) * static_cast<uint32_t>(address.offset));
}

// The tolerance under which two double keys hold the same value.
inline constexpr double kDoubleKeyTolerance = bptreekeys::kDoubleTolerance;

// ---- key properties ------------------------------------------------------

// Base of the keys with a table ID. The sort tree is not owned; it must
// outlive the property and be rebuilt before the first comparison. A null
// tree orders tables by their raw IDs (storage without a database).
class CBPTreePropWithTableID : public CBPTreeProp {
 public:
  explicit CBPTreePropWithTableID(CTableSortTree* tree) : tree_(tree) {}
  ~CBPTreePropWithTableID() override;
  CTableSortTree* SortTree() const { return tree_; }

 protected:
  // Names the layout the tree compares inline, with this property's table order.
  void UseLayout(BPTreeKeyLayout layout);
  // Order number of a table ID; -1 for an ID the tree does not know (a
  // deleted table, or a damaged key), which sorts before every table.
  int TableOrder(int32_t tableID) const;
  int CompareTables(int32_t a, int32_t b) const;
  // order(low) <= order(key) <= order(high).
  bool TableInRange(int32_t key, int32_t low, int32_t high) const;

  CTableSortTree* tree_;
};

// {int32 value, int32 table}: value, then table order.
class CBPTreePropWithTableID_Int32 : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_Int32(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kInt32Table);
  }
  int KeySize() override { return 8; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
  bool AreDuplicateKeys(const void* a, const void* b) override;
};

// {int64 value, int32 table, int32 0}: value, then table order.
class CBPTreePropWithTableID_Int64 : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_Int64(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kInt64Table);
  }
  int KeySize() override { return 16; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
  bool AreDuplicateKeys(const void* a, const void* b) override;
};

// {int64 value, int32 table, int32 tie}: value, table order, then tie.
class CBPTreePropWithTableID_Int64AndRecAddr : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_Int64AndRecAddr(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kInt64TableTie);
  }
  int KeySize() override { return 16; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
  bool AreDuplicateKeys(const void* a, const void* b) override;
};

// {double value, int32 table, int32 0}: value within 1e-12, then table
// order. A NaN on either side sorts the left key first (no index holds one).
class CBPTreePropWithTableID_Double : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_Double(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kDoubleTable);
  }
  int KeySize() override { return 16; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
  bool AreDuplicateKeys(const void* a, const void* b) override;
};

// {int32 page, int32 offset, int32 table}: page, offset, then table order.
class CBPTreePropWithTableID_FileAddress : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_FileAddress(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kFileAddressTable);
  }
  int KeySize() override { return 12; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
};

// {int32 table, int32 0, int64 InnerID}: table order, then InnerID.
class CBPTreePropWithTableID_ID : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_ID(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kTableInt64);
  }
  int KeySize() override { return 16; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
};

// The InnerID layout ordered by InnerID, then table order.
class CBPTreePropWithTableID_ID2 : public CBPTreePropWithTableID {
 public:
  explicit CBPTreePropWithTableID_ID2(CTableSortTree* tree) : CBPTreePropWithTableID(tree) {
    UseLayout(BPTreeKeyLayout::kInt64AfterTable);
  }
  int KeySize() override { return 16; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
};

// {int32 table, then one 4- or 8-byte signed value per member}: the values
// in member order, then table order.
class CBPTreePropWithTableID_CombIndex : public CBPTreePropWithTableID {
 public:
  // memberWidths: the width of each member value, 4 or 8 (others count as 4).
  CBPTreePropWithTableID_CombIndex(CTableSortTree* tree, const std::vector<int>& memberWidths);
  int KeySize() override { return keySize_; }
  int CompareKey(const void* a, const void* b) override;
  bool CompareKeyEx(const void* key, const void* low, const void* high) override;
  // 4 (the table ID) followed by the member widths.
  const std::vector<int>& Widths() const { return widths_; }

 private:
  std::vector<int> widths_;
  int keySize_;
};

// {int64 value, int32 word}, 12 bytes, without a table: value, then word.
class CBPTreeProp_Int64AndRecAddr : public CBPTreeProp {
 public:
  CBPTreeProp_Int64AndRecAddr() { SetLayout(BPTreeKeyLayout::kInt64Word); }
  ~CBPTreeProp_Int64AndRecAddr() override;
  int KeySize() override { return 12; }
  int CompareKey(const void* a, const void* b) override;
};

// ---- trees ------------------------------------------------------------------

// A B+ tree that, with duplicate type 1, refuses a key whose value a
// neighbour of the insert position already holds, looking into the
// neighbouring leaf at a leaf's edge. Values are compared without their
// tables, so a unique index refuses a value held anywhere in the family.
// The property is not owned.
class CBPTreeEx : public CBPTree {
 public:
  CBPTreeEx(CFileManager* fileManager, const FileAddress& header, CBPTreeProp* prop)
      : CBPTree(fileManager, header, prop) {}
  ~CBPTreeEx() override;

  bool CanInsert(CBPTreeNode* leaf, int position, const void* key,
                 const FileAddress& address) override;
};

namespace detail {
struct KeyPropHolder {
  explicit KeyPropHolder(std::unique_ptr<CBPTreeProp> p) : prop(std::move(p)) {}
  std::unique_ptr<CBPTreeProp> prop;
};
}  // namespace detail

// A tree that owns its key property: the property is made before and
// destroyed after the tree part. Field indexes are of this form, so that
// deleting the tree through CDBTree frees its property too.
template <class Tree>
class CPropOwningTree : private detail::KeyPropHolder, public Tree {
 public:
  CPropOwningTree(CFileManager* fileManager, const FileAddress& header,
                  std::unique_ptr<CBPTreeProp> prop)
      : detail::KeyPropHolder(std::move(prop)),
        Tree(fileManager, header, detail::KeyPropHolder::prop.get()) {}
  ~CPropOwningTree() override = default;
};

// Visits, in key order and under the tree's read lock, every key k with
// low <= k <= high (CompareKey), with its data. visit returns false to
// stop. False when the tree is damaged (a bad page, a loop, too deep); the
// keys visited until then stand. The visitor must not call the tree.
bool WalkKeyRange(CBPTree* tree, const void* low, const void* high,
                  const std::function<bool(const char* key, const FileAddress& data)>& visit);

// The value of the last key of the last leaf, read by reader; false for a
// tree without keys.
bool LastLeafKey(CBPTree* tree, const std::function<void(const char* key)>& reader);

// ---- record address -> InnerID key map ------------------------------------

// Each entry owns the next one of its bucket.
struct CIDExKeyStru {
  CIDExKey key;
  FileAddress address;
  std::unique_ptr<CIDExKeyStru> next;
};
static_assert(sizeof(CIDExKeyStru) == 32, "map entry: 32 bytes");

// Chained hash from record addresses to InnerID keys. Grows past half full
// and shrinks below an eighth full, never below 1111 buckets.
class CIDExKeyMap {
 public:
  static constexpr int kInitialBuckets = 1111;

  CIDExKeyMap();
  virtual ~CIDExKeyMap();
  CIDExKeyMap(const CIDExKeyMap&) = delete;
  CIDExKeyMap& operator=(const CIDExKeyMap&) = delete;

  // The key of the first entry with that address, or null.
  CIDExKey* Find(const FileAddress& address);
  // A new entry at the head of its bucket (no check for the address), then
  // the resize.
  void Add(const FileAddress& address, CIDExKey key);
  // Links a prepared entry; count and size unchanged.
  void Add(std::unique_ptr<CIDExKeyStru> entry);
  // Unlinks and frees the first entry with that address, then the resize;
  // false when there is none.
  bool Remove(const FileAddress& address);
  // Frees every entry; the bucket count stays.
  void Clear();
  int Count() const { return count_; }
  int BucketCount() const { return bucketCount_; }

 protected:
  int GetIndex(const FileAddress& address) const;
  void Optimize();

 private:
  void Rehash(int newBucketCount);

  int bucketCount_ = kInitialBuckets;
  std::vector<std::unique_ptr<CIDExKeyStru>> buckets_;
  int count_ = 0;
};

// ---- merging per-table runs of InnerIDs ------------------------------------

// Collects InnerID-index entries (grouped by table, InnerID ascending in
// each table) and lists their records by ascending InnerID.
class CIDRunMerger {
 public:
  void Add(int64_t innerID, int32_t table, const FileAddress& record);
  // Appends the records in merged order; on equal InnerIDs the earlier run
  // comes first.
  void Merge(CFileAddressList* list) const;
  void Clear() { entries_.clear(); }
  int Count() const { return static_cast<int>(entries_.size()); }

 private:
  struct Entry {
    int64_t id;
    int32_t table;
    FileAddress record;
  };
  std::vector<Entry> entries_;
};

}  // namespace qor
