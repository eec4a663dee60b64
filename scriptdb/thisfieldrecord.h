// The cell a field script calculates: its field and record. The setters
// write through the field's inner road (with the foreign-key check, and
// streams into the temporary calculation file), inside the edit or
// calculation that is running; they open no edit of their own. While a
// calculation runs a wave on worker threads, a value of a field that some
// relation filter's record set depends on is queued instead and written
// after the wave. A null record or field writes nothing. The geometry and
// display-cell operations wait for geometry cells and the display field.
#pragma once

#include <cstdint>

#include "field/cellvalues.h"
#include "platform/utilon/fileaddress.h"
#include "vorn/vornexport.h"

class CStream;
class CString;

namespace qor {

class CCalcValueQueue;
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
  void SetFileAddress(const FileAddress& value);
  // A null text or stream writes null; queued, a null text is an empty one.
  void SetString(CString* value);
  void SetString(const char16_t* text);
  void SetStream(CStream* value);
  void SetStream(const void* data, int length);
  void SetCoord3(const CCoord3<double>& value);

  CDBField* m_Field;
  CDBRecord* m_Record;

 private:
  bool Ready() const { return m_Field && m_Record; }
  // The engine's queue when this value must wait for the end of the wave.
  CCalcValueQueue* Queue() const;
};

}  // namespace qor
