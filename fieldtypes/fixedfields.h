// Fields whose whole value sits inside the cell: double, bool, 2D and 3D
// vectors, file address, the inline coordinate system, and the zero-width
// procedure field. Each marks null inside its cell.
#pragma once

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

// The quiet NaN that marks a null double (bits 7FF8000000000000).
double QuietNaN();

// The text form of a coordinate system (a new CString, referenced once).
CString* NewCoordSystemText(const CCoord3<double>& c);
// Origin and each axis within eps of the other's.
bool SameCoordSystem(const CCoord3<double>& a, const CCoord3<double>& b, double eps);

class VORN_API CDBDoubleField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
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

 protected:
  // Index slots: a B+ tree of {value, table ID} keys, values
  // equal within 1e-12; a NaN cell is never in the index kept by the defining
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

// int32 cell: 1 true, 0 false, -1 null.
class VORN_API CDBBoolField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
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
};

// Null while x is a NaN; y keeps whatever it held.
class VORN_API CDBVector2dField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  CVec2<double> DirectGetVector2d(CDBRecord* record) override;
  bool SameVector2dValue(CDBRecord* record, const CVec2<double>& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetVector2d(CDBRecord* record, const CVec2<double>& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
};

class VORN_API CDBVector3dField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  CVec3<double> DirectGetVector3d(CDBRecord* record) override;
  bool SameVector3dValue(CDBRecord* record, const CVec3<double>& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetVector3d(CDBRecord* record, const CVec3<double>& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
};

// Null while the page is -1. A new cell gets page -1 with its offset bytes
// untouched; DirectSetNull writes {-1, 0}.
class VORN_API CDBFileAddressField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  FileAddress DirectGetFileAddress(CDBRecord* record) override;
  bool SameFileAddressValue(CDBRecord* record, const FileAddress& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetFileAddress(CDBRecord* record, const FileAddress& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;

 protected:
  // A plain B+ tree of {address, table ID} keys that always allows
  // duplicates; kept up to date only, never searched.
  void InitIndexTree() override;
  void ClearIndexTree() override;
  bool InnerCanSetIndexField() override { return true; }
  bool InsertToIndexTree(CDBRecord* record) override;
  bool DeleteFromIndexTree(CDBRecord* record) override;
  void UpdateIndexTree(CDBRecord* record, const FileAddress& oldAddress) override;
};

// A coordinate system inline in a 96-byte cell; no field type builds it.
class VORN_API CDBCoord3Field : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override;
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  CCoord3<double> DirectGetCoord3(CDBRecord* record) override;
  bool SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
};

// View-data and procedure fields: no cell, always null.
class VORN_API CDBProcedureField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord*) override {}
  void SetData(CDBRecord*, const void*) override {}
  bool DirectGetNull(CDBRecord*) override { return true; }
  void DirectSetNull(CDBRecord*) override {}
  bool DirectCopyData(CDBRecord*, CDBRecord*) override { return true; }
};

}  // namespace qor
