// The table's read-side lookups: listings in row order, equality searches
// on integer fields, box searches and first-match finds. Indexed fields ask
// their index tree; the others scan the records. Every result is appended
// to the caller's list: work happens in a fresh list, so entries that were
// there before the call are neither filtered nor reordered.
#include <cstdint>
#include <string_view>

#include "field/field.h"
#include "fieldtypes/boxfield.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"
#include "platform/utilon/fileaddresslist.h"
#include "platform/utilon/memoryrtree.h"
#include "table/multiwayrtree.h"
#include "table/record.h"
#include "table/table.h"

namespace qor {

namespace {

constexpr std::u16string_view kRecordNoFieldName = u"[VRDRecNo]";

// Adds and deletes ask for the row-number field once per record: the names
// are compared up to their first differing unit, without measuring each.
bool IsRecordNoName(const WChar* name) {
  if (name == nullptr) return false;
  for (size_t i = 0; i < kRecordNoFieldName.size(); ++i) {
    if (name[i] != kRecordNoFieldName[i]) return false;
  }
  return name[kRecordNoFieldName.size()] == 0;
}

// Keeps, in order, the entries of list for which keep(record) holds.
template <typename Keep>
void Filter(CDBTable* table, CFileAddressList& list, Keep&& keep) {
  int kept = 0;
  for (int k = 0; k < list.GetCount(); ++k) {
    CDBRecord* record = table->CreateRecordMap(list[k]);
    if (record == nullptr) continue;
    const bool take = keep(record);
    record->Free();
    if (take) list[kept++] = list[k];
  }
  list.SetCount(kept);
}

void ReportMismatch(CDBTable* table, const WChar* text) {
  LogTableError(*table, kNoRecordPlace, text, 0);
  BreakIfConfigured();
}

bool BoxMeetsBox(const CBox3<double>& b, const CBox3<double>& q, double t) {
  return b.max.x >= q.min.x - t && b.min.x <= q.max.x + t && b.max.y >= q.min.y - t &&
         b.min.y <= q.max.y + t && b.max.z >= q.min.z - t && b.min.z <= q.max.z + t;
}

// The box index's own separating-axis test of the box grown by t against
// the segment p0-p1, so that scans and index searches agree.
bool BoxMeetsSegment(const CBox3<double>& b, const CVec3<double>& p0, const CVec3<double>& p1,
                     double t) {
  const double lo[3] = {b.min.x, b.min.y, b.min.z};
  const double hi[3] = {b.max.x, b.max.y, b.max.z};
  const double a[3] = {p0.x, p0.y, p0.z};
  const double e[3] = {p1.x, p1.y, p1.z};
  return CMemoryRTree::BoxSegmentOverlap(lo, hi, a, e, t);
}

}  // namespace

// A walk of the fields rather than the name index: adds and deletes ask on
// every record, and a key of this length would be allocated for the index.
CDBField* CDBTable::GetRecordNoField() const {
  for (const auto& field : fields_) {
    if (IsRecordNoName(field->Name())) return field.get();
  }
  return nullptr;
}

void CDBTable::SortByRecordNo(CFileAddressList& list) {
  CDBField* recordNo = GetRecordNoField();
  if (recordNo != nullptr && list.GetCount() > 0) SortIntField(recordNo, true, list);
}

void CDBTable::GetAllRecords(CFileAddressList* list) {
  if (list == nullptr) return;
  CFileAddressList part;
  CDBField* recordNo = GetRecordNoField();
  // Without row numbers the family's runs come merged by InnerID.
  InnerGetAllRecords(&part, false, recordNo == nullptr);
  if (sortAllRecordList_) SortByRecordNo(part);
  list->Append(part);
}

void CDBTable::InnerGetAllRecords(CFileAddressList* list, bool instanceOnly, bool merged) {
  if (instanceOnly) {
    GetAllInstanceRecords(list);
  } else {
    GetAllRecords(list, merged);
  }
}

FileAddress CDBTable::FindByInnerID(int64_t id) {
  CDBField* idField = GetField(0);
  if (idField == nullptr) return kNullFileAddress;
  return idField->SearchByIndexTree(&id, true);
}

void CDBTable::ScanIntegers(int field, int64_t value, bool wide, CFileAddressList& part,
                            bool instanceOnly) {
  CDBField* f = GetField(field);
  if (f == nullptr) return;
  if (f->IsIndexField()) {
    if (wide) {
      f->SearchByIndexTree(&value, true, &value, true, &part, instanceOnly);
    } else {
      const int32_t narrow = static_cast<int32_t>(value);
      f->SearchByIndexTree(&narrow, true, &narrow, true, &part, instanceOnly);
    }
    return;
  }
  InnerGetAllRecords(&part, instanceOnly, GetRecordNoField() == nullptr);
  Filter(this, part, [&](CDBRecord* record) {
    if (f->GetNull(record)) return false;
    f->CalculateBeforeGet(record);
    return wide ? f->DirectGetInt64(record) == value
                : f->DirectGetInteger(record) == static_cast<int32_t>(value);
  });
}

void CDBTable::Search(int field, int64_t value, CFileAddressList* list, bool instanceOnly) {
  if (list == nullptr) return;
  CDBField* f = GetField(field);
  if (f == nullptr) return;
  if (f->Type() != FIELDTYPE_INT64 && f->Type() != FIELDTYPE_ID) {
    ReportMismatch(this, u"传入的值为int64,与传入的字段类型不匹配！");
  }
  CFileAddressList part;
  ScanIntegers(field, value, true, part, instanceOnly);
  SortByRecordNo(part);
  list->Append(part);
}

void CDBTable::Search(int field, int value, CFileAddressList* list, bool instanceOnly) {
  if (list == nullptr) return;
  CDBField* f = GetField(field);
  if (f == nullptr) return;
  if (f->Type() != FIELDTYPE_INT) ReportMismatch(this, u"传入的值为int,与传入的字段类型不匹配！");
  CFileAddressList part;
  ScanIntegers(field, value, false, part, instanceOnly);
  SortByRecordNo(part);
  list->Append(part);
}

// The family's box index when the field has one.
static CMultiWayRTreeIntf* BoxIndexOf(CDBField* f) {
  if (!f->IsIndexField()) return nullptr;
  auto* box = dynamic_cast<CDBBoxField*>(f);
  return box != nullptr ? box->BoxIndex() : nullptr;
}

void CDBTable::Search(int field, const CVec3<double>& start, const CVec3<double>& end,
                      CFileAddressList* list, double tolerance, bool instanceOnly) {
  CDBField* f = GetField(field);
  if (list == nullptr || f == nullptr) return;
  CFileAddressList part;
  if (CMultiWayRTreeIntf* index = BoxIndexOf(f)) {
    index->Search(start, end, ID(), &part, tolerance, instanceOnly);
  } else {
    InnerGetAllRecords(&part, instanceOnly, GetRecordNoField() == nullptr);
    Filter(this, part, [&](CDBRecord* record) {
      f->CalculateBeforeGet(record);
      return BoxMeetsSegment(f->DirectGetBox(record), start, end, tolerance);
    });
  }
  SortByRecordNo(part);
  list->Append(part);
}

void CDBTable::Search(int field, const CBox3<double>& box, CFileAddressList* list, double tolerance,
                      bool instanceOnly) {
  CDBField* f = GetField(field);
  if (list == nullptr || f == nullptr) return;
  CFileAddressList part;
  if (CMultiWayRTreeIntf* index = BoxIndexOf(f)) {
    index->Search(ID(), box, &part, tolerance, instanceOnly);
  } else {
    InnerGetAllRecords(&part, instanceOnly, GetRecordNoField() == nullptr);
    Filter(this, part, [&](CDBRecord* record) {
      f->CalculateBeforeGet(record);
      return BoxMeetsBox(f->DirectGetBox(record), box, tolerance);
    });
  }
  SortByRecordNo(part);
  list->Append(part);
}

void CDBTable::Search(int field, void* context, CFileAddressList* list,
                      bool (*accept)(const CBox3<double>&, void*), bool instanceOnly) {
  CDBField* f = GetField(field);
  if (list == nullptr || f == nullptr || accept == nullptr) return;
  CFileAddressList part;
  if (CMultiWayRTreeIntf* index = BoxIndexOf(f)) {
    index->Search(ID(), context, &part, accept, instanceOnly);
  } else {
    InnerGetAllRecords(&part, instanceOnly, false);
    Filter(this, part, [&](CDBRecord* record) {
      f->CalculateBeforeGet(record);
      return accept(f->DirectGetBox(record), context);
    });
  }
  list->Append(part);
}

bool CDBTable::FindInteger(int field, int64_t value, bool wide, FileAddress& out,
                           bool instanceOnly) {
  CDBField* f = GetField(field);
  if (f == nullptr) return false;
  if (f->IsIndexField()) {
    const int32_t narrow = static_cast<int32_t>(value);
    out = wide ? f->SearchByIndexTree(&value, instanceOnly) : f->SearchByIndexTree(&narrow, instanceOnly);
    return out.page != -1;
  }
  CFileAddressList all;
  InnerGetAllRecords(&all, instanceOnly, false);
  for (int k = 0; k < all.GetCount(); ++k) {
    CDBRecord* record = CreateRecordMap(all[k]);
    if (record == nullptr) continue;
    bool match = false;
    if (!f->GetNull(record)) {
      f->CalculateBeforeGet(record);
      match = wide ? f->DirectGetInt64(record) == value
                   : f->DirectGetInteger(record) == static_cast<int32_t>(value);
    }
    record->Free();
    if (match) {
      out = all[k];
      return true;
    }
  }
  return false;
}

bool CDBTable::Find(int field, int value, FileAddress& out, bool instanceOnly) {
  return FindInteger(field, value, false, out, instanceOnly);
}

bool CDBTable::Find(int field, int64_t value, FileAddress& out, bool instanceOnly) {
  return FindInteger(field, value, true, out, instanceOnly);
}

}  // namespace qor
