// The variant field (FIELDTYPE_VARIANT): a 104-byte cell holding a value of
// any scalar, vector, box, file-address, coordinate-system, text or stream
// type together with its FieldType. Fixed-size values sit in the cell; a
// text is an ID in the database's string pool; a stream is an item of the
// record's table block.
//
// Geometry values (types 4 to 9) have no setters or maps yet; a cell of
// such a type (from another library's file) keeps and frees its item and
// carries it through log forms unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "field/field.h"
#include "vorn/vornexport.h"

namespace qor {

// The cell: value (96 bytes), FieldType (int32 at 96), null flag (uint8 at
// 100), 3 bytes of padding.
struct VariantFieldStru {
  unsigned char value[96];
  int32_t type;
  uint8_t isNull;
  uint8_t padding[3];
};
static_assert(sizeof(VariantFieldStru) == 104);
static_assert(offsetof(VariantFieldStru, type) == 96);
static_assert(offsetof(VariantFieldStru, isNull) == 100);

class VORN_API CDBVariantField : public CDBField {
 public:
  using CDBField::CDBField;

  static constexpr int kTypeOffset = 96;
  static constexpr int kNullFlagOffset = 100;

  // Null flag 1, the first 8 bytes all ones, type FIELDTYPE_INT.
  void InitRecordValue(CDBRecord* record) override;
  // Gives back the text's reference or the item.
  void FreeData(CDBRecord* record) override;
  FieldType DataType(CDBRecord* record) override;
  // The serialised form; unbounded: the caller vouches for the bytes.
  void SetData(CDBRecord* record, const void* bytes) override;
  bool DirectGetNull(CDBRecord* record) override;
  int32_t DirectGetInteger(CDBRecord* record) override;
  int64_t DirectGetInt64(CDBRecord* record) override;
  double DirectGetDouble(CDBRecord* record) override;
  bool DirectGetBool(CDBRecord* record) override;
  CString* DirectCreateStringMap(CDBRecord* record) override;
  CBox3<double> DirectGetBox(CDBRecord* record) override;
  CVec2<double> DirectGetVector2d(CDBRecord* record) override;
  CVec3<double> DirectGetVector3d(CDBRecord* record) override;
  FileAddress DirectGetFileAddress(CDBRecord* record) override;
  // A copy of the item's bytes; the caller frees it.
  CStream* DirectCreateStreamMap(CDBRecord* record) override;
  CCoord3<double> DirectGetCoord3(CDBRecord* record) override;

  bool SameIntegerValue(CDBRecord* record, int32_t value) override;
  bool SameInt64Value(CDBRecord* record, int64_t value) override;
  bool SameDoubleValue(CDBRecord* record, double value) override;
  bool SameBoolValue(CDBRecord* record, bool value) override;
  bool SameStringValue(CDBRecord* record, const WChar* text) override;
  bool SameStringValue(CDBRecord* record, CString* text) override;
  bool SameBoxValue(CDBRecord* record, const CBox3<double>& value) override;
  bool SameVector2dValue(CDBRecord* record, const CVec2<double>& value) override;
  bool SameVector3dValue(CDBRecord* record, const CVec3<double>& value) override;
  bool SameFileAddressValue(CDBRecord* record, const FileAddress& value) override;
  bool SameStreamValue(CDBRecord*, const void*, int) override { return false; }
  bool SameStreamValue(CDBRecord*, CStream*) override { return false; }
  bool SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) override;

  // Null flag 1, int32 -1, type FIELDTYPE_INT.
  void DirectSetNull(CDBRecord* record) override;
  void DirectSetInteger(CDBRecord* record, int32_t value) override;
  void DirectSetInt64(CDBRecord* record, int64_t value) override;
  void DirectSetDouble(CDBRecord* record, double value) override;
  void DirectSetBool(CDBRecord* record, bool value) override;
  // An empty or missing text stores a null text (type 3, -1).
  void DirectSetString(CDBRecord* record, const WChar* text, bool toTemp) override;
  void DirectSetString(CDBRecord* record, CString* text, bool toTemp) override;
  void DirectSetBox(CDBRecord* record, const CBox3<double>& value) override;
  void DirectSetVector2d(CDBRecord* record, const CVec2<double>& value) override;
  void DirectSetVector3d(CDBRecord* record, const CVec3<double>& value) override;
  void DirectSetFileAddress(CDBRecord* record, const FileAddress& value) override;
  void DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) override;
  // No bytes or length 0 store a null stream (type 13, -1).
  void DirectSetStream(CDBRecord* record, const void* bytes, int length, bool toTemp) override;
  void DirectSetStream(CDBRecord* record, CStream* stream, bool toTemp) override;
  bool DirectCopyData(CDBRecord* to, CDBRecord* from) override;
  // int32 size, then the serialised form.
  int InnerSaveDataToLog(CDBRecord* record, signed char* out) override;
  int InnerGetLogSize(CDBRecord* record) override;
  int InnerLoadDataFromLog(CDBRecord* record, const signed char* in) override;

  // The serialised form: the cell, then for a text int32 n and (n + 1)
  // UTF-16 units (int32 0 for an empty or lost text), for an item its
  // allocated bytes. 104, 108 + 2 (n + 1) (108 for n = 0), or 104 + size.
  int GetDataSize(CDBRecord* record);
  // At most size bytes of the serialised form into out.
  void WriteToData(CDBRecord* record, char* out, int size);

 private:
  // The old value gives back what it holds (the null flag is not read).
  void ReleaseOldData(CDBRecord* record, char* cell);
  // Writes a fixed-size value: old value released, bytes copied, flag clear.
  void StoreFixed(CDBRecord* record, FieldType type, const void* value, int size);
  // A new item of the table's block holding length bytes; {-1, 0} when the
  // block refused (reported, the edit fails).
  FileAddress NewItem(CDBRecord* record, const void* bytes, int length);
  // The serialised form from bytes, at most limit bytes, as one update.
  void Restore(CDBRecord* record, const char* bytes, int64_t limit);
  void RestoreCell(CDBRecord* record, const char* bytes, int64_t limit);
  // The item's bytes (allocated size) or the pooled text of the cell.
  std::string ItemBytes(CDBRecord* record, const char* cell);
  std::string SerialisedForm(CDBRecord* record);
  bool PooledText(CDBRecord* record, const char* cell, std::u16string* text);
  void ReportRefusal(CDBRecord* record);
};

}  // namespace qor
