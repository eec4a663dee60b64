/*
 * Implements the fields whose whole value sits in the record's cell: doubles, bools, vectors, file
 * addresses and coordinate systems. Null has no flag of its own and is a reserved value: a NaN in
 * the first double, or -1 in the first int32. The Direct getters and setters work on the cell's
 * bytes, and each write marks the record as changed. SetData decodes raw bytes and goes through
 * the public setters instead. The remaining conversions are built on these few cell accesses.
 */
#include "fieldtypes/fixedfields.h"

#include <cmath>
#include <cstring>

#include "fieldtypes/integerfields.h"
#include "platform/os/format.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"

namespace qor {

// Building the value from fixed bits gives every null written here the same bytes. The exponent is
// all ones and the top fraction bit is set, which is a quiet NaN.
double QuietNaN() {
  const uint64_t bits = 0x7FF8000000000000ULL;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

namespace {

// The text leaves with a reference taken for the caller, who has to give it up.
CString* NewText(const WChar* text) {
  auto* s = new CString(text);
  s->Ref();
  return s;
}

CString* NewText(const std::u16string& text) { return NewText(text.c_str()); }

// Compares squares to spare the root. A NaN coordinate makes the comparison false, so a null value
// equals nothing, not even another null.
bool SamePoint(const CVec3<double>& a, const CVec3<double>& b, double eps) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return eps * eps >= dx * dx + dy * dy + dz * dz;
}

}  // namespace

// ---- double ------------------------------------------------------------------

void CDBDoubleField::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

void CDBDoubleField::SetData(CDBRecord* record, const void* bytes) {
  SetDouble(record, utilon::Load<double>(static_cast<const char*>(bytes)));
}

// Any NaN counts as null, not just the bit pattern of QuietNaN, so storing a computed NaN makes
// the cell null.
bool CDBDoubleField::DirectGetNull(CDBRecord* record) { return std::isnan(DirectGetDouble(record)); }
int32_t CDBDoubleField::DirectGetInteger(CDBRecord* record) { return TruncateToInt32(DirectGetDouble(record)); }
int64_t CDBDoubleField::DirectGetInt64(CDBRecord* record) { return TruncateToInt64(DirectGetDouble(record)); }
double CDBDoubleField::DirectGetDouble(CDBRecord* record) { return utilon::Load<double>(GetCellPtr(record)); }
// A null cell reads as true, because a NaN differs from 0.
bool CDBDoubleField::DirectGetBool(CDBRecord* record) { return DirectGetDouble(record) != 0.0; }

CString* CDBDoubleField::DirectCreateStringMap(CDBRecord* record) {
  WChar text[255];
  os::FormatW(text, 255, u"%f", DirectGetDouble(record));
  return NewText(text);
}

void CDBDoubleField::DirectSetNull(CDBRecord* record) { DirectSetDouble(record, QuietNaN()); }

void CDBDoubleField::DirectSetInteger(CDBRecord* record, int32_t value) { DirectSetDouble(record, value); }

// Above 2^53 not every integer has a double: 9007199254740993 is stored as 9007199254740992.
void CDBDoubleField::DirectSetInt64(CDBRecord* record, int64_t value) {
  DirectSetDouble(record, static_cast<double>(value));
}

void CDBDoubleField::DirectSetDouble(CDBRecord* record, double value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

void CDBDoubleField::DirectSetBool(CDBRecord* record, bool value) {
  DirectSetDouble(record, value ? 1.0 : 0.0);
}

// Null needs no case of its own, since the NaN is copied like any number.
bool CDBDoubleField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetDouble(to, DirectGetDouble(from));
  return true;
}

// ---- bool --------------------------------------------------------------------

void CDBBoolField::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

void CDBBoolField::SetData(CDBRecord* record, const void* bytes) {
  const int32_t value = utilon::Load<int32_t>(static_cast<const char*>(bytes));
  // The test for -1 has to come first: as a plain non-zero number it would be stored as true.
  if (value == -1) {
    SetNull(record);
  } else {
    SetBool(record, value != 0);
  }
}

bool CDBBoolField::DirectGetNull(CDBRecord* record) { return utilon::Load<int32_t>(GetCellPtr(record)) == -1; }
int32_t CDBBoolField::DirectGetInteger(CDBRecord* record) { return DirectGetBool(record) ? 1 : 0; }
int64_t CDBBoolField::DirectGetInt64(CDBRecord* record) { return DirectGetBool(record) ? 1 : 0; }
double CDBBoolField::DirectGetDouble(CDBRecord* record) { return DirectGetBool(record) ? 1.0 : 0.0; }
// Only a stored 1 is true, so a null cell reads as false here and as 0 in the number and text
// forms.
bool CDBBoolField::DirectGetBool(CDBRecord* record) { return utilon::Load<int32_t>(GetCellPtr(record)) == 1; }

CString* CDBBoolField::DirectCreateStringMap(CDBRecord* record) {
  WChar text[5];
  os::FormatW(text, 5, u"%d", DirectGetBool(record) ? 1 : 0);
  return NewText(text);
}

void CDBBoolField::DirectSetNull(CDBRecord* record) {
  utilon::Store<int32_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

// Any non-zero number is stored as 1, and -1 is no exception: unlike in SetData, it means true
// here, not null.
void CDBBoolField::DirectSetInteger(CDBRecord* record, int32_t value) { DirectSetBool(record, value != 0); }
void CDBBoolField::DirectSetInt64(CDBRecord* record, int64_t value) { DirectSetBool(record, value != 0); }

void CDBBoolField::DirectSetDouble(CDBRecord* record, double value) {
  DirectSetBool(record, value != 0.0);  // a NaN is not 0: true
}

void CDBBoolField::DirectSetBool(CDBRecord* record, bool value) {
  utilon::Store<int32_t>(GetCellPtr(record), value ? 1 : 0);
  MarkRecordChanged(record);
}

bool CDBBoolField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetBool(to, DirectGetBool(from));
  return true;
}

// ---- 2D vector ---------------------------------------------------------------

void CDBVector2dField::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

void CDBVector2dField::SetData(CDBRecord* record, const void* bytes) {
  SetVector2d(record, utilon::Load<CVec2<double>>(static_cast<const char*>(bytes)));
}

// The first double alone decides. A vector whose y is NaN but whose x is a number is not null.
bool CDBVector2dField::DirectGetNull(CDBRecord* record) {
  return std::isnan(utilon::Load<double>(GetCellPtr(record)));
}

CString* CDBVector2dField::DirectCreateStringMap(CDBRecord* record) {
  const CVec2<double> v = DirectGetVector2d(record);
  return NewText(os::FormatWide(u"{X=%.20f Y=%.20f}", v.x, v.y));
}

CVec2<double> CDBVector2dField::DirectGetVector2d(CDBRecord* record) {
  return utilon::Load<CVec2<double>>(GetCellPtr(record));
}

bool CDBVector2dField::SameVector2dValue(CDBRecord* record, const CVec2<double>& value) {
  const CVec2<double> stored = DirectGetVector2d(record);
  const double eps = DBEpsilon(DBESPSILON_VECTOR2D);
  const double dx = stored.x - value.x, dy = stored.y - value.y;
  // With a tolerance of 0.001, differences of 0.0006 and 0.0008 give exactly the limit on paper,
  // and equality counts as the same. A null cell yields NaN and never matches.
  return eps * eps >= dx * dx + dy * dy;
}

// Only the first 8 bytes are written. The y value keeps its old bytes, so it means nothing while
// the cell is null.
void CDBVector2dField::DirectSetNull(CDBRecord* record) {
  utilon::Store(GetCellPtr(record), QuietNaN());
  MarkRecordChanged(record);
}

// A value whose x is NaN makes the cell null, which is also how DirectCopyData carries a null
// across.
void CDBVector2dField::DirectSetVector2d(CDBRecord* record, const CVec2<double>& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

bool CDBVector2dField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetVector2d(to, DirectGetVector2d(from));
  return true;
}

// ---- 3D vector ---------------------------------------------------------------

void CDBVector3dField::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

void CDBVector3dField::SetData(CDBRecord* record, const void* bytes) {
  SetVector3d(record, utilon::Load<CVec3<double>>(static_cast<const char*>(bytes)));
}

bool CDBVector3dField::DirectGetNull(CDBRecord* record) {
  return std::isnan(utilon::Load<double>(GetCellPtr(record)));
}

CString* CDBVector3dField::DirectCreateStringMap(CDBRecord* record) {
  const CVec3<double> v = DirectGetVector3d(record);
  return NewText(os::FormatWide(u"{X=%.20f Y=%.20f Z=%.20f}", v.x, v.y, v.z));
}

CVec3<double> CDBVector3dField::DirectGetVector3d(CDBRecord* record) {
  return utilon::Load<CVec3<double>>(GetCellPtr(record));
}

bool CDBVector3dField::SameVector3dValue(CDBRecord* record, const CVec3<double>& value) {
  return SamePoint(DirectGetVector3d(record), value, DBEpsilon(DBESPSILON_VECTOR3D));
}

// The y and z values stay as they were; only the first double marks the null.
void CDBVector3dField::DirectSetNull(CDBRecord* record) {
  utilon::Store(GetCellPtr(record), QuietNaN());
  MarkRecordChanged(record);
}

void CDBVector3dField::DirectSetVector3d(CDBRecord* record, const CVec3<double>& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

bool CDBVector3dField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetVector3d(to, DirectGetVector3d(from));
  return true;
}

// ---- file address ---------------------------------------------------------------

void CDBFileAddressField::InitRecordValue(CDBRecord* record) {
  // Only the first int32 is set, and the other half of the cell keeps its bytes. DirectSetNull, in
  // contrast, writes a complete null address.
  utilon::Store<int32_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

void CDBFileAddressField::SetData(CDBRecord* record, const void* bytes) {
  SetFileAddress(record, utilon::Load<FileAddress>(static_cast<const char*>(bytes)));
}

// The second half of the address plays no part, so -1 in the first int32 means null whatever
// follows it.
bool CDBFileAddressField::DirectGetNull(CDBRecord* record) {
  return utilon::Load<int32_t>(GetCellPtr(record)) == -1;
}

CString* CDBFileAddressField::DirectCreateStringMap(CDBRecord* record) {
  const FileAddress a = DirectGetFileAddress(record);
  WChar text[1000];
  os::FormatW(text, 1000, u"FileAddress[Page:%d Offset:%d]", a.page, a.offset);
  return NewText(text);
}

FileAddress CDBFileAddressField::DirectGetFileAddress(CDBRecord* record) {
  return utilon::Load<FileAddress>(GetCellPtr(record));
}

// Addresses name exact places, so no tolerance applies, unlike in the vector fields.
bool CDBFileAddressField::SameFileAddressValue(CDBRecord* record, const FileAddress& value) {
  return DirectGetFileAddress(record) == value;
}

void CDBFileAddressField::DirectSetNull(CDBRecord* record) {
  DirectSetFileAddress(record, kNullFileAddress);
}

void CDBFileAddressField::DirectSetFileAddress(CDBRecord* record, const FileAddress& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

bool CDBFileAddressField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetFileAddress(to, DirectGetFileAddress(from));
  return true;
}

// ---- coordinate system -------------------------------------------------------------

void CDBCoord3Field::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

// A value is twelve doubles, an origin and three axes, so bytes must supply all of them.
void CDBCoord3Field::SetData(CDBRecord* record, const void* bytes) {
  SetCoord3(record, utilon::Load<CCoord3<double>>(static_cast<const char*>(bytes)));
}

bool CDBCoord3Field::DirectGetNull(CDBRecord* record) {
  return std::isnan(utilon::Load<double>(GetCellPtr(record)));
}

// Takes the value and not a record, so it serves any holder of a coordinate system, wherever the
// value is stored.
CString* NewCoordSystemText(const CCoord3<double>& c) {
  return NewText(os::FormatWide(
      u"Origin{X=%.20f Y=%.20f Z=%.20f}, X{X=%.20f Y=%.20f Z=%.20f},Y{X=%.20f Y=%.20f Z=%.20f},"
      u"Z{X=%.20f Y=%.20f Z=%.20f}",
      c.origin.x, c.origin.y, c.origin.z, c.xAxis.x, c.xAxis.y, c.xAxis.z, c.yAxis.x, c.yAxis.y,
      c.yAxis.z, c.zAxis.x, c.zAxis.y, c.zAxis.z));
}

// Axes are compared as points, like the origin. For unit axes the tolerance acts nearly as an
// angle: 0.001 lets an axis turn by about 0.001 radian. All four parts must pass, so one NaN makes
// the systems differ.
bool SameCoordSystem(const CCoord3<double>& a, const CCoord3<double>& b, double eps) {
  return SamePoint(a.origin, b.origin, eps) && SamePoint(a.xAxis, b.xAxis, eps) &&
         SamePoint(a.yAxis, b.yAxis, eps) && SamePoint(a.zAxis, b.zAxis, eps);
}

CString* CDBCoord3Field::DirectCreateStringMap(CDBRecord* record) {
  return NewCoordSystemText(DirectGetCoord3(record));
}

CCoord3<double> CDBCoord3Field::DirectGetCoord3(CDBRecord* record) {
  return utilon::Load<CCoord3<double>>(GetCellPtr(record));
}

bool CDBCoord3Field::SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) {
  return SameCoordSystem(DirectGetCoord3(record), value, DBEpsilon(DBESPSILON_COORD3));
}

// One double out of twelve is enough for DirectGetNull; the others keep their old values.
void CDBCoord3Field::DirectSetNull(CDBRecord* record) {
  utilon::Store(GetCellPtr(record), QuietNaN());
  MarkRecordChanged(record);
}

void CDBCoord3Field::DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

bool CDBCoord3Field::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  DirectSetCoord3(to, DirectGetCoord3(from));
  return true;
}

}  // namespace qor
