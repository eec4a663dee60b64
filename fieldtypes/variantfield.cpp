/*
 * Stores, reads, compares and serialises a cell whose value type may differ from record to record;
 * the type and null flag kept beside the value decide how its bytes are read. A text or item cell
 * holds only a reference to storage elsewhere, so the old value must be released while the cell
 * still shows its old type. Where new storage can be refused, it is obtained first and the old
 * value goes last. Logs, WriteToData and DirectCopyData share one serialised form, which SetData,
 * log loading and copying bring back through Restore; that wraps RestoreCell in the database's
 * edit and update events.
 */
#include "fieldtypes/variantfield.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "fieldtypes/fixedfields.h"
#include "fieldtypes/integerfields.h"
#include "fieldtypes/layoutfields.h"
#include "fieldtypes/refpools.h"
#include "platform/os/format.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/recordcommands.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

namespace {

// Must stay equal to sizeof(VariantFieldStru): serialised forms begin with this many raw cell
// bytes, and their extra data is found right after them.
constexpr int kCell = 104;
constexpr const WChar* kUndoCaption = u"撤销 修改记录";
constexpr const WChar* kRedoCaption = u"重复 修改记录";

// The range test relies on the geometry types being contiguous in the enum. A type added between
// the two ends would be treated as owning a block item, and so freed as one.
bool IsItemType(int32_t t) { return (t >= FIELDTYPE_CURVE2D && t <= FIELDTYPE_BODY) || t == FIELDTYPE_STREAM; }
// Type 0 counts as an integer, so a cell of zero bytes reads as a non-null 0.
bool IsIntType(int32_t t) { return t == 0 || t == FIELDTYPE_INT || t == FIELDTYPE_BOOL; }

int32_t TypeOf(const char* cell) { return utilon::Load<int32_t>(cell + CDBVariantField::kTypeOffset); }
// Only the exact value 1 means null; another nonzero flag byte reads as not null.
bool NullOf(const char* cell) { return cell[CDBVariantField::kNullFlagOffset] == 1; }

void SetDoubles(char* cell, int count, double value) {
  for (int i = 0; i < count; ++i) utilon::Store(cell + 8 * i, value);
}

CString* NewText(std::u16string_view text) {
  auto* s = new CString(text);
  s->Ref();
  return s;
}

// Null when the table has no schema database. Callers test for this before touching the pool.
CRefStringDBObjectPool* StringPoolOf(CDBTable* table) {
  CSchemaDatabase* db = table->SchemaDatabase();
  return db != nullptr ? db->stringPool() : nullptr;
}

}  // namespace

// ---- cell upkeep -------------------------------------------------------------------

void CDBVariantField::InitRecordValue(CDBRecord* record) {
  // Nothing is released here, so this is for a cell that holds no value yet; run on a live text or
  // item cell it would lose the reference. The all-ones pattern reads as -1 both as int32 and as
  // int64.
  char* cell = GetCellPtr(record);
  std::memset(cell, 0xFF, 8);
  utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_INT);
  cell[kNullFlagOffset] = 1;
  MarkRecordChanged(record);
}

// Chooses by the stored type, so it must run before a caller overwrites that type. Type and null
// flag are left as they are and the caller sets them afterwards. A file address has no branch: it
// refers to a place but owns nothing, and its bytes stay.
void CDBVariantField::ReleaseOldData(CDBRecord* record, char* cell) {
  const int32_t type = TypeOf(cell);
  if (IsIntType(type)) {
    utilon::Store<int32_t>(cell, -1);
  } else if (type == FIELDTYPE_DOUBLE) {
    utilon::Store(cell, -1.0);
  } else if (type == FIELDTYPE_MEMO) {
    CRefStringDBObjectPool* pool = StringPoolOf(Table());
    if (pool != nullptr) pool->unRef(utilon::Load<int32_t>(cell));
    utilon::Store<int32_t>(cell, -1);
  } else if (IsItemType(type)) {
    const auto item = utilon::Load<FileAddress>(cell);
    CBlock* block = record->Block();
    // An address the block does not hold (a damaged file) is left alone.
    if (item.page != -1 && block != nullptr && block->IsValidAddress(item)) block->Free(item);
    // All ones makes the page -1, so a second release of the same cell finds no item and does not
    // free the block's storage twice.
    std::memset(cell, 0xFF, 8);
  } else if (type == FIELDTYPE_BOX) {
    SetDoubles(cell, 6, -1.0);
  } else if (type == FIELDTYPE_VECTOR2D) {
    SetDoubles(cell, 2, -1.0);
  } else if (type == FIELDTYPE_VECTOR3D) {
    SetDoubles(cell, 3, -1.0);
  } else if (type == FIELDTYPE_COORD3D) {
    SetDoubles(cell, 12, -1.0);
  } else if (type == FIELDTYPE_INT64) {
    std::memset(cell, 0xFF, 8);
  }
}

