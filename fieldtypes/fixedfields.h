// Fields whose whole value sits inside the cell: double, bool, 2D and 3D
// vectors, file address, the inline coordinate system, and the zero-width
// procedure field. Each marks null inside its cell.
#pragma once

#include "field/field.h"

namespace qor {

// The quiet NaN that marks a null double (bits 7FF8000000000000).
double QuietNaN();

class CDBDoubleField : public CDBField {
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
  bool FieldTypeCanSetDuplicate() override { return true; }
  bool InnerCanSetIndexField() override { return true; }
};

// int32 cell: 1 true, 0 false, -1 null.
class CDBBoolField : public CDBField {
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
class CDBVector2dField : public CDBField {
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

class CDBVector3dField : public CDBField {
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
class CDBFileAddressField : public CDBField {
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
  bool InnerCanSetIndexField() override { return true; }
};

// A coordinate system inline in a 96-byte cell; no field type builds it.
class CDBCoord3Field : public CDBField {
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
class CDBProcedureField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord*) override {}
  void SetData(CDBRecord*, const void*) override {}
  bool DirectGetNull(CDBRecord*) override { return true; }
  void DirectSetNull(CDBRecord*) override {}
  bool DirectCopyData(CDBRecord*, CDBRecord*) override { return true; }
};

}  // namespace qor
