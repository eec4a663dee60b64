#include "scriptdb/thisfieldrecord.h"

#include "field/field.h"
#include "platform/utilon/refstring.h"
#include "table/livehandles.h"

namespace qor {

CThisFieldRecord::CThisFieldRecord(CDBField* field, CDBRecord* record) : m_Field(field), m_Record(record) {
  NoteLiveHandle(this, LiveHandleKind::kThisFieldRecord, true);
}

CThisFieldRecord::~CThisFieldRecord() { NoteLiveHandle(this, LiveHandleKind::kThisFieldRecord, false); }

void CThisFieldRecord::SetNull() {
  if (Ready()) m_Field->InnerSetNull(m_Record);
}
void CThisFieldRecord::SetBool(bool value) {
  if (Ready()) m_Field->InnerSetBool(m_Record, value);
}
void CThisFieldRecord::SetInteger(int32_t value) {
  if (Ready()) m_Field->InnerSetInteger(m_Record, value, true);
}
void CThisFieldRecord::SetInt64(int64_t value) {
  if (Ready()) m_Field->InnerSetInt64(m_Record, value, true);
}
void CThisFieldRecord::SetDouble(double value) {
  if (Ready()) m_Field->InnerSetDouble(m_Record, value);
}
void CThisFieldRecord::SetVector2d(const CVec2<double>& value) {
  if (Ready()) m_Field->InnerSetVector2d(m_Record, value);
}
void CThisFieldRecord::SetVector3d(const CVec3<double>& value) {
  if (Ready()) m_Field->InnerSetVector3d(m_Record, value);
}
void CThisFieldRecord::SetBox(const CBox3<double>& value) {
  if (Ready()) m_Field->InnerSetBox(m_Record, value);
}
void CThisFieldRecord::SetString(CString* value) {
  if (Ready()) m_Field->InnerSetString(m_Record, value, true);
}
void CThisFieldRecord::SetString(const char16_t* text) {
  if (Ready()) m_Field->InnerSetString(m_Record, text, true);
}
void CThisFieldRecord::SetStream(CStream* value) {
  if (Ready()) m_Field->InnerSetStream(m_Record, value, true);
}
void CThisFieldRecord::SetCoord3(const CCoord3<double>& value) {
  if (Ready()) m_Field->InnerSetCoord3(m_Record, value);
}

}  // namespace qor