// Type and null flag keep their old values after this; only the value bytes and what they referred
// to are given up.
void CDBVariantField::FreeData(CDBRecord* record) { ReleaseOldData(record, GetCellPtr(record)); }

// A cell emptied by DirectSetNull answers FIELDTYPE_INT, while an empty text stored by
// DirectSetString still answers FIELDTYPE_MEMO although it is null.
FieldType CDBVariantField::DataType(CDBRecord* record) {
  return static_cast<FieldType>(TypeOf(GetCellPtr(record)));
}

bool CDBVariantField::DirectGetNull(CDBRecord* record) { return NullOf(GetCellPtr(record)); }

// The message goes to two places: the cell's error report, and the database's edit error list when
// there is a database. It does not throw, so callers must return on their own and leave the cell
// unchanged.
void CDBVariantField::ReportRefusal(CDBRecord* record) {
  static constexpr const char16_t* kMessage = u"该变体单元格的值存储失败！\n";
  ReportCellError(record, kMessage, 0);
  CSchemaDatabase* db = Table()->SchemaDatabase();
  if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(kMessage));
}

// ---- getters -----------------------------------------------------------------------

int32_t CDBVariantField::DirectGetInteger(CDBRecord* record) {
  // The null flag is not consulted by the numeric getters. A cell emptied by DirectSetNull
  // therefore reads -1, while a null text, being of a non-numeric type, throws kDataTypeError.
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  if (IsIntType(type)) return utilon::Load<int32_t>(cell);
  // The cast keeps the low 32 bits: 4294967297 reads as 1.
  if (type == FIELDTYPE_INT64) return static_cast<int32_t>(utilon::Load<int64_t>(cell));
  if (type == FIELDTYPE_DOUBLE) return TruncateToInt32(utilon::Load<double>(cell));
  throw kDataTypeError;
}

int64_t CDBVariantField::DirectGetInt64(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  if (IsIntType(type)) return utilon::Load<int32_t>(cell);
  if (type == FIELDTYPE_INT64) return utilon::Load<int64_t>(cell);
  if (type == FIELDTYPE_DOUBLE) return TruncateToInt64(utilon::Load<double>(cell));
  throw kDataTypeError;
}

double CDBVariantField::DirectGetDouble(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  if (IsIntType(type)) return utilon::Load<int32_t>(cell);
  // Integers beyond 2^53 may be rounded: 9007199254740993 reads as 9007199254740992.
  if (type == FIELDTYPE_INT64) return static_cast<double>(utilon::Load<int64_t>(cell));
  if (type == FIELDTYPE_DOUBLE) return utilon::Load<double>(cell);
  throw kDataTypeError;
}

bool CDBVariantField::DirectGetBool(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  // Positive means true, so the -1 of a cleared cell reads as false.
  if (IsIntType(type)) return utilon::Load<int32_t>(cell) > 0;
  if (type == FIELDTYPE_INT64) return utilon::Load<int64_t>(cell) > 0;
  if (type == FIELDTYPE_DOUBLE) return utilon::Load<double>(cell) > 0;
  throw kDataTypeError;
}

// False covers a null cell, another type, ID -1, a missing pool and an ID the pool cannot resolve;
// *text is then untouched. Callers use it both as a lookup and as a test that there is real text.
bool CDBVariantField::PooledText(CDBRecord*, const char* cell, std::u16string* text) {
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_MEMO) return false;
  CRefStringDBObjectPool* pool = StringPoolOf(Table());
  const int32_t id = utilon::Load<int32_t>(cell);
  if (id == -1 || pool == nullptr) return false;
  std::optional<std::u16string> found = pool->getString(id);
  if (!found.has_value()) return false;
  *text = std::move(*found);
  return true;
}

