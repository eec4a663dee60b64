// Combined indexes: several fields of a table indexed together. The form
// the library builds is spatial: a box field first, then int or int64
// fields; every record of the table family with a usable box is an entry of
// a per-table memory R-tree, carrying the other members' values as extra
// bytes. The B+ tree form (a signature of the member values) is read from
// files that hold it.
//
// Stored descriptor (24 + 4n bytes in the main block):
//   0  int32 kind: 1 R-tree (box first), 0 B+ tree
//   4  int32 member count n
//   8  FileAddress next descriptor of the table, page -1 for the last
//   16 FileAddress header slot of the B+ tree form's tree (page -1 when made)
//   24 int32 x n member field indexes, in member order
// A table chains them from TableStru.firstCombIndex (TableStru.combIndexCount
// of them). The index objects keep their descriptor mapped for life.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CBPTree;

namespace qor {

class CDBField;
class CDBRecord;
class CDBTable;
class CComMultiWayMemoryRTreeIntf;

struct CombIndexTitle {
  int32_t kind;
  int32_t count;
  FileAddress next;
  FileAddress treeRoot;
};
static_assert(sizeof(CombIndexTitle) == 24, "CombIndexTitle is stored: 24 bytes before the members");
inline constexpr int kCombIndexTreeRootOffset = 16;

class VORN_API CDBCombIndex {
 public:
  virtual ~CDBCombIndex();
  CDBCombIndex(const CDBCombIndex&) = delete;
  CDBCombIndex& operator=(const CDBCombIndex&) = delete;

  virtual void BuildCombIndexTree() = 0;
  virtual void Clear() = 0;
  virtual bool Insert(CDBField* field, CDBRecord* record) = 0;
  virtual void Delete(CDBField* field, CDBRecord* record) = 0;
  virtual void Update(CDBField* field, CDBRecord* record, const FileAddress& address) = 0;

  // The object of the descriptor's kind; throws the R-tree form's texts for
  // members it cannot index.
  static CDBCombIndex* NewDBCombIndex(CDBTable* table, const FileAddress& descriptor);
  // A table that is not a property table, at least 2 members, no repeats,
  // all within the table's fields, a box field first, int or int64 after.
  static bool IsValid(CDBTable* table, const std::vector<int>& fieldIndexes);
  // 1 when the first member is a box field, else 0.
  static int GetType(CDBTable* table, const std::vector<int>& fieldIndexes);
  // Whether the descriptor at address can be read as one of table's: its
  // size holds its members and every member lies within the table's fields.
  static bool IsSoundDescriptor(CDBTable* table, const FileAddress& address);

  void ModifyNextAddr(const FileAddress& next);
  // The descriptor's tree-root slot: its page, its offset + 16.
  FileAddress GetCombIndexTreeRootAddr() const;
  bool Contains(int fieldIndex) const;
  // Adds delta to every member index >= from.
  void IncIndex(int from, int delta);
  // Moves the index to a new descriptor with these members (the chain that
  // led to the old one is relinked through the table) and rebuilds it.
  void ModifyFieldIndexes(int count, const int* fieldIndexes);
  // Drops a member, lowering the member indexes above it.
  void DeleteOneFieldIndex(int fieldIndex);
  // Member list equality, in order.
  bool CompareIndexes(int count, const int* fieldIndexes) const;

  const FileAddress& GetAddr() const { return address_; }
  CombIndexTitle* GetCombIndexTitle() const { return reinterpret_cast<CombIndexTitle*>(title_); }
  int GetCount() const;
  int GetFieldIndex(int i) const;
  std::vector<int> GetFieldIndexes() const;
  CDBTable* GetTable() const { return table_; }

 protected:
  // Maps the descriptor (released by the destructor).
  CDBCombIndex(CDBTable* table, const FileAddress& address);
  void SetDataChanged();
  int Kind() const;

  CDBTable* table_;
  FileAddress address_;
  char* title_ = nullptr;
};

// The R-tree form: a memory index over the box member, built from every
// record of the family when made and kept current by the box field (insert,
// delete) and the integer members (update of the extra bytes).
class VORN_API CDBRTreeCombIndex : public CDBCombIndex {
 public:
  CDBRTreeCombIndex(CDBTable* table, const FileAddress& address);
  ~CDBRTreeCombIndex() override;

  void BuildCombIndexTree() override;
  void Clear() override;
  bool Insert(CDBField* field, CDBRecord* record) override;
  void Delete(CDBField* field, CDBRecord* record) override;
  void Update(CDBField* field, CDBRecord* record, const FileAddress& address) override;

  CComMultiWayMemoryRTreeIntf* GetCombIndexTree() const { return tree_; }
  CDBField* BoxField() const { return boxField_; }
  int ExtraSize() const { return extraSize_; }

 private:
  // The members after the box: 4 bytes per int, 8 per int64, in order.
  char* GenExtraData(CDBRecord* record);
  bool AllFieldReady(CDBRecord* record);
  bool BoxUsable(CDBRecord* record);

  CComMultiWayMemoryRTreeIntf* tree_ = nullptr;
  CDBField* boxField_ = nullptr;
  int32_t extraSize_ = 0;
};

// The B+ tree form as files hold it: keys are the signature of the member
// values (a double), data the record address; the tree's header slot is the
// descriptor's tree-root slot. Made by the first build; record adds and
// deletes and member changes keep it current (every record has an entry, a
// null member counting as 0).
class VORN_API CDBBPTreeCombIndex : public CDBCombIndex {
 public:
  CDBBPTreeCombIndex(CDBTable* table, const FileAddress& address);
  ~CDBBPTreeCombIndex() override;

  void BuildCombIndexTree() override;
  void Clear() override;
  bool Insert(CDBField*, CDBRecord*) override { return true; }
  void Delete(CDBField*, CDBRecord*) override {}
  void Update(CDBField*, CDBRecord*, const FileAddress&) override {}

  CBPTree* GetCombIndexTree() const { return tree_; }

  // Upkeep over the record's table and its ancestors, all or nothing: false
  // when a tree write failed, every tree then as before.
  static bool AddRecordKeys(CDBRecord* record);
  static bool DeleteRecordKeys(CDBRecord* record);
  // A member change of one record: the keys are noted before the write and
  // the entries moved by Finish after it.
  class VORN_API KeyMove {
   public:
    KeyMove(CDBField* field, CDBRecord* record);
    // False when a tree write failed; the entries are then as before.
    bool Finish();

   private:
    struct Step {
      CDBBPTreeCombIndex* index;
      double key;
    };
    CDBRecord* record_;
    std::vector<Step> steps_;
  };

  // One push per member, in member order (a null cell pushes the integer
  // 0); 0 without members. Text, geometry and stream members throw the
  // type error.
  static double CreateHashSignature(CDBTable* table, CDBRecord* record, CombIndexTitle* title,
                                    int* fieldIndexes);
  // True for the same record, or when every member is null in both.
  static bool CompareTwoField(CDBTable* table, CDBRecord* a, CDBRecord* b, CombIndexTitle* title,
                              int* fieldIndexes);

 private:
  // The stored tree, opened on first use after a load.
  CBPTree* Tree();
  double KeyOf(CDBRecord* record);
  bool Holds(const double& key, const FileAddress& address);
  // Calls each B+ tree index over the record's table and ancestors (that
  // holds field, when given) until step fails; false then.
  template <typename Step>
  static bool ForEach(CDBRecord* record, CDBField* field, Step&& step);

  CBPTree* tree_ = nullptr;
};

}  // namespace qor
