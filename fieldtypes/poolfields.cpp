/*
 * Keeps text and coordinate systems in pools owned by the schema database, while the cell holds
 * just a 32-bit id, -1 for null. A setter passes the new value and the cell's old id to the pool
 * and writes the id it gets back only on success; a refusal leaves the cell as it was and is
 * reported. Getters go from id to pool to value, and copying goes by value, so the target obtains
 * an id of its own. Text is logged with its length, coordinate systems at a fixed size.
 */
#include "fieldtypes/poolfields.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fieldtypes/fixedfields.h"
#include "fieldtypes/refpools.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/schemadatabase.h"
#include "table/table.h"

namespace qor {

int32_t CDBPoolIDField::GetRefIndex(CDBRecord* record) const {
  return utilon::Load<int32_t>(GetCellPtr(record));
}

void CDBPoolIDField::WriteID(CDBRecord* record, int32_t id) {
  utilon::Store<int32_t>(GetCellPtr(record), id);
  MarkRecordChanged(record);
}

void CDBPoolIDField::ReportPoolRefusal(CDBRecord* record) {
  static constexpr const char16_t* kMessage = u"该单元格的值存入共享池失败！\n";
  ReportCellError(record, kMessage, 0);
  CSchemaDatabase* db = Table()->SchemaDatabase();
  // The list gets its own copy of the message, since kMessage is a static literal that must not be
  // freed.
  if (db != nullptr) db->EditErrorList().Add(DBEDITERROR_GENERAL, DuplicateWideString(kMessage));
}

// ---- text --------------------------------------------------------------------------

CRefStringDBObjectPool* CDBRefMemoField::Pool() const {
  CSchemaDatabase* db = Table()->SchemaDatabase();
  return db != nullptr ? db->stringPool() : nullptr;
}

// No value means a null cell; an id that the pool cannot resolve, or a missing pool, gives empty
// text instead.
std::optional<std::u16string> CDBRefMemoField::CellText(CDBRecord* record) {
  const int32_t id = GetRefIndex(record);
  if (id == -1) return std::nullopt;
  CRefStringDBObjectPool* pool = Pool();
  std::optional<std::u16string> text = pool != nullptr ? pool->getString(id) : std::nullopt;
  return text.has_value() ? std::move(text) : std::u16string();
}

void CDBRefMemoField::FreeData(CDBRecord* record) {
  CRefStringDBObjectPool* pool = Pool();
  // The cell keeps its id after the reference is given up, so nothing may release through it
  // again.
  if (pool != nullptr) pool->unRef(GetRefIndex(record));
}

void CDBRefMemoField::SetData(CDBRecord* record, const void* bytes) {
  // No size is known here, so bytes must really hold as many units as the leading count claims.
  Restore(record, static_cast<const char*>(bytes), INT64_MAX);
}

void CDBRefMemoField::Restore(CDBRecord* record, const char* bytes, int64_t limit) {
  if (bytes == nullptr || limit < 4) {
    SetNull(record);
    return;
  }
  // The count includes the terminator, so "ab" has 3 and empty text has 1. A count of 0 is what
  // WriteTextData stores for a null cell and for an id the pool could not resolve.
  const int32_t count = utilon::Load<int32_t>(bytes);
  if (count < 0) {
    SetNull(record);
  } else if (count == 0) {
    SetString(record, nullptr);
  } else {
    // No more units than the bytes given hold; the text ends at its
    // terminator.
    const int64_t units = std::min<int64_t>(count, (limit - 4) / 2);
    std::u16string text(static_cast<size_t>(units), u'\0');
    std::memcpy(text.data(), bytes + 4, text.size() * sizeof(char16_t));
    // c_str() ends in a terminator even when the copied units hold none, so this scan stays inside
    // the string. It also drops the copied terminator, which would otherwise count as part of the
    // text.
    text.resize(std::u16string_view(text.c_str()).size());
    SetString(record, text.c_str());
  }
}

CString* CDBRefMemoField::DirectCreateStringMap(CDBRecord* record) {
  const int32_t id = GetRefIndex(record);
  CRefStringDBObjectPool* pool = Pool();
  // Unlike CellText, this gives nullptr for an unresolved id as well as for null. A string that is
  // returned carries a reference the caller must free.
  if (id == -1 || pool == nullptr) return nullptr;
  const std::optional<std::u16string> text = pool->getString(id);
  if (!text.has_value()) return nullptr;
  auto* s = new CString(std::u16string_view(*text));
  s->Ref();
  return s;
}

void CDBRefMemoField::DirectSetNull(CDBRecord* record) {
  CRefStringDBObjectPool* pool = Pool();
  // The reference is released before the id is overwritten; if the pool refuses, the cell still
  // names the entry it holds.
  if (pool != nullptr && !pool->unRef(GetRefIndex(record))) {
    ReportPoolRefusal(record);
    return;
  }
  WriteID(record, -1);
}

void CDBRefMemoField::DirectSetString(CDBRecord* record, const WChar* text, bool) {
  CRefStringDBObjectPool* pool = Pool();
  if (pool == nullptr) {
    // Null needs no pool entry and can be stored without a pool; text cannot and is reported.
    if (text == nullptr) WriteID(record, -1);
    else ReportPoolRefusal(record);
    return;
  }
  int32_t id = -1;
  // The old id goes along with the text because this method never calls unRef itself; giving up
  // the old entry is left to the pool. The new id reaches the cell only on success.
  if (!pool->setString(&id, text, GetRefIndex(record))) {
    ReportPoolRefusal(record);
    return;
  }
  WriteID(record, id);
}

void CDBRefMemoField::DirectSetString(CDBRecord* record, CString* text, bool toTemp) {
  DirectSetString(record, text != nullptr ? text->GetText() : nullptr, toTemp);
}

bool CDBRefMemoField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  // Copying the bare id would leave two cells sharing one reference, so the text is stored again
  // for the target. The temporary string has to outlive SetString, which uses its characters.
  CString* text = DirectCreateStringMap(from);
  const bool done = SetString(to, text != nullptr ? text->GetText() : nullptr);
  if (text != nullptr) text->Free();
  return done;
}