// A null cell gives nullptr whatever its type, and so does a text the pool cannot resolve. A
// non-null number, vector, box or stream throws instead. A returned string already carries one
// reference, taken in NewText.
CString* CDBVariantField::DirectCreateStringMap(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  if (NullOf(cell)) return nullptr;
  const int32_t type = TypeOf(cell);
  if (type == FIELDTYPE_MEMO) {
    std::u16string text;
    return PooledText(record, cell, &text) ? NewText(text) : nullptr;
  }
  // Geometry values have no text form until their maps exist.
  if (type >= FIELDTYPE_CURVE2D && type <= FIELDTYPE_BODY) return nullptr;
  if (type == FIELDTYPE_FILEADDRESS) {
    const auto a = utilon::Load<FileAddress>(cell);
    // Page 3 and offset 16 give "FileAddress[Page:3 Offset:16]".
    return NewText(os::FormatWide(u"FileAddress[Page:%d Offset:%d]", a.page, a.offset));
  }
  throw kDataTypeError;
}

CBox3<double> CDBVariantField::DirectGetBox(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  // Unlike the numeric getters, the getters for boxes, vectors, addresses and coordinate systems
  // check the null flag and answer a wrong type with a default value instead of throwing.
  if (TypeOf(cell) == FIELDTYPE_BOX && !NullOf(cell)) return utilon::Load<CBox3<double>>(cell);
  return CDBBoxField::EmptyBox();
}

CVec2<double> CDBVariantField::DirectGetVector2d(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  if ((type == FIELDTYPE_VECTOR2D || type == FIELDTYPE_VECTOR3D) && !NullOf(cell)) {
    // For a 3D vector this reads just its first two doubles, so (1, 2, 3) gives (1, 2).
    return utilon::Load<CVec2<double>>(cell);
  }
  return {};
}

CVec3<double> CDBVariantField::DirectGetVector3d(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  if (type == FIELDTYPE_VECTOR3D && !NullOf(cell)) return utilon::Load<CVec3<double>>(cell);
  if (type == FIELDTYPE_VECTOR2D && !NullOf(cell)) {
    const auto v = utilon::Load<CVec2<double>>(cell);
    // A 2D vector is widened with z = 0. Loading three doubles from the cell would pick up bytes
    // that a 2D value does not own.
    return {v.x, v.y, 0.0};
  }
  return {};
}

FileAddress CDBVariantField::DirectGetFileAddress(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  if (TypeOf(cell) == FIELDTYPE_FILEADDRESS && !NullOf(cell)) return utilon::Load<FileAddress>(cell);
  return FileAddress{-1, 0};
}

// Copies the bytes out so that the block's data can be released before returning; the string is a
// byte buffer and may contain zeros. The address is validated first because it may come from a
// damaged file. An empty result means there is no readable item.
std::string CDBVariantField::ItemBytes(CDBRecord* record, const char* cell) {
  const auto item = utilon::Load<FileAddress>(cell);
  CBlock* block = record->Block();
  if (item.page == -1 || block == nullptr || !block->IsValidAddress(item)) return {};
  int size = 0;
  const char* bytes = block->GetData(item, &size);
  if (bytes == nullptr) return {};
  std::string copy(bytes, static_cast<size_t>(size));
  // Pairs with the successful GetData above. The second argument is false after reading; NewItem
  // passes true after writing.
  block->ReleaseData(item, false, false);
  return copy;
}

CStream* CDBVariantField::DirectCreateStreamMap(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  if (TypeOf(cell) != FIELDTYPE_STREAM || NullOf(cell)) return nullptr;
  const std::string bytes = ItemBytes(record, cell);
  // A block shorter than the stream header cannot hold a stream and is treated as having none.
  if (bytes.size() < CStreamDM::kHeaderSize) return nullptr;
  void* copy = nullptr;
  CStream* stream = nullptr;
  try {
    copy = ::operator new(bytes.size());
    stream = new CStream();
  } catch (const std::bad_alloc&) {
    // If creating the CStream fails, the buffer allocated just before has no owner yet and must be
    // freed here before rethrowing.
    if (copy != nullptr) CStreamDM::FreeData(copy);
    BreakIfConfigured();
    throw;
  }
  std::memcpy(copy, bytes.data(), bytes.size());
  // A detached copy of the item's block (CStreamDM::FreeData frees any block
  // made by operator new); changing it leaves the cell alone.
  stream->AttachData(copy, bytes.size(), true);
  stream->Ref();
  return stream;
}

CCoord3<double> CDBVariantField::DirectGetCoord3(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  if (TypeOf(cell) == FIELDTYPE_COORD3D && !NullOf(cell)) return utilon::Load<CCoord3<double>>(cell);
  CCoord3<double> c;
  // The fallback has the unit axes x, y and z, so callers get a usable orientation from a null or
  // foreign cell.
  c.xAxis = {1, 0, 0};
  c.yAxis = {0, 1, 0};
  c.zAxis = {0, 0, 1};
  return c;
}

