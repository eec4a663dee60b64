// Field classes of the types whose values are stored outside the cell or
// are made by other parts of the library (geometry, display cells). Each
// gives its cell layout and null marker, so that tables of every field type
// load, build new records and report null cells; their values are read and
// written by the classes that own those value stores.
#pragma once

#include "field/varlenfield.h"
#include "fieldtypes/boxfield.h"
#include "vorn/vornexport.h"

namespace qor {

// Items of the record's block; copying them belongs to the value store.
class VORN_API CDBStoredItemField : public CDBVarLenField {
 public:
  using CDBVarLenField::CDBVarLenField;

  void SetData(CDBRecord*, const void*) override {}
  bool DirectCopyData(CDBRecord*, CDBRecord*) override { return false; }
};

class VORN_API CDBGeometryItemField : public CDBStoredItemField {
 public:
  using CDBStoredItemField::CDBStoredItemField;

 protected:
  bool InnerCanSetIndexField() override { return true; }
};

class VORN_API CDBCurve2dField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};
class VORN_API CDBCurve3dField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};
class VORN_API CDBSurfaceField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};
class VORN_API CDBCoedgeListField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};
class VORN_API CDBPolygonField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};
class VORN_API CDBBodyField : public CDBGeometryItemField {
 public:
  using CDBGeometryItemField::CDBGeometryItemField;
};

// The 16-byte display cell of a field not bound to a scene: int32 node type
// (0 none), 4 bytes, the node pointer (null).
class VORN_API CDBUnboundDisplayField : public CDBField {
 public:
  using CDBField::CDBField;

  void InitRecordValue(CDBRecord* record) override { DirectSetNull(record); }
  void SetData(CDBRecord*, const void*) override {}
  bool DirectGetNull(CDBRecord* record) override;
  void DirectSetNull(CDBRecord* record) override;
  bool DirectCopyData(CDBRecord*, CDBRecord*) override { return true; }
};

}  // namespace qor
