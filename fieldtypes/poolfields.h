// The text field (FIELDTYPE_MEMO) and the coordinate-system field
// (FIELDTYPE_COORD3D): a 4-byte cell holding an ID in the database's
// string or coordinate pool, -1 for null. Equal values share one entry;
// each cell holding an ID holds one of its references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

class CRefCoorDBObjectPool;
class CRefStringDBObjectPool;

// What the pooled fields share: the cell's ID.
class VORN_API CDBPoolIDField : public CDBField {
 public:
  using CDBField::CDBField;

  int32_t GetRefIndex(CDBRecord* record) const;
  bool DirectGetNull(CDBRecord* record) override { return GetRefIndex(record) == -1; }
  void InitRecordValue(CDBRecord* record) override { WriteID(record, -1); }

 protected:
  void WriteID(CDBRecord* record, int32_t id);
  // A pool that refused an item: the cell keeps its value and the edit fails.
  void ReportPoolRefusal(CDBRecord* record);
};

class VORN_API CDBRefMemoField : public CDBPoolIDField {
 public:
  using CDBPoolIDField::CDBPoolIDField;

  // Drops the cell's reference; the cell keeps its ID.
  void FreeData(CDBRecord* record) override;
  // The text data: int32 count with the terminator (0: no text), the text
  // and its terminator. Unbounded: the caller vouches for the bytes.
  void SetData(CDBRecord* record, const void* bytes) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetString(CDBRecord* record, const WChar* text, bool toTemp) override;
  void DirectSetString(CDBRecord* record, CString* text, bool toTemp) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
  // int32 size, then the text data.
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord* record) override;
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;

  // 4 for a null cell, else 4 + 2 * (length + 1); an ID the pool lacks
  // counts as an empty text (6).
  int GetDataSize(CDBRecord* record);
  // The text data into out, at most size bytes; an ID the pool lacks
  // writes count 0 and a lone terminator.
  void WriteToData(CDBRecord* record, char* out, int size);
  // A malloc'ed copy of the text data (the caller frees it); throws
  // std::bad_alloc when there is no room.
  char* GetData(CDBRecord* record);
  // -1 into the cell, the pool untouched.
  void ClearRefIndex(CDBRecord* record) { WriteID(record, -1); }

 private:
  CRefStringDBObjectPool* Pool() const;
  // The cell's text: nullopt for a null cell, an empty text for an ID the
  // pool lacks.
  std::optional<std::u16string> CellText(CDBRecord* record);
  // Restores from text data of at most limit bytes.
  void Restore(CDBRecord* record, const char* bytes, int64_t limit);
};

class VORN_API CDBRefCoord3Field : public CDBPoolIDField {
 public:
  using CDBPoolIDField::CDBPoolIDField;

  void FreeData(CDBRecord* record) override;
  // 96 bytes; an origin with a NaN restores null.
  void SetData(CDBRecord* record, const void* bytes) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  // The pooled system, or origin (NaN, 0, 0) with the unit axes for null.
  CCoord3<double> DirectGetCoord3(CDBRecord* record) override;
  bool SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) override;
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord*) override { return 96; }
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;

  int GetDataSize(CDBRecord*) const { return 96; }
  void WriteToData(CDBRecord* record, char* out);

 private:
  CRefCoorDBObjectPool* Pool() const;
};

}  // namespace qor