// ---- comparisons -------------------------------------------------------------------

bool CDBVariantField::SameIntegerValue(CDBRecord* record, int32_t value) {
  const char* cell = GetCellPtr(record);
  // The stored type must match exactly, without the conversions the getters make: a bool cell
  // holding 1 is not the same as integer 1.
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_INT) return false;
  CalculateBeforeGet(record);
  // The cell pointer is fetched again so that the comparison does not depend on the one taken
  // before CalculateBeforeGet.
  return utilon::Load<int32_t>(GetCellPtr(record)) == value;
}

bool CDBVariantField::SameInt64Value(CDBRecord* record, int64_t value) {
  const char* cell = GetCellPtr(record);
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_INT64) return false;
  CalculateBeforeGet(record);
  return utilon::Load<int64_t>(GetCellPtr(record)) == value;
}

bool CDBVariantField::SameDoubleValue(CDBRecord* record, double value) {
  const char* cell = GetCellPtr(record);
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_DOUBLE) return false;
  CalculateBeforeGet(record);
  // Exact comparison without tolerance; a NaN is not the same as anything, itself included.
  return utilon::Load<double>(GetCellPtr(record)) == value;
}

bool CDBVariantField::SameBoolValue(CDBRecord* record, bool value) {
  const char* cell = GetCellPtr(record);
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_BOOL) return false;
  CalculateBeforeGet(record);
  // Truth values are compared, not the stored integers, so a bool cell holding 5 is the same as
  // true.
  return (utilon::Load<int32_t>(GetCellPtr(record)) > 0) == value;
}

bool CDBVariantField::SameStringValue(CDBRecord* record, const WChar* text) {
  std::u16string stored;
  // An empty text is stored as a null cell, and PooledText fails for that, so comparing such a
  // cell with an empty string gives false.
  return text != nullptr && PooledText(record, GetCellPtr(record), &stored) && stored == text;
}

bool CDBVariantField::SameStringValue(CDBRecord* record, CString* text) {
  return text != nullptr && SameStringValue(record, text->GetText());
}

namespace {

// T must consist of doubles only, laid out as in the cell: 2 for a 2D vector, 3 for a 3D vector, 6
// for a box. Comparing numbers rather than bytes makes 0.0 equal to -0.0 and a NaN unequal to
// itself.
template <typename T>
bool SameDoublesAs(const char* cell, const T& value) {
  constexpr int n = sizeof(T) / sizeof(double);
  const double* given = reinterpret_cast<const double*>(&value);
  for (int i = 0; i < n; ++i) {
    if (!(utilon::Load<double>(cell + 8 * i) == given[i])) return false;
  }
  return true;
}

}  // namespace

bool CDBVariantField::SameBoxValue(CDBRecord* record, const CBox3<double>& value) {
  const char* cell = GetCellPtr(record);
  if (NullOf(cell) || TypeOf(cell) != FIELDTYPE_BOX) return false;
  const auto b = utilon::Load<CBox3<double>>(cell);
  // A box is empty when min exceeds max by more than 1e-12 on some axis: min 1 and max 1 is a
  // valid flat box, min 1 and max 0.5 is empty. Negating the whole test makes a NaN bound count as
  // empty too. An empty box is not the same even as an identical one.
  const bool empty = !(b.min.x <= b.max.x + 1e-12 && b.min.y <= b.max.y + 1e-12 && b.min.z <= b.max.z + 1e-12);
  return !empty && SameDoublesAs(cell, value);
}

bool CDBVariantField::SameVector2dValue(CDBRecord* record, const CVec2<double>& value) {
  const char* cell = GetCellPtr(record);
  return !NullOf(cell) && TypeOf(cell) == FIELDTYPE_VECTOR2D && SameDoublesAs(cell, value);
}

bool CDBVariantField::SameVector3dValue(CDBRecord* record, const CVec3<double>& value) {
  const char* cell = GetCellPtr(record);
  return !NullOf(cell) && TypeOf(cell) == FIELDTYPE_VECTOR3D && SameDoublesAs(cell, value);
}

bool CDBVariantField::SameFileAddressValue(CDBRecord* record, const FileAddress& value) {
  const char* cell = GetCellPtr(record);
  return !NullOf(cell) && TypeOf(cell) == FIELDTYPE_FILEADDRESS && utilon::Load<FileAddress>(cell) == value;
}

bool CDBVariantField::SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) {
  const char* cell = GetCellPtr(record);
  return !NullOf(cell) && TypeOf(cell) == FIELDTYPE_COORD3D && SameDoublesAs(cell, value);
}

