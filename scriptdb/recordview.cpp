/*
 * Reads cells of listed records by mapping each record on demand and freeing it after the read. A
 * typed read on CDBView picks a column as a temporary CDBFieldView, which takes the row's address
 * from the list, maps that record, walks the foreign keys with FollowFieldPath and asks the path's
 * last field for the value. A missing row, column or key ends as a null record, which GetNull
 * reports as true and the typed reads turn into a throw. Find goes the other way, from address to
 * row, through a hash built at its first use on a non-empty list.
 */
#include "scriptdb/recordview.h"

#include "field/field.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {
namespace {

// Thrown as a const char*, so a handler has to catch that type.
constexpr const char* kGetValueFailed = "GetValue Failed";

// Exact comparison in which a null name equals nothing, not even another null. The final test is
// true only when both strings end together: "ab" against "abc" stops at the terminator and 'c' and
// fails.
bool SameName(const WChar* a, const WChar* b) {
  if (!a || !b) return false;
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

}  // namespace

int32_t FromListCount(const DBRelGraphRecordFromList* list) {
  if (!list) return 0;
  const int32_t count =
      utilon::Load<int32_t>(reinterpret_cast<const char*>(list) + offsetof(DBRelGraphRecordFromList, count));
  return count > 0 ? count : 0;
}

FileAddress FromListRecord(const DBRelGraphRecordFromList* list, int32_t row) {
  if (row < 0 || row >= FromListCount(list)) return kNullFileAddress;
  const auto* items = utilon::Load<const DBRelGraphRecordFromItem*>(reinterpret_cast<const char*>(list) +
                                                                    offsetof(DBRelGraphRecordFromList, items));
  if (!items) return kNullFileAddress;
  // Entries take 12 bytes with the address at byte 4, so row 2 is read at 2 * 12 + 4 = 28.
  return utilon::Load<FileAddress>(reinterpret_cast<const char*>(items) + 12 * static_cast<size_t>(row) +
                                   offsetof(DBRelGraphRecordFromItem, record));
}

CDBRecord* FollowFieldPath(CDBRecord* start, bool ownsStart, CDBField* const* fields, int32_t count) {
  CDBRecord* current = start;
  bool owned = ownsStart;
  // The last field is left for the caller to read, so three fields give two steps and a single
  // field returns start itself.
  for (int32_t i = 0; current && i + 1 < count; ++i) {
    FileAddress next;
    try {
      next = fields[i]->GetSpecifiedRecAddr(current);
    } catch (...) {
      // The caller gets no result to free when the key read throws, so the handle is released
      // here.
      if (owned) current->Free();
      throw;
    }
    if (owned) current->Free();
    current = next.IsNull() ? nullptr : fields[i + 1]->Table()->CreateRecordMap(next);
    // From here on current is a handle made by this loop, so it is freed even if the caller kept
    // start.
    owned = true;
  }
  return current;
}

// ---- CDBFieldView ---------------------------------------------------------

CDBRecord* CDBFieldView::CreateRecordMap(int32_t row) {
  // Column() answers a bad index with a null path, which ends here as an unreachable row.
  if (!m_Fields || m_FieldCount < 1) return nullptr;
  const FileAddress at = FromListRecord(m_FromList, row);
  if (at.IsNull()) return nullptr;
  return FollowFieldPath(m_Fields[0]->Table()->CreateRecordMap(at), true, m_Fields, m_FieldCount);
}

// The last field of the path reads the row's record, which is released
// afterwards; an unreachable row reaches the field as null, whose read guard
// refuses it.
#define FIELDVIEW_READ(Type, Name, Call)              \
  Type CDBFieldView::Name(int32_t row) {              \
    RecordFreeGuard r(CreateRecordMap(row));                   \
    if (!r.get()) throw kGetValueFailed;             \
    return m_Fields[m_FieldCount - 1]->Call(r.get()); \
  }

// The guard holds the record until the return value is built, so the field reads from a live
// handle.
FIELDVIEW_READ(int32_t, GetInteger, GetInteger)
FIELDVIEW_READ(int64_t, GetInt64, GetInt64)
FIELDVIEW_READ(double, GetDouble, GetDouble)
FIELDVIEW_READ(bool, GetBool, GetBool)
FIELDVIEW_READ(CString*, CreateStringMap, CreateStringMap)
FIELDVIEW_READ(CBox3<double>, GetBox, GetBox)
FIELDVIEW_READ(CVec2<double>, GetVector2d, GetVector2d)
FIELDVIEW_READ(CVec3<double>, GetVector3d, GetVector3d)
FIELDVIEW_READ(FileAddress, GetFileAddress, GetFileAddress)
FIELDVIEW_READ(CStream*, CreateStreamMap, CreateStreamMap)
FIELDVIEW_READ(CCoord3<double>, GetCoord3, DirectGetCoord3)
#undef FIELDVIEW_READ

bool CDBFieldView::GetNull(int32_t row) {
  RecordFreeGuard r(CreateRecordMap(row));
  // The record is tested first because an empty path has no last field to index.
  return !r.get() || m_Fields[m_FieldCount - 1]->GetNull(r.get());
}

// ---- CDBView --------------------------------------------------------------

CDBView::~CDBView() = default;

void CDBView::SetFields(WChar** names, CDBField*** paths, int32_t* pathLengths, int32_t count) {
  m_FieldViewNames = names;
  m_FieldViewFields = paths;
  m_FieldViewFieldCounts = pathLengths;
  m_FieldViewCount = count;
}

CDBFieldView CDBView::Column(int32_t fieldView) const {
  // A bad index gives an empty column instead of an error, so GetNull is true for it and the typed
  // reads throw.
  if (fieldView < 0 || fieldView >= m_FieldViewCount || !m_FieldViewFields)
    return CDBFieldView(nullptr, nullptr, 0, nullptr);
  return CDBFieldView(m_FieldViewNames ? m_FieldViewNames[fieldView] : nullptr, m_FieldViewFields[fieldView],
                      m_FieldViewFieldCounts[fieldView], m_FromList);
}

int32_t CDBView::BucketIndex(const FileAddress& address) const {
  uint32_t h = static_cast<uint32_t>(address.page) * 4096u + static_cast<uint32_t>(address.offset);
  // Clearing the top bit keeps the signed remainder in 0..size-1. Page 2, offset 100 with 5
  // buckets gives 8292 % 5 = 2. The bucket table must not be empty.
  h &= 0x7FFFFFFFu;
  return static_cast<int32_t>(h) % static_cast<int32_t>(m_BucketHeads.size());
}

void CDBView::BuildBuckets() {
  const int32_t n = FromListCount(m_FromList);
  m_BucketHeads.assign(static_cast<size_t>(n), -1);
  m_BucketNext.assign(static_cast<size_t>(n), -1);
  for (int32_t row = 0; row < n; ++row) {
    const int32_t b = BucketIndex(FromListRecord(m_FromList, row));
    // The old head is saved before it is replaced. If rows 0 and 3 share a bucket, the chain ends
    // as 3, 0, -1, which is why Find meets the highest duplicate first.
    m_BucketNext[row] = m_BucketHeads[b];
    m_BucketHeads[b] = row;
  }
  m_BucketsBuilt = true;
}

int32_t CDBView::Find(const FileAddress& address) {
  if (!m_BucketsBuilt) {
    // An empty list is not marked as hashed, so a later call can still build the hash once records
    // are listed.
    if (FromListCount(m_FromList) == 0) return -1;
    BuildBuckets();
  }
  if (m_BucketHeads.empty()) return -1;
  for (int32_t row = m_BucketHeads[BucketIndex(address)]; row >= 0; row = m_BucketNext[row]) {
    // Different addresses can share a bucket, so the full address decides.
    if (FromListRecord(m_FromList, row) == address) return row;
  }
  return -1;
}

int32_t CDBView::FindFieldView(const WChar* name) const {
  for (int32_t i = 0; i < m_FieldViewCount; ++i) {
    const WChar* own = m_FieldViewNames ? m_FieldViewNames[i] : nullptr;
    // A column with neither a name nor a path keeps a null name, which SameName never matches.
    if (!own && m_FieldViewFields && m_FieldViewFields[i] && m_FieldViewFieldCounts[i] > 0)
      own = m_FieldViewFields[i][m_FieldViewFieldCounts[i] - 1]->Name();
    if (SameName(own, name)) return i;
  }
  return -1;
}

#define VIEW_READ(Type, Name) \
  Type CDBView::Name(int32_t row, int32_t fieldView) { return Column(fieldView).Name(row); }

VIEW_READ(bool, GetNull)
VIEW_READ(int32_t, GetInteger)
VIEW_READ(int64_t, GetInt64)
VIEW_READ(double, GetDouble)
VIEW_READ(bool, GetBool)
VIEW_READ(CString*, CreateStringMap)
VIEW_READ(CBox3<double>, GetBox)
VIEW_READ(CVec2<double>, GetVector2d)
VIEW_READ(CVec3<double>, GetVector3d)
VIEW_READ(FileAddress, GetFileAddress)
VIEW_READ(CStream*, CreateStreamMap)
VIEW_READ(CCoord3<double>, GetCoord3)
#undef VIEW_READ

// ---- CDBModel -------------------------------------------------------------

CDBModel::CDBModel(int32_t capacity) : m_Capacity(capacity > 0 ? capacity : 0) {
  // Capacity only reserves room; AddView can grow past it.
  m_Views.reserve(static_cast<size_t>(m_Capacity));
}

CDBModel::~CDBModel() = default;

int32_t CDBModel::AddView(CDBView* view) {
  m_Views.emplace_back(view);
  return static_cast<int32_t>(m_Views.size()) - 1;
}

CDBView* CDBModel::GetView(int32_t index) const {
  if (index < 0 || index >= ViewCount()) return nullptr;
  return m_Views[static_cast<size_t>(index)].get();
}

int32_t CDBModel::FindView(const WChar* name) const {
  for (int32_t i = 0; i < ViewCount(); ++i) {
    // A null view keeps its index but is skipped here. The -1 for no match makes GetView by name
    // return null.
    if (m_Views[static_cast<size_t>(i)] && SameName(m_Views[static_cast<size_t>(i)]->Name(), name)) return i;
  }
  return -1;
}

}  // namespace qor
