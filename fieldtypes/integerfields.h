// The InnerID field (field 0 of every table), the 32-bit and the 64-bit
// integer fields. Integer cells mark null with a bit in the record's
// null-bit area and hold -1 while null.
#pragma once

#include <cstdint>

#include "field/field.h"

namespace qor {

// x86 truncation of a double: toward zero; a NaN or a value outside the
// range gives the lowest value of the type.
int32_t TruncateToInt32(double value);
int64_t TruncateToInt64(double value);

class CDBIDField : public CDBField {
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

 protected:
  void SearchByIndexTree(const void* low, bool lowInclusive, const void* high, bool highInclusive,
                         CFileAddressList* list, bool instanceOnly) override;
  using CDBField::SearchByIndexTree;
};

class CDBIntField : public CDBField {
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
  bool FieldTypeCanSetDuplicate() override { return true; }
  bool InnerCanSetIndexField() override { return true; }
};

class CDBInt64Field : public CDBField {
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
  bool FieldTypeCanSetDuplicate() override { return true; }
  bool InnerCanSetIndexField() override { return true; }

 private:
  void WriteValue(CDBRecord* record, int64_t value);
};

}  // namespace qor
