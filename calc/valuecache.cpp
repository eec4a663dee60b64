/*
 * Collects cell writes from several threads and carries them out later on one. The typed adders
 * wrap the value, copying strings and streams, and pass it to Add, which notes the record's
 * address and table and files the entry by value type and then by field. Apply walks that
 * structure, maps each record again and hands the value to the field's setter. Locks cover queuing
 * only: Apply, Clear and the queries take none, so they must not overlap with it.
 */
#include "calc/valuecache.h"

#include <utility>

#include "field/field.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

CCalcValueRef::CCalcValueRef(CRefCountedObject* object) : object_(object) {
  if (object_ != nullptr) object_->Ref();
}

CCalcValueRef::~CCalcValueRef() {
  if (object_ != nullptr) object_->Unref();
}

CCalcValueRef& CCalcValueRef::operator=(CCalcValueRef&& other) noexcept {
  // Assigning to itself must do nothing: otherwise the reference would be released and the pointer
  // then cleared.
  if (this != &other) {
    if (object_ != nullptr) object_->Unref();
    object_ = other.object_;
    other.object_ = nullptr;
  }
  return *this;
}

void CCalcFieldValueList::Append(CCalcQueuedValue value) {
  CLockerGuard hold(lock_);
  entries_.push_back(std::move(value));
}

bool CCalcValueCache::FieldOrder::operator()(const CDBField* a, const CDBField* b) const {
  // By table and field, so that a wave's writes do not depend on where the
  // field objects happen to lie in memory.
  const int ta = a->Table() != nullptr ? a->Table()->Index() : -1;
  const int tb = b->Table() != nullptr ? b->Table()->Index() : -1;
  // A field without a table counts as table -1 and comes first. Table 2, field 9 precedes table 3,
  // field 1, since the field index decides only within one table.
  if (ta != tb) return ta < tb;
  if (a->Index() != b->Index()) return a->Index() < b->Index();
  // Two field objects with equal table and index must stay distinct keys; if they compared equal,
  // the map would put the second one's values in the first one's list.
  return a < b;
}

namespace {

// The static type picks the variant's alternative, so it must be the one Write reads for the slot.
template <typename T>
CCalcQueuedValue Holding(T value) {
  CCalcQueuedValue v;
  v.value = std::move(value);
  return v;
}

}  // namespace

CCalcValueCache::~CCalcValueCache() { Clear(); }

void CCalcValueCache::Clear() {
  for (auto& slot : slots_) slot.reset();
}

void CCalcValueCache::Add(CalcValueSlot index, CDBField* field, CDBRecord* record, CCalcQueuedValue value) {
  // Without a field or record the value is dropped silently.
  if (field == nullptr || record == nullptr) return;
  value.address = record->Addr();
  value.tableIndex = record->Table() != nullptr ? record->Table()->Index() : -1;
  Slot* slot;
  {
    CLockerGuard hold(lock_);
    // Made under the cache's lock, so that two workers bringing the first values of a type share
    // one slot. The pointer stays good after the lock is released, because slots go away only in
    // Clear and Apply.
    if (slots_[index] == nullptr) slots_[index] = std::make_unique<Slot>();
    slot = slots_[index].get();
  }
  CCalcFieldValueList* list;
  {
    CLockerGuard hold(slot->lock);
    std::unique_ptr<CCalcFieldValueList>& place = slot->fields[field];
    if (place == nullptr) place = std::make_unique<CCalcFieldValueList>(field);
    // The list lives on the heap behind its map entry, so later insertions do not move it and the
    // slot's lock can go before the append. No two of the three locks are held together.
    list = place.get();
  }
  list->Append(std::move(value));
}

// An empty value is enough, as Write does not read it for this slot.
void CCalcValueCache::AddNull(CDBField* field, CDBRecord* record) { Add(kCalcSlotNull, field, record, {}); }

void CCalcValueCache::AddInteger(CDBField* field, CDBRecord* record, int32_t value) {
  Add(kCalcSlotInteger, field, record, Holding(value));
}

void CCalcValueCache::AddInt64(CDBField* field, CDBRecord* record, int64_t value) {
  Add(kCalcSlotInt64, field, record, Holding(value));
}

void CCalcValueCache::AddDouble(CDBField* field, CDBRecord* record, double value) {
  Add(kCalcSlotDouble, field, record, Holding(value));
}

void CCalcValueCache::AddBool(CDBField* field, CDBRecord* record, bool value) {
  Add(kCalcSlotBool, field, record, Holding(value));
}

void CCalcValueCache::AddString(CDBField* field, CDBRecord* record, const CString* text) {
  AddString(field, record, text != nullptr ? text->GetText() : nullptr);
}

void CCalcValueCache::AddString(CDBField* field, CDBRecord* record, const char16_t* text) {
  // The copy is made before any lock is taken.
  Add(kCalcSlotString, field, record, Holding(CCalcValueRef(new CString(text))));
}

