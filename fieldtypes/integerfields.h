// The InnerID field (field 0 of every table), the 32-bit and the 64-bit
// integer fields. Integer cells mark null with a bit in the record's
// null-bit area and hold -1 while null.
#pragma once

#include <cstdint>

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

// x86 truncation of a double: toward zero; a NaN or a value outside the
// range gives the lowest value of the type.
int32_t TruncateToInt32(double value);
int64_t TruncateToInt64(double value);

class VORN_API CDBIDField : public CDBField {
 public:
  using CDBField::CDBField;

  // The record's InnerID is -1 while it is created but not added.
  static bool IsAlone(CDBRecord* record);
  static void InitAlone(CDBRecord* record);

  // Takes the next InnerID of the table family (interlocked on the defining
  // field's counter, which starts at -1).
  void InitRecordValue(CDBRecord* record) override;
  void FreeData(CDBRecord* record) override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  int32_t DirectGetInteger(CDBRecord* record) override;
  int64_t DirectGetInt64(CDBRecord* record) override;
  // The InnerID is never null: throws kDataTypeError.
  void DirectSetNull(CDBRecord* record) override;
  // Raw write; the record is not marked changed.
  void DirectSetInt64(CDBRecord* record, int64_t value) override;
  // InnerIDs are never copied: false.
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;

  // The records of this table and all its derived tables: table by table in
  // derivation order, InnerID ascending in each; with sorted set and a table
  // that has a parent or derived tables, merged by ascending InnerID.
  void GetAllRecords(CFileAddressList* list, bool sorted);
  // This table's own records, InnerID ascending.
  void GetAllInstanceRecords(CFileAddressList* list);
  // The family's records merged by ascending InnerID.
  void GetAllRecordsSorted(CFileAddressList* list);

 protected:
  // The InnerID index: one tree of {table ID, InnerID} keys per table
  // family, kept by the root table's field; every record is in it, so the
  // insert and delete keep the tables' record counters.
  void InitIndexTree() override;
  // Empties the tree and zeroes the counters of the whole family.
  void ClearIndexTree() override;
  // {own table, *key}; unless instanceOnly, then each derived table in turn.
  FileAddress SearchByIndexTree(const void* key, bool instanceOnly) override;
  // Throws "InnerID doesn't support search by range".
  void SearchByIndexTree(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                         CFileAddressList* list, bool instanceOnly) override;
  void SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                         bool instanceOnly) override;
  FileAddress FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) override;
  // False when the key is already there; counts the record in its table
  // and every ancestor.
  bool InsertToIndexTree(CDBRecord* record) override;
  // True for an alone record; false when the key is missing.
  bool DeleteFromIndexTree(CDBRecord* record) override;
  void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) override;
};

class VORN_API CDBIntField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  // Log form: int32 null flag, then the cell.
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  int32_t DirectGetInteger(CDBRecord* record) override;
  int64_t DirectGetInt64(CDBRecord* record) override;
  double DirectGetDouble(CDBRecord* record) override;
  bool DirectGetBool(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetInteger(CDBRecord* record, int32_t value) override;
  void DirectSetInt64(CDBRecord* record, int64_t value) override;
  void DirectSetDouble(CDBRecord* record, double value) override;
  void DirectSetBool(CDBRecord* record, bool value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord* record) override;
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;

 protected:
  // Index slots: a B+ tree of {value, table ID} keys kept by the defining
  // field; a unique index refuses a value any table of the family holds.
  void InitIndexTree() override;
  void ClearIndexTree() override;
  FileAddress SearchByIndexTree(const void* key, bool instanceOnly) override;
  void SearchByIndexTree(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                         CFileAddressList* list, bool instanceOnly) override;
  void SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                         bool instanceOnly) override;
  FileAddress FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) override;
  bool InsertToIndexTree(CDBRecord* record) override;
  bool DeleteFromIndexTree(CDBRecord* record) override;
  void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) override;
  bool FieldTypeCanSetDuplicate() override { return true; }
  bool InnerCanSetIndexField() override { return true; }
};

class VORN_API CDBInt64Field : public CDBField {
 public:
  using CDBField::CDBField;

  // With auto-increment: the defining field's counter raised by one
  // (interlocked) and stored; otherwise null.
  void InitRecordValue(CDBRecord* record) override;
  // Writes the flag here and in the same field of every derived table,
  // inside file atoms.
  void SetAutoIncrement(bool on) override;
  int64_t MaxID() override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  int32_t DirectGetInteger(CDBRecord* record) override;
  int64_t DirectGetInt64(CDBRecord* record) override;
  double DirectGetDouble(CDBRecord* record) override;
  bool DirectGetBool(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetInteger(CDBRecord* record, int32_t value) override;
  // With auto-increment a value above the defining field's counter raises
  // it; the raise is an interlocked maximum, so concurrent writers never
  // lower it.
  void DirectSetInt64(CDBRecord* record, int64_t value) override;
  void DirectSetDouble(CDBRecord* record, double value) override;
  void DirectSetBool(CDBRecord* record, bool value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord* record) override;
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;
  virtual bool CanSetAutoIncrement() { return true; }

 protected:
  // Index slots: a B+ tree of {value, table ID} keys (with the
  // record address word when the index is extended) kept by the defining
  // field; a unique index refuses a value any table of the family holds.
  void InitIndexTree() override;
  void ClearIndexTree() override;
  FileAddress SearchByIndexTree(const void* key, bool instanceOnly) override;
  void SearchByIndexTree(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                         CFileAddressList* list, bool instanceOnly) override;
  void SearchByIndexTree(CDBField* valueField, CDBRecord* record, CFileAddressList* list,
                         bool instanceOnly) override;
  FileAddress FindByIndexTree(CDBField* foreignKey, CDBRecord* record, bool instanceOnly) override;
  bool InsertToIndexTree(CDBRecord* record) override;
  bool DeleteFromIndexTree(CDBRecord* record) override;
  void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) override;
  bool FieldTypeCanSetDuplicate() override { return true; }
  bool InnerCanSetIndexField() override { return true; }

 private:
  void WriteValue(CDBRecord* record, int64_t value);
  // The largest value the family holds: the last key of an index, else the
  // largest cell over all records; -1 when there is none.
  int64_t LargestStoredValue();
};

}  // namespace qor
