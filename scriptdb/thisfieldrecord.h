// The cell a field script calculates: its field and record. The setters
// write through the field's inner road (with the key checks and, for
// variable-length values, the temporary calculation file), inside the edit
// or calculation that is running; they open no edit of their own. A null
// record or field writes nothing.
#pragma once

#include <cstdint>

#include "field/cellvalues.h"
#include "vorn/vornexport.h"

class CStream;
class CString;

namespace qor {

class CDBField;
class CDBRecord;

class VORN_API CThisFieldRecord {
 public:
  // Handles are noted as live, so that the built-in setters refuse a
  // pointer a script forged.
  CThisFieldRecord(CDBField* field, CDBRecord* record);
  ~CThisFieldRecord();
  CThisFieldRecord(const CThisFieldRecord&) = delete;
  CThisFieldRecord& operator=(const CThisFieldRecord&) = delete;

  void SetNull();
  void SetBool(bool value);
  void SetInteger(int32_t value);
  void SetInt64(int64_t value);
  void SetDouble(double value);
  void SetVector2d(const CVec2<double>& value);
  void SetVector3d(const CVec3<double>& value);
  void SetBox(const CBox3<double>& value);
  // A null text or stream writes null.
  void SetString(CString* value);
  void SetString(const char16_t* text);
  void SetStream(CStream* value);
  void SetCoord3(const CCoord3<double>& value);

  CDBField* m_Field;
  CDBRecord* m_Record;

 private:
  bool Ready() const { return m_Field && m_Record; }
};

}  // namespace qor