// ---- setters -----------------------------------------------------------------------

void CDBVariantField::DirectSetNull(CDBRecord* record) {
  char* cell = GetCellPtr(record);
  // A cell that is already null is neither rewritten nor marked changed, so a null text or null
  // stream keeps its own type.
  if (NullOf(cell)) return;
  ReleaseOldData(record, cell);
  utilon::Store<int32_t>(cell, -1);
  utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_INT);
  cell[kNullFlagOffset] = 1;
  MarkRecordChanged(record);
}

// The size must not exceed 96, or the copy would run into the type and null flag; a coordinate
// system of 12 doubles fills the space exactly. Bytes beyond a shorter value are leftovers, which
// is why readers must check the type before loading.
void CDBVariantField::StoreFixed(CDBRecord* record, FieldType type, const void* value, int size) {
  char* cell = GetCellPtr(record);
  ReleaseOldData(record, cell);
  std::memcpy(cell, value, static_cast<size_t>(size));
  utilon::Store<int32_t>(cell + kTypeOffset, type);
  cell[kNullFlagOffset] = 0;
  MarkRecordChanged(record);
}

void CDBVariantField::DirectSetInteger(CDBRecord* record, int32_t value) {
  StoreFixed(record, FIELDTYPE_INT, &value, 4);
}

void CDBVariantField::DirectSetInt64(CDBRecord* record, int64_t value) {
  StoreFixed(record, FIELDTYPE_INT64, &value, 8);
}

void CDBVariantField::DirectSetDouble(CDBRecord* record, double value) {
  StoreFixed(record, FIELDTYPE_DOUBLE, &value, 8);
}

void CDBVariantField::DirectSetBool(CDBRecord* record, bool value) {
  // Widened to 32 bits because readers load int-like cells, bools included, as an int32.
  const int32_t v = value ? 1 : 0;
  StoreFixed(record, FIELDTYPE_BOOL, &v, 4);
}

void CDBVariantField::DirectSetBox(CDBRecord* record, const CBox3<double>& value) {
  StoreFixed(record, FIELDTYPE_BOX, &value, sizeof value);
}

void CDBVariantField::DirectSetVector2d(CDBRecord* record, const CVec2<double>& value) {
  StoreFixed(record, FIELDTYPE_VECTOR2D, &value, sizeof value);
}

void CDBVariantField::DirectSetVector3d(CDBRecord* record, const CVec3<double>& value) {
  StoreFixed(record, FIELDTYPE_VECTOR3D, &value, sizeof value);
}

void CDBVariantField::DirectSetFileAddress(CDBRecord* record, const FileAddress& value) {
  StoreFixed(record, FIELDTYPE_FILEADDRESS, &value, sizeof value);
}

void CDBVariantField::DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) {
  StoreFixed(record, FIELDTYPE_COORD3D, &value, sizeof value);
}

// Text and no text take different paths: real text needs a pool reference, while null or empty
// text just releases the old value. Both end with the text type, so an empty text differs from
// DirectSetNull, which resets the type to int.
void CDBVariantField::DirectSetString(CDBRecord* record, const WChar* text, bool) {
  char* cell = GetCellPtr(record);
  int32_t id = -1;
  if (text != nullptr && text[0] != 0) {
    // The new reference is taken before the old value goes, so a refused
    // entry leaves the cell as it was; an old text of the same value keeps
    // its ID.
    CRefStringDBObjectPool* pool = StringPoolOf(Table());
    const bool wasText = TypeOf(cell) == FIELDTYPE_MEMO;
    const int32_t oldID = wasText ? utilon::Load<int32_t>(cell) : -1;
    if (pool == nullptr || !pool->setString(&id, text, oldID)) {
      ReportRefusal(record);
      return;
    }
    // An old text is not released here, because its ID was already handed to setString as the one
    // being replaced. Values of other types are unknown to the pool and are released by this cell.
    if (!wasText) ReleaseOldData(record, cell);
    cell[kNullFlagOffset] = 0;
  } else {
    ReleaseOldData(record, cell);
    cell[kNullFlagOffset] = 1;
  }
  utilon::Store<int32_t>(cell, id);
  utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_MEMO);
  MarkRecordChanged(record);
}

void CDBVariantField::DirectSetString(CDBRecord* record, CString* text, bool toTemp) {
  DirectSetString(record, text != nullptr ? text->GetText() : nullptr, toTemp);
}