int CDBRefMemoField::GetDataSize(CDBRecord* record) {
  const std::optional<std::u16string> text = CellText(record);
  if (!text.has_value()) return 4;
  // Four bytes of count plus the units and their terminator: "ab" takes 4 + 2 * 3 = 10 bytes,
  // while null takes the count alone.
  return 4 + static_cast<int>(2 * (text->size() + 1));
}

namespace {

// The text data of text (none: count 0 alone) into out, at most size bytes.
int WriteTextData(const std::optional<std::u16string>& text, bool known, char* out, int size) {
  if (size < 4) return 0;
  if (!text.has_value()) {
    utilon::Store<int32_t>(out, 0);
    return 4;
  }
  const std::u16string& t = *text;
  // The count gives the full length even when the buffer cuts the text short, so a reader must
  // also respect the size, as Restore does with its limit.
  utilon::Store<int32_t>(out, known ? static_cast<int32_t>(t.size() + 1) : 0);
  const size_t room = static_cast<size_t>(size - 4) / 2;
  // For "ab" in 8 bytes there is room for 2 units: both letters are copied and the terminator is
  // left out. With 10 bytes all 3 units fit.
  const size_t units = std::min(room, t.size() + 1);
  const size_t copied = std::min(units, t.size());
  std::memcpy(out + 4, t.data(), copied * sizeof(char16_t));
  if (units > copied) utilon::Store<char16_t>(out + 4 + 2 * copied, u'\0');
  return 4 + static_cast<int>(2 * units);
}

}  // namespace

void CDBRefMemoField::WriteToData(CDBRecord* record, char* out, int size) {
  const int32_t id = GetRefIndex(record);
  CRefStringDBObjectPool* pool = Pool();
  std::optional<std::u16string> text = id != -1 && pool != nullptr ? pool->getString(id) : std::nullopt;
  // Remembered before the empty text is substituted, so that an unresolved id is written with
  // count 0 and real empty text with count 1.
  const bool known = text.has_value();
  if (id != -1 && !known) text = std::u16string();
  WriteTextData(text, known, out, size);
}

char* CDBRefMemoField::GetData(CDBRecord* record) {
  const int size = GetDataSize(record);
  // The caller owns the buffer and must release it with free. The size is at least 4, so a null
  // result here means failure.
  auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (out == nullptr) {
    BreakIfConfigured();
    throw std::bad_alloc();
  }
  // The pool is read a second time here; passing size keeps the write inside the buffer even if
  // the text has grown since.
  WriteToData(record, out, size);
  return out;
}