void CCalcValueCache::AddBox(CDBField* field, CDBRecord* record, const CBox3<double>& value) {
  Add(kCalcSlotBox, field, record, Holding(value));
}

void CCalcValueCache::AddVector2d(CDBField* field, CDBRecord* record, const CVec2<double>& value) {
  Add(kCalcSlotVector2d, field, record, Holding(value));
}

void CCalcValueCache::AddVector3d(CDBField* field, CDBRecord* record, const CVec3<double>& value) {
  Add(kCalcSlotVector3d, field, record, Holding(value));
}

void CCalcValueCache::AddFileAddress(CDBField* field, CDBRecord* record, const FileAddress& value) {
  Add(kCalcSlotFileAddress, field, record, Holding(value));
}

void CCalcValueCache::AddStream(CDBField* field, CDBRecord* record, const CStream* stream) {
  CCalcQueuedValue v;
  // A null stream is queued too: the value stays empty and Write passes null to the setter.
  if (stream != nullptr) v.value = CCalcValueRef(new CStream(*stream));
  Add(kCalcSlotStream, field, record, std::move(v));
}

void CCalcValueCache::AddStream(CDBField* field, CDBRecord* record, const void* data, int length) {
  // A negative length is taken as 0.
  Add(kCalcSlotStream, field, record, Holding(CCalcValueRef(new CStream(data, length > 0 ? length : 0))));
}

void CCalcValueCache::AddCoord3(CDBField* field, CDBRecord* record, const CCoord3<double>& value) {
  Add(kCalcSlotCoord3, field, record, Holding(value));
}

namespace {

// The same inner setters and flags as the handle's direct path.
void Write(CalcValueSlot slot, CDBField* field, CDBRecord* record, CCalcQueuedValue& v) {
  switch (slot) {
    case kCalcSlotNull: field->InnerSetNull(record); break;
    case kCalcSlotInteger: field->InnerSetInteger(record, std::get<int32_t>(v.value), true); break;
    case kCalcSlotInt64: field->InnerSetInt64(record, std::get<int64_t>(v.value), true); break;
    case kCalcSlotDouble: field->InnerSetDouble(record, std::get<double>(v.value)); break;
    case kCalcSlotBool: field->InnerSetBool(record, std::get<bool>(v.value)); break;
    case kCalcSlotString:
      // The cast holds because AddString puts nothing but CString objects in this slot.
      field->InnerSetString(record, static_cast<CString*>(std::get<CCalcValueRef>(v.value).get()), false);
      break;
    case kCalcSlotBox: field->InnerSetBox(record, std::get<CBox3<double>>(v.value)); break;
    case kCalcSlotVector2d: field->InnerSetVector2d(record, std::get<CVec2<double>>(v.value)); break;
    case kCalcSlotVector3d: field->InnerSetVector3d(record, std::get<CVec3<double>>(v.value)); break;
    case kCalcSlotFileAddress: field->InnerSetFileAddress(record, std::get<FileAddress>(v.value)); break;
    case kCalcSlotStream: {
      // The entry of a null stream holds no reference, and std::get would throw on it.
      auto* ref = std::get_if<CCalcValueRef>(&v.value);
      field->InnerSetStream(record, ref != nullptr ? static_cast<CStream*>(ref->get()) : nullptr, true);
      break;
    }
    case kCalcSlotCoord3: field->InnerSetCoord3(record, std::get<CCoord3<double>>(v.value)); break;
    default: break;  // geometry cells have no setters yet, so nothing queues there
  }
}

}  // namespace

void CCalcValueCache::Apply(CDatabase* database) {
  try {
    for (int s = 0; s < kCalcSlotCount; ++s) {
      if (slots_[s] == nullptr) continue;
      for (auto& [field, list] : slots_[s]->fields) {
        for (CCalcQueuedValue& v : list->Entries()) {
          // With no database or no such table the record stays null, and the value is dropped with
          // its slot.
          CDBTable* table = database != nullptr ? database->GetTable(v.tableIndex) : nullptr;
          RecordFreeGuard record(table != nullptr ? table->CreateRecordMap(v.address) : nullptr);
          // A record deleted since it was queued has no cell to write.
          if (record.get() == nullptr) continue;
          Write(static_cast<CalcValueSlot>(s), field, record.get(), v);
        }
      }
      // Releases this type's copies before the next type is written.
      slots_[s].reset();
    }
  } catch (...) {
    // Nothing may stay for a later calculation to write.
    Clear();
    throw;
  }
}

bool CCalcValueCache::IsEmpty() const {
  for (const auto& slot : slots_) {
    if (slot != nullptr) return false;
  }
  return true;
}

int CCalcValueCache::QueuedCount(CalcValueSlot slot) const {
  // The range is checked before the array is indexed. Two fields holding 3 and 2 values give 5.
  if (slot < 0 || slot >= kCalcSlotCount || slots_[slot] == nullptr) return 0;
  int n = 0;
  for (const auto& entry : slots_[slot]->fields) n += static_cast<int>(entry.second->Entries().size());
  return n;
}

}  // namespace qor
