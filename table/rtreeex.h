// A paged R-tree whose leaf entries carry the table ID of their record, so
// that one tree serves a table and its derived tables: searches take either
// the query table alone or the table with every table derived from it.
//
// The nodes are those of CRTree (4040-byte items of the main block, 63 items
// of 64 bytes); the item's tag at byte 48 holds the table ID. An inner
// item's tag is that of an item below it and is never read.
#pragma once

#include <cstdint>

#include "field/cellvalues.h"
#include "platform/pagestor/rtree.h"
#include "vorn/vornexport.h"

namespace qor {

class CTableSortTree;

struct RTreeKeyEx {
  CBox3<double> box;
  int32_t tableID;
};

using RTreeExTestFunc = bool (*)(const CBox3<double>& box, void* userData);

// Searches and Exist take the tree's read lock, Insert and Delete its write
// lock (Update as well). The sort tree decides which tables derive from
// which; it is read, not owned.
class VORN_API CRTreeEx : public CRTree {
 public:
  CRTreeEx(CBlock* block, const FileAddress& rootSlot, CTableSortTree* sortTree);
  ~CRTreeEx() override;

  bool Insert(const RTreeKeyEx& key, const FileAddress& address);
  // Only the key's box is used: the entry of address whose box contains it.
  bool Delete(const RTreeKeyEx& key, const FileAddress& address);
  bool Update(const RTreeKeyEx& key, const FileAddress& oldAddress, const FileAddress& newAddress);
  // An entry of address whose box contains the key's box and whose table is
  // the key's table or derives from it.
  bool Exist(const RTreeKeyEx& key, const FileAddress& address);

  void Search(const CVec3<double>& p0, const CVec3<double>& p1, int tableID,
              CFileAddressList* result, double tolerance, bool instanceOnly);
  void Search(const RTreeKeyEx& key, CFileAddressList* result, double tolerance,
              bool instanceOnly);
  void Search(void* userData, int tableID, CFileAddressList* result, RTreeExTestFunc test,
              bool instanceOnly);

  CBox3<double> TotalBox();

  // Whether an entry of itemTable answers a query of queryTable.
  bool IsInRange(int itemTable, int queryTable, bool instanceOnly) const;

  static RTreeBox ToRTreeBox(const CBox3<double>& box);
  static CBox3<double> FromRTreeBox(const RTreeBox& box);

 private:
  struct Query {
    const CRTreeEx* tree;
    int tableID;
    bool instanceOnly;
  };
  static bool PassTag(const void* context, int32_t tag);

  CTableSortTree* sortTree_;
};

// Declared beside the tree for hosts that attach properties to it.
class VORN_API CRTreeProp {
 public:
  virtual ~CRTreeProp();
  virtual int GetKeySize() const = 0;
  virtual bool IsValidKey(const RTreeKeyEx& key) const = 0;
};

}  // namespace qor