int CDBRefMemoField::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  // One read of the pool gives both the size and the bytes.
  const int32_t id = GetRefIndex(record);
  CRefStringDBObjectPool* pool = Pool();
  std::optional<std::u16string> text = id != -1 && pool != nullptr ? pool->getString(id) : std::nullopt;
  const bool known = text.has_value();
  if (id != -1 && !known) text = std::u16string();
  const int size = text.has_value() ? 4 + static_cast<int>(2 * (text->size() + 1)) : 4;
  char* bytes = reinterpret_cast<char*>(out);
  // The size covers the text data but not itself: "ab" logs size 10, count 3 and 6 bytes of units,
  // and the method returns 14.
  utilon::Store<int32_t>(bytes, size);
  WriteTextData(text, known, bytes + 4, size);
  return size + 4;
}

int CDBRefMemoField::InnerGetLogSize(CDBRecord* record) { return GetDataSize(record) + 4; }

int CDBRefMemoField::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  const int32_t size = utilon::Load<int32_t>(reinterpret_cast<const char*>(in));
  Restore(record, reinterpret_cast<const char*>(in) + 4, size);
  // A negative size makes Restore set null and counts as no payload, so the reader still advances
  // past the four-byte prefix.
  return std::max<int32_t>(size, 0) + 4;
}

// ---- coordinate system -------------------------------------------------------------

CRefCoorDBObjectPool* CDBRefCoord3Field::Pool() const {
  CSchemaDatabase* db = Table()->SchemaDatabase();
  return db != nullptr ? db->coorPool() : nullptr;
}

void CDBRefCoord3Field::FreeData(CDBRecord* record) {
  CRefCoorDBObjectPool* pool = Pool();
  if (pool != nullptr) pool->unRef(GetRefIndex(record));
}

void CDBRefCoord3Field::SetData(CDBRecord* record, const void* bytes) {
  const auto c = utilon::Load<CCoord3<double>>(static_cast<const char*>(bytes));
  // This comparison fails for NaN, whereas an infinity passes. One NaN in the origin is enough to
  // make the cell null; the other parts of the value are not tested.
  const auto finite = [](double x) { return x <= x + 1e-4; };
  if (finite(c.origin.x) && finite(c.origin.y) && finite(c.origin.z)) {
    SetCoord3(record, c);
  } else {
    SetNull(record);
  }
}

CString* CDBRefCoord3Field::DirectCreateStringMap(CDBRecord* record) {
  return NewCoordSystemText(DirectGetCoord3(record));
}

CCoord3<double> CDBRefCoord3Field::DirectGetCoord3(CDBRecord* record) {
  CRefCoorDBObjectPool* pool = Pool();
  // The id is passed on even when it is -1, so the value for a null cell is chosen by the pool.
  return pool != nullptr ? pool->getCoor(GetRefIndex(record)) : DefaultPoolCoord();
}

bool CDBRefCoord3Field::SameCoord3Value(CDBRecord* record, const CCoord3<double>& value) {
  return SameCoordSystem(DirectGetCoord3(record), value, DBEpsilon(DBESPSILON_COORD3));
}

void CDBRefCoord3Field::DirectSetNull(CDBRecord* record) {
  CRefCoorDBObjectPool* pool = Pool();
  // As with text, the cell keeps its id when the pool refuses the release.
  if (pool != nullptr && !pool->unRef(GetRefIndex(record))) {
    ReportPoolRefusal(record);
    return;
  }
  WriteID(record, -1);
}

void CDBRefCoord3Field::DirectSetCoord3(CDBRecord* record, const CCoord3<double>& value) {
  CRefCoorDBObjectPool* pool = Pool();
  int32_t id = -1;
  // Without a pool every value is refused, as there is nowhere to keep it; the cell then stays
  // unchanged.
  if (pool == nullptr || !pool->setCoor(&id, value, GetRefIndex(record))) {
    ReportPoolRefusal(record);
    return;
  }
  WriteID(record, id);
}

bool CDBRefCoord3Field::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  return SetCoord3(to, DirectGetCoord3(from));
}

void CDBRefCoord3Field::WriteToData(CDBRecord* record, char* out) {
  utilon::Store(out, DirectGetCoord3(record));
}

int CDBRefCoord3Field::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  WriteToData(record, reinterpret_cast<char*>(out));
  // Must equal the number of bytes WriteToData stores and the load method reports. No length or
  // null flag is logged, so on loading SetData judges null from the origin alone.
  return 96;
}

int CDBRefCoord3Field::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  SetData(record, in);
  return 96;
}

}  // namespace qor