// The cell itself is not touched, which lets callers obtain the new item first and keep the old
// value on failure. The length is that of the finished block, including any header.
FileAddress CDBVariantField::NewItem(CDBRecord* record, const void* bytes, int length) {
  CBlock* block = record->Block();
  const FileAddress item = block != nullptr ? block->Alloc(length) : FileAddress{-1, 0};
  char* data = item.page != -1 ? block->GetData(item) : nullptr;
  if (data == nullptr) {
    // The space was allocated but its data could not be reached, so it is given back; no cell
    // would ever refer to it.
    if (item.page != -1) block->Free(item);
    ReportRefusal(record);
    return FileAddress{-1, 0};
  }
  std::memcpy(data, bytes, static_cast<size_t>(length));
  block->ReleaseData(item, true, false);
  return item;
}

// Without bytes the item stays {-1, 0} and the cell becomes a null stream. Otherwise a temporary
// block with the stream header is built and copied into the record's block.
void CDBVariantField::DirectSetStream(CDBRecord* record, const void* bytes, int length, bool) {
  char* cell = GetCellPtr(record);
  FileAddress item{-1, 0};
  if (bytes != nullptr && length > 0) {
    void* data = nullptr;
    try {
      data = CStreamDM::NewData(bytes, length);
    } catch (const std::bad_alloc&) {
      BreakIfConfigured();
      throw;
    }
    // DataSize(length) is stored, not length, since the item holds the header as well as the
    // payload. NewItem copies the bytes, so the temporary can be freed on the next line whether or
    // not it succeeded.
    item = NewItem(record, data, static_cast<int>(CStreamDM::DataSize(length)));
    CStreamDM::FreeData(data);
    // The refusal has been reported and the old value has not been released, so the cell stays
    // valid.
    if (item.page == -1) return;
  }
  ReleaseOldData(record, cell);
  if (item.page != -1) {
    utilon::Store(cell, item);
    cell[kNullFlagOffset] = 0;
  } else {
    utilon::Store<int32_t>(cell, -1);
    cell[kNullFlagOffset] = 1;
  }
  utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_STREAM);
  MarkRecordChanged(record);
}

void CDBVariantField::DirectSetStream(CDBRecord* record, CStream* stream, bool toTemp) {
  if (stream == nullptr) {
    DirectSetStream(record, nullptr, 0, toTemp);
    return;
  }
  DirectSetStream(record, stream->GetBytes(), stream->GetLength(), toTemp);
}

// ---- serialised and log forms ------------------------------------------------------

int CDBVariantField::GetDataSize(CDBRecord* record) {
  // Must agree with the length Serialised produces, since log space is measured here but written
  // from the form. The text "ab" takes 104 + 4 + 2 * 3 = 114 bytes; a null cell takes 104 whatever
  // its type.
  const char* cell = GetCellPtr(record);
  if (NullOf(cell)) return kCell;
  const int32_t type = TypeOf(cell);
  if (type == FIELDTYPE_MEMO) {
    std::u16string text;
    if (!PooledText(record, cell, &text) || text.empty()) return kCell + 4;
    return kCell + 4 + static_cast<int>(2 * (text.size() + 1));
  }
  if (IsItemType(type)) {
    const auto item = utilon::Load<FileAddress>(cell);
    CBlock* block = record->Block();
    if (item.page == -1 || block == nullptr || !block->IsValidAddress(item)) return kCell;
    return kCell + block->Size(item);
  }
  return kCell;
}

namespace {

// The raw cell is copied first, including its pool ID or item address. Those mean something only
// where the cell came from, so RestoreCell replaces them with new ones. The text count excludes
// the terminator, and a text the pool could not resolve is written as count 0.
std::string Serialised(const char* cell, bool null, int32_t type, const std::u16string* text,
                       const std::string& item) {
  std::string out(cell, kCell);
  if (null) return out;
  if (type == FIELDTYPE_MEMO) {
    const int32_t n = text != nullptr ? static_cast<int32_t>(text->size()) : 0;
    char count[4];
    utilon::Store<int32_t>(count, n);
    out.append(count, 4);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(text->data()), text->size() * sizeof(char16_t));
      out.append(2, '\0');
    }
  } else if (IsItemType(type)) {
    out += item;
  }
  return out;
}

}  // namespace

void CDBVariantField::WriteToData(CDBRecord* record, char* out, int size) {
  const std::string form = SerialisedForm(record);
  // A negative size copies nothing, and a size smaller than the form cuts it off without a
  // terminator or mark.
  std::memcpy(out, form.data(), std::min(form.size(), static_cast<size_t>(std::max(size, 0))));
}

