/*
 * Reads, writes, converts and logs the integer cells of a record: the InnerID and the 32-bit and
 * 64-bit values. In the two value classes, setters for other types convert first and then pass
 * through one integer setter, which keeps the null bit, the cell and the change mark in step. New
 * InnerIDs and auto-increment values come from a counter in the defining field's struct, shared by
 * the table family, so moving it marks that field changed as well as the record. The log form
 * written by the save methods is read back through SetData.
 */
#include "fieldtypes/integerfields.h"

#include <cmath>
#include <cstring>

#include "platform/os/format.h"
#include "platform/pagestor/block.h"
#include "platform/utilon/bytes.h"
#include "platform/utilon/refstring.h"
#include "table/record.h"
#include "table/schemachange.h"
#include "table/storedint.h"
#include "table/table.h"

namespace qor {

int32_t TruncateToInt32(double value) {
  // Casting an out-of-range double is undefined in C++, so the range is tested first. The negated
  // form also catches NaN, for which both comparisons are false. The bounds are open because the
  // fraction is dropped: -2147483648.9 still gives -2147483648.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int64_t TruncateToInt64(double value) {
  // The lower bound is inclusive here: -2^63 is itself a double and no double lies between it and
  // -2^63 - 1. The upper bound is 2^63, one above the largest int64_t.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(value);
}

namespace {

CString* NewText(const WChar* text) {
  auto* s = new CString(text);
  // The reference taken here belongs to the caller, who gives it up with Free.
  s->Ref();
  return s;
}

}  // namespace

// ---- InnerID ------------------------------------------------------------------

bool CDBIDField::IsAlone(CDBRecord* record) {
  return utilon::Load<int64_t>(record->Data() + kInnerIDOffset) == -1;
}

void CDBIDField::InitAlone(CDBRecord* record) {
  utilon::Store<int64_t>(record->Data() + kInnerIDOffset, -1);
}

void CDBIDField::InitRecordValue(CDBRecord* record) {
  CDBField* defining = OrginalField();
  // The counter starts at -1, so the first record of a family gets 0, and -1 stays free to mean
  // alone.
  const int64_t id = AddStored64(defining->GetFieldStru(), kFieldMaxIDOffset, 1);
  defining->SetDataChanged();
  utilon::Store(GetCellPtr(record), id);
  MarkRecordChanged(record);
}

void CDBIDField::FreeData(CDBRecord* record) {
  // Puts back the same -1 that InitAlone stores.
  utilon::Store<int64_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

void CDBIDField::SetData(CDBRecord* record, const void* bytes) {
  // Takes eight raw bytes with no null flag; neither the family's counter nor the record's change
  // mark is touched.
  std::memcpy(GetCellPtr(record), bytes, sizeof(int64_t));
}

bool CDBIDField::DirectGetNull(CDBRecord*) { return false; }

int32_t CDBIDField::DirectGetInteger(CDBRecord* record) {
  // Keeps the low 32 bits: an InnerID of 4294967297 reads as 1.
  return static_cast<int32_t>(DirectGetInt64(record));
}

int64_t CDBIDField::DirectGetInt64(CDBRecord* record) { return utilon::Load<int64_t>(GetCellPtr(record)); }

void CDBIDField::DirectSetNull(CDBRecord*) { throw kDataTypeError; }

void CDBIDField::DirectSetInt64(CDBRecord* record, int64_t value) { utilon::Store(GetCellPtr(record), value); }

bool CDBIDField::DirectCopyData(CDBRecord*, CDBRecord*) { return false; }

// ---- Int -------------------------------------------------------------------------

void CDBIntField::InitRecordValue(CDBRecord* record) { DirectSetNull(record); }

void CDBIntField::SetData(CDBRecord* record, const void* bytes) {
  const auto* in = static_cast<const char*>(bytes);
  // Only a flag of exactly 1 means null; the value after it is then ignored.
  if (utilon::Load<int32_t>(in) == 1) {
    SetNull(record);
  } else {
    SetInteger(record, utilon::Load<int32_t>(in + 4));
  }
}

// The bit alone decides, so a stored -1 remains an ordinary value, distinct from null.
bool CDBIntField::DirectGetNull(CDBRecord* record) { return GetNullBit(record); }

int32_t CDBIntField::DirectGetInteger(CDBRecord* record) { return utilon::Load<int32_t>(GetCellPtr(record)); }
int64_t CDBIntField::DirectGetInt64(CDBRecord* record) { return DirectGetInteger(record); }
double CDBIntField::DirectGetDouble(CDBRecord* record) { return DirectGetInteger(record); }
// Negative values read as false, and so does the -1 of a null cell.
bool CDBIntField::DirectGetBool(CDBRecord* record) { return DirectGetInteger(record) > 0; }

CString* CDBIntField::DirectCreateStringMap(CDBRecord* record) {
  WChar text[255];
  os::FormatW(text, 255, u"%d", DirectGetInteger(record));
  return NewText(text);
}

void CDBIntField::DirectSetNull(CDBRecord* record) {
  ResetMainRecordSlot(record);
  SetNullBit(record, true);
  // The getters do not look at the null bit, so this is the value they return for a null cell.
  utilon::Store<int32_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

void CDBIntField::DirectSetInteger(CDBRecord* record, int32_t value) {
  ResetMainRecordSlot(record);
  SetNullBit(record, false);
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

void CDBIntField::DirectSetInt64(CDBRecord* record, int64_t value) {
  // Out-of-range values wrap to their low 32 bits, so 4294967296 stores 0. DirectSetDouble
  // differs: there the same number stores INT32_MIN.
  DirectSetInteger(record, static_cast<int32_t>(value));
}

void CDBIntField::DirectSetDouble(CDBRecord* record, double value) {
  DirectSetInteger(record, TruncateToInt32(value));
}

void CDBIntField::DirectSetBool(CDBRecord* record, bool value) { DirectSetInteger(record, value ? 1 : 0); }

bool CDBIntField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetInteger(to, DirectGetInteger(from));
  return true;
}

int CDBIntField::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  // The layout must match SetData: flag at byte 0, cell at byte 4. With a four-byte cell, 7 is
  // written as the integers 0, 7 and null as 1, -1.
  utilon::Store<int32_t>(reinterpret_cast<char*>(out), DirectGetNull(record) ? 1 : 0);
  std::memcpy(out + 4, GetCellPtr(record), static_cast<size_t>(Width()));
  return Width() + 4;
}

// Must equal what InnerSaveDataToLog returns and InnerLoadDataFromLog consumes.
int CDBIntField::InnerGetLogSize(CDBRecord*) { return Width() + 4; }

int CDBIntField::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  SetData(record, in);
  return Width() + 4;
}

// ---- Int64 -------------------------------------------------------------------------

void CDBInt64Field::InitRecordValue(CDBRecord* record) {
  ResetMainRecordSlot(record);
  if (AutoIncrement()) {
    CDBField* defining = OrginalField();
    const int64_t value = AddStored64(defining->GetFieldStru(), kFieldMaxIDOffset, 1);
    defining->SetDataChanged();
    SetNullBit(record, false);
    // Written straight to the cell, not through DirectSetInt64, because the counter has already
    // moved to this value.
    utilon::Store(GetCellPtr(record), value);
  } else {
    SetNullBit(record, true);
    utilon::Store<int64_t>(GetCellPtr(record), -1);
  }
  MarkRecordChanged(record);
}

namespace {

// Writes the flag into the field of this index of table and of every table
// derived from it, depth first.
void WriteAutoIncrement(CDBTable* table, int index, bool on) {
  // A table without a field at this index ends the descent, so the tables derived from it are not
  // visited either.
  CDBField* field = index < table->FieldCount() ? table->GetField(index) : nullptr;
  if (field == nullptr) return;
  field->GetFieldStru()->autoIncrement = on ? 1 : 0;
  field->SetDataChanged();
  for (CDBTable* t = table->FirstDerivativeTable(); t != nullptr; t = t->NextDerivetiveTable()) {
    WriteAutoIncrement(t, index, on);
  }
}

}  // namespace

void CDBInt64Field::SetAutoIncrement(bool on) {
  // An unchanged flag returns before the schema change and before the search for the largest
  // value.
  if (AutoIncrement() == on) return;
  SchemaChange change(table_->Storage(), SchemaChange::kAtomsOnly);
  if (!change.Began()) return;
  CDBField* defining = OrginalField();
  // Starts at the defining table rather than this one, so a call on a derived table's field
  // switches the whole family.
  WriteAutoIncrement(defining->Table(), Index(), on);
  if (on) {
    // Counting on from the largest value already stored keeps new values
    // unique; switching off keeps the counter.
    StoreStored64(defining->GetFieldStru(), kFieldMaxIDOffset, LargestStoredValue());
    defining->SetDataChanged();
  }
  // Ended only after the flags and the counter are written, so that both fall inside the same
  // change.
  change.End();
}

int64_t CDBInt64Field::MaxID() {
  // A result of -1 does not prove that auto-increment is off: the counter is also -1 when it was
  // switched on with no values stored.
  if (!AutoIncrement()) return -1;
  return LoadStored64(OrginalField()->GetFieldStru(), kFieldMaxIDOffset);
}

void CDBInt64Field::SetData(CDBRecord* record, const void* bytes) {
  const auto* in = static_cast<const char*>(bytes);
  if (utilon::Load<int32_t>(in) == 1) {
    SetNull(record);
  } else {
    SetInt64(record, utilon::Load<int64_t>(in + 4));
  }
}

bool CDBInt64Field::DirectGetNull(CDBRecord* record) { return GetNullBit(record); }

int32_t CDBInt64Field::DirectGetInteger(CDBRecord* record) {
  return static_cast<int32_t>(DirectGetInt64(record));
}

int64_t CDBInt64Field::DirectGetInt64(CDBRecord* record) { return utilon::Load<int64_t>(GetCellPtr(record)); }
// Beyond 2^53 a double cannot hold every integer: 9007199254740993 reads as 9007199254740992.
double CDBInt64Field::DirectGetDouble(CDBRecord* record) { return static_cast<double>(DirectGetInt64(record)); }
bool CDBInt64Field::DirectGetBool(CDBRecord* record) { return DirectGetInt64(record) > 0; }

CString* CDBInt64Field::DirectCreateStringMap(CDBRecord* record) {
  WChar text[255];
  os::FormatW(text, 255, u"%lld", static_cast<long long>(DirectGetInt64(record)));
  return NewText(text);
}

void CDBInt64Field::DirectSetNull(CDBRecord* record) {
  ResetMainRecordSlot(record);
  SetNullBit(record, true);
  utilon::Store<int64_t>(GetCellPtr(record), -1);
  MarkRecordChanged(record);
}

// Leaves the auto-increment counter alone; callers with a value of their own must use
// DirectSetInt64.
void CDBInt64Field::WriteValue(CDBRecord* record, int64_t value) {
  ResetMainRecordSlot(record);
  SetNullBit(record, false);
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

void CDBInt64Field::DirectSetInteger(CDBRecord* record, int32_t value) { DirectSetInt64(record, value); }

void CDBInt64Field::DirectSetInt64(CDBRecord* record, int64_t value) {
  if (AutoIncrement()) {
    CDBField* defining = OrginalField();
    // With the counter at 10, storing 25 raises it to 25 and the next new record gets 26, while
    // storing 7 leaves it alone. The integer, double, bool and copy setters all end here, so none
    // of them can bypass the counter.
    if (RaiseStored64(defining->GetFieldStru(), kFieldMaxIDOffset, value)) defining->SetDataChanged();
  }
  WriteValue(record, value);
}

void CDBInt64Field::DirectSetDouble(CDBRecord* record, double value) {
  DirectSetInt64(record, TruncateToInt64(value));
}

void CDBInt64Field::DirectSetBool(CDBRecord* record, bool value) { DirectSetInt64(record, value ? 1 : 0); }

bool CDBInt64Field::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetInt64(to, DirectGetInt64(from));
  return true;
}

int CDBInt64Field::InnerSaveDataToLog(CDBRecord* record, signed char* out) {
  utilon::Store<int32_t>(reinterpret_cast<char*>(out), DirectGetNull(record) ? 1 : 0);
  // The cell follows a four-byte flag and so may be unaligned in the log, which is why it is
  // copied bytewise here and read with Load in SetData.
  std::memcpy(out + 4, GetCellPtr(record), static_cast<size_t>(Width()));
  return Width() + 4;
}

int CDBInt64Field::InnerGetLogSize(CDBRecord*) { return Width() + 4; }

int CDBInt64Field::InnerLoadDataFromLog(CDBRecord* record, const signed char* in) {
  SetData(record, in);
  return Width() + 4;
}

}  // namespace qor
