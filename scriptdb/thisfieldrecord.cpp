/*
 * Turns each assignment a script makes into one of two actions: a direct write through the field,
 * or an entry in the engine's wave queue. The setters share one shape: Ready() screens out a
 * missing field or record, Queue() picks the route, and the value then goes with its own type to
 * the matching Add or Inner call. The route is looked up anew on each call, so the same handle may
 * queue one value and write the next directly.
 */
#include "scriptdb/thisfieldrecord.h"

#include "core/relengine.h"
#include "field/field.h"
#include "platform/utilon/refstream.h"
#include "platform/utilon/refstring.h"
#include "table/livehandles.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

CThisFieldRecord::CThisFieldRecord(CDBField* field, CDBRecord* record) : m_Field(field), m_Record(record) {
  NoteLiveHandle(this, LiveHandleKind::kThisFieldRecord, true);
}

// Withdraws the note the constructor made, so that the address doesn't stay listed as a live
// handle once this object is gone.
CThisFieldRecord::~CThisFieldRecord() { NoteLiveHandle(this, LiveHandleKind::kThisFieldRecord, false); }

// Reads m_Field without a check, so call it only after Ready() has passed. A null result means
// "write now", which covers a field with no table, a table with no database, and a database that
// isn't in a multi-threaded calculation.
CCalcValueQueue* CThisFieldRecord::Queue() const {
  CDBTable* table = m_Field->Table();
  CDatabase* db = table != nullptr ? table->Database() : nullptr;
  if (db == nullptr || !db->InMultiThreadCalc()) return nullptr;
  CRelationshipEngine* engine = db->RelationshipEngine();
  // The engine can be absent or have no queue at hand; both end in null and so in a direct write.
  CCalcValueQueue* queue = engine != nullptr ? engine->WaveValueQueue() : nullptr;
  // Only fields some relation filter's record set depends on wait.
  return queue != nullptr && db->NeedDelaySetValue(m_Field) ? queue : nullptr;
}

void CThisFieldRecord::SetNull() {
  if (!Ready()) return;
  // Returning the void call ends the setter here, so a queued value isn't also written directly.
  if (CCalcValueQueue* queue = Queue()) return queue->AddNull(m_Field, m_Record);
  m_Field->InnerSetNull(m_Record);
}
void CThisFieldRecord::SetBool(bool value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddBool(m_Field, m_Record, value);
  m_Field->InnerSetBool(m_Record, value);
}
void CThisFieldRecord::SetInteger(int32_t value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddInteger(m_Field, m_Record, value);
  m_Field->InnerSetInteger(m_Record, value, true);
}
// Kept apart from SetInteger on both routes so that no digits are lost: 5,000,000,000 is above the
// int32_t limit of 2,147,483,647.
void CThisFieldRecord::SetInt64(int64_t value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddInt64(m_Field, m_Record, value);
  m_Field->InnerSetInt64(m_Record, value, true);
}
void CThisFieldRecord::SetDouble(double value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddDouble(m_Field, m_Record, value);
  m_Field->InnerSetDouble(m_Record, value);
}
void CThisFieldRecord::SetVector2d(const CVec2<double>& value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddVector2d(m_Field, m_Record, value);
  m_Field->InnerSetVector2d(m_Record, value);
}
void CThisFieldRecord::SetVector3d(const CVec3<double>& value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddVector3d(m_Field, m_Record, value);
  m_Field->InnerSetVector3d(m_Record, value);
}
void CThisFieldRecord::SetBox(const CBox3<double>& value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddBox(m_Field, m_Record, value);
  m_Field->InnerSetBox(m_Record, value);
}
void CThisFieldRecord::SetFileAddress(const FileAddress& value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddFileAddress(m_Field, m_Record, value);
  m_Field->InnerSetFileAddress(m_Record, value);
}
void CThisFieldRecord::SetString(CString* value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddString(m_Field, m_Record, value);
  m_Field->InnerSetString(m_Record, value, false);
}
void CThisFieldRecord::SetString(const char16_t* text) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddString(m_Field, m_Record, text);
  m_Field->InnerSetString(m_Record, text, false);
}
void CThisFieldRecord::SetStream(CStream* value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddStream(m_Field, m_Record, value);
  m_Field->InnerSetStream(m_Record, value, true);
}
void CThisFieldRecord::SetStream(const void* data, int length) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddStream(m_Field, m_Record, data, length);
  m_Field->InnerSetStream(m_Record, data, length, true);
}
void CThisFieldRecord::SetCoord3(const CCoord3<double>& value) {
  if (!Ready()) return;
  if (CCalcValueQueue* queue = Queue()) return queue->AddCoord3(m_Field, m_Record, value);
  m_Field->InnerSetCoord3(m_Record, value);
}

}  // namespace qor