// The buffer's length is not passed in, so it must have room for InnerGetLogSize bytes. For the
// text "ab" that is 114 + 4 = 118, which is also the return value.
int CDBVariantField::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  // One read gives both the size and the bytes.
  const std::string form = SerialisedForm(record);
  char* bytes = reinterpret_cast<char*>(out);
  utilon::Store<int32_t>(bytes, static_cast<int32_t>(form.size()));
  std::memcpy(bytes + 4, form.data(), form.size());
  return static_cast<int>(form.size()) + 4;
}

int CDBVariantField::InnerGetLogSize(CDBRecord* record) { return GetDataSize(record) + 4; }

int CDBVariantField::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  const int32_t size = utilon::Load<int32_t>(reinterpret_cast<const char*>(in));
  Restore(record, reinterpret_cast<const char*>(in) + 4, size);
  // Returns how many bytes the entry occupies, so the log reader can move on even when the value
  // was refused. A negative size counts as 0; Restore then sets the cell to null, because less
  // than a whole cell is present.
  return std::max<int32_t>(size, 0) + 4;
}

void CDBVariantField::SetData(CDBRecord* record, const void* bytes) {
  // The largest int64 is a marker for unbounded input, and RestoreCell tests for exactly this
  // value.
  Restore(record, static_cast<const char*>(bytes), std::numeric_limits<int64_t>::max());
}

std::string CDBVariantField::SerialisedForm(CDBRecord* record) {
  const char* cell = GetCellPtr(record);
  const int32_t type = TypeOf(cell);
  std::u16string text;
  const bool hasText = type == FIELDTYPE_MEMO && PooledText(record, cell, &text);
  // A null cell contributes no item bytes, so a leftover address in it is not followed.
  const std::string item = IsItemType(type) && !NullOf(cell) ? ItemBytes(record, cell) : std::string();
  return Serialised(cell, NullOf(cell), type, hasText ? &text : nullptr, item);
}

bool CDBVariantField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  std::string form;
  try {
    // The source is fully copied into a buffer before the target changes. The target then gets its
    // own pool reference and its own item, so the two cells do not share storage.
    form = SerialisedForm(from);
  } catch (const std::bad_alloc&) {
    BreakIfConfigured();
    throw;
  }
  Restore(to, form.data(), static_cast<int64_t>(form.size()));
  return true;
}

