// The box field: one axis-aligned 3D box per 48-byte cell (minimum x, y, z,
// then maximum x, y, z). A box is non-empty when on every axis its minimum
// is at most its maximum + 1e-4; any other box (a NaN included) is empty,
// and an empty box is a null cell. New records and null writes hold
// (+inf, +inf, +inf, -inf, -inf, -inf).
//
// An indexed (or key) box field keeps the non-empty boxes of its family's
// records in a per-table box index: in the file (CMultiWayRTree, chained
// from FieldStru.indexRoot) or in memory (CComMultiWayMemoryRTreeIntf,
// rebuilt from the records each time it is made), as the database's options
// byte chooses. The defining (topmost) field owns the index; the fields of
// derived tables work through it. Entries are (the record's own table ID,
// box, record address). Box changes also keep the combined indexes of the
// field's table and its ancestors current.
#pragma once

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

class CMultiWayRTreeIntf;

class VORN_API CDBBoxField : public CDBField {
 public:
  using CDBField::CDBField;
  ~CDBBoxField() override;

  static CBox3<double> EmptyBox();
  // Non-empty by the cell's rule (1e-4 on every axis, no NaN).
  static bool IsNonEmpty(const CBox3<double>& box);

  void InitRecordValue(CDBRecord* record) override;
  void FreeData(CDBRecord*) override {}
  bool IsVarLenField() override { return false; }
  // Reload: the bytes go through the public setter, so indexes follow.
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  // "Box3d=[(min x min y min z),(max x max y max z)]", twenty decimals each.
  CString* DirectCreateStringMap(CDBRecord* record) override;
  CBox3<double> DirectGetBox(CDBRecord* record) override;
  // The index's total box when this field holds one (derived tables
  // included), else the union of the family's non-empty cells.
  CBox3<double> DirectTotalBox() override;
  // Both corners within the database's box tolerance; two empty boxes differ.
  bool SameBoxValue(CDBRecord* record, const CBox3<double>& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetBox(CDBRecord* record, const CBox3<double>& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;

  // The family's box index (made on first use); null when the field is not
  // indexed or a key, or has no storage.
  CMultiWayRTreeIntf* BoxIndex();

 protected:
  void InitIndexTree() override;
  void ClearIndexTree() override;
  bool InnerCanSetIndexField() override { return true; }
  bool InsertToIndexTree(CDBRecord* record) override;
  bool DeleteFromIndexTree(CDBRecord* record) override;
  void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) override;
  void DeleteFromCombIndexTree(CDBRecord* record) override;
  void InsertToCombIndexTree(CDBRecord* record) override;
  void UpdateCombIndexTree(CDBRecord*) override {}

 private:
  // Whether the database keeps box indexes in memory.
  bool MemoryKind() const;
  // As BoxIndex; *filled tells whether this call made a memory index, which
  // fills itself from the records.
  CMultiWayRTreeIntf* BoxIndex(bool* filled);
  template <typename Call>
  void ForCombIndexes(Call&& call);
};

}  // namespace qor