// The bytes must hold at least one whole cell, which Restore checks. Text and item cells are
// rebuilt from the data after the cell; other types and null cells are copied as they are. On
// refusal the function returns with the old value in place.
void CDBVariantField::RestoreCell(CDBRecord* record, const char* bytes, int64_t limit) {
  char* cell = GetCellPtr(record);
  const int32_t type = utilon::Load<int32_t>(bytes + kTypeOffset);
  const bool null = bytes[kNullFlagOffset] == 1;
  const char* extra = bytes + kCell;
  const int64_t rest = limit - kCell;
  if (!null && type == FIELDTYPE_MEMO) {
    const int32_t n = rest >= 4 ? utilon::Load<int32_t>(extra) : 0;
    if (n > 0) {
      // No more units than the form holds; the text ends at its terminator.
      const int64_t units = std::min<int64_t>(n, (rest - 4) / 2);
      std::u16string text(static_cast<size_t>(std::max<int64_t>(units, 0)), u'\0');
      std::memcpy(text.data(), extra + 4, text.size() * sizeof(char16_t));
      // Cuts the text at its first zero unit, so a form whose first unit is zero counts as no
      // text.
      text.resize(std::u16string_view(text.c_str()).size());
      if (!text.empty()) {
        CRefStringDBObjectPool* pool = StringPoolOf(Table());
        const bool wasText = TypeOf(cell) == FIELDTYPE_MEMO;
        int32_t id = -1;
        if (pool == nullptr || !pool->setString(&id, text.c_str(), wasText ? utilon::Load<int32_t>(cell) : -1)) {
          ReportRefusal(record);
          return;
        }
        if (!wasText) ReleaseOldData(record, cell);
        // The whole cell is copied first, bringing the source's pool ID along; the next line must
        // then overwrite it with the ID obtained here.
        std::memcpy(cell, bytes, kCell);
        utilon::Store<int32_t>(cell, id);
        MarkRecordChanged(record);
        return;
      }
    }
    // No text: the cell is null.
    ReleaseOldData(record, cell);
    std::memcpy(cell, bytes, kCell);
    utilon::Store<int32_t>(cell, -1);
    // Unlike DirectSetString with empty text, this resets the type to int, the same state
    // DirectSetNull leaves.
    utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_INT);
    cell[kNullFlagOffset] = 1;
    MarkRecordChanged(record);
    return;
  }
  if (!null && IsItemType(type)) {
    // With a limit, everything after the cell is the item, since the form carries no separate item
    // length.
    int64_t size = rest;
    if (limit == std::numeric_limits<int64_t>::max()) {
      // Unbounded bytes: only a stream block tells its own size.
      size = -1;
      if (type == FIELDTYPE_STREAM && utilon::Load<uint32_t>(extra) == CStreamDM::kMagic) {
        // Added as 64-bit values so a huge stored length cannot wrap round to a small one; a sum
        // above the int maximum fails the range check below and the cell becomes null.
        size = static_cast<int64_t>(utilon::Load<uint32_t>(extra + 4)) + static_cast<int64_t>(CStreamDM::kHeaderSize);
      }
    }
    FileAddress item{-1, 0};
    if (size > 0 && size <= std::numeric_limits<int>::max()) {
      // Taken before the old value is released, so a refusal leaves the cell untouched.
      item = NewItem(record, extra, static_cast<int>(size));
      if (item.page == -1) return;
    }
    ReleaseOldData(record, cell);
    std::memcpy(cell, bytes, kCell);
    if (item.page != -1) {
      // Replaces the source's item address, just copied in with the cell, by that of the new item.
      // Keeping the old address would make two cells claim one item.
      utilon::Store(cell, item);
    } else {
      utilon::Store<int32_t>(cell, -1);
      utilon::Store<int32_t>(cell + kTypeOffset, FIELDTYPE_INT);
      cell[kNullFlagOffset] = 1;
    }
    MarkRecordChanged(record);
    return;
  }
  // Reached by fixed-size values and by null cells, which keep the type given in the form.
  ReleaseOldData(record, cell);
  std::memcpy(cell, bytes, kCell);
  // A null text or item cell carries no reference to take over.
  if (null && (type == FIELDTYPE_MEMO || IsItemType(type))) utilon::Store<int32_t>(cell, -1);
  MarkRecordChanged(record);
}

void CDBVariantField::Restore(CDBRecord* record, const char* bytes, int64_t limit) {
  // Missing bytes or less than a whole cell become a null value, set through SetNull instead of
  // the event sequence below.
  if (bytes == nullptr || limit < kCell) {
    SetNull(record);
    return;
  }
  CSchemaDatabase* db = Table()->SchemaDatabase();
  // Without a database, or for a record that stands alone, there is no edit to join, so the cell
  // is written directly.
  if (db == nullptr || record->IsAlone()) {
    RestoreCell(record, bytes, limit);
    return;
  }
  // The field of this index in the record's own table raises the events.
  auto* own = dynamic_cast<CDBVariantField*>(FieldOfRecordTable(record));
  // Used when the record's table has no variant field at this index. The chosen field supplies the
  // events, while RestoreCell still runs on this field.
  if (own == nullptr) own = this;
  // Must be matched by one EndEdit on each way out: the catch block handles exceptions, and the
  // last statement handles normal completion.
  db->BeginEdit();
  try {
    db->BeforeUpdateRecord(own->Table(), own, record, false);
    // Stays null when logging is off or paused for this record and field; AfterUpdate and
    // ErrorUpdate are called with it either way.
    CUpdateRecordCommand* command = nullptr;
    if (db->LogEnabled() && !db->IsPausedCmdLog(kUpdateRecordCommandType, record, own)) {
      // Created before RestoreCell, while the cell still holds its old value.
      command = BeforeUpdate(record, false);
    }
    try {
      own->RUpdateRel_BeforeUpdateRecord(record);
      RestoreCell(record, bytes, limit);
      own->RUpdateRel_AfterUpdateRecord(record);
    } catch (...) {
      // Closes the command for a failed update before rethrowing to the outer handler, which ends
      // the edit.
      ErrorUpdate(command);
      throw;
    }
    AfterUpdate(command, record);
    db->AfterUpdateRecord(own->Table(), own, record);
  } catch (...) {
    db->EndEdit(kUndoCaption, kRedoCaption);
    throw;
  }
  // A refusal inside RestoreCell does not throw, so the after-update calls still run and failure
  // of the edit shows up only in this result.
  if (!db->EndEdit(kUndoCaption, kRedoCaption)) ReportCellError(record, u"给该变体字段设置失败！\n", 1);
}

}  // namespace qor
