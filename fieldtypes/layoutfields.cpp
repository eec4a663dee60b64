#include "fieldtypes/layoutfields.h"

#include <cstring>
#include <limits>

#include "platform/utilon/bytes.h"
#include "table/record.h"

namespace qor {

CBox3<double> CDBBoxField::EmptyBox() {
  const double inf = std::numeric_limits<double>::infinity();
  return CBox3<double>{{inf, inf, inf}, {-inf, -inf, -inf}};
}

void CDBBoxField::SetData(CDBRecord* record, const void* bytes) {
  DirectSetBox(record, utilon::Load<CBox3<double>>(static_cast<const char*>(bytes)));
}

bool CDBBoxField::DirectGetNull(CDBRecord* record) {
  const CBox3<double> b = DirectGetBox(record);
  // NaN bounds compare false: such a box counts as null too.
  return !(b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z);
}

CBox3<double> CDBBoxField::DirectGetBox(CDBRecord* record) {
  return utilon::Load<CBox3<double>>(GetCellPtr(record));
}

void CDBBoxField::DirectSetNull(CDBRecord* record) { DirectSetBox(record, EmptyBox()); }

void CDBBoxField::DirectSetBox(CDBRecord* record, const CBox3<double>& value) {
  utilon::Store(GetCellPtr(record), value);
  MarkRecordChanged(record);
}

bool CDBBoxField::DirectCopyData(CDBRecord* to, CDBRecord* from) {
  CalculateBeforeGet(from);
  DirectSetBox(to, DirectGetBox(from));
  return true;
}

bool CDBUnboundDisplayField::DirectGetNull(CDBRecord* record) {
  return utilon::Load<int32_t>(GetCellPtr(record)) == 0;
}

void CDBUnboundDisplayField::DirectSetNull(CDBRecord* record) {
  std::memset(GetCellPtr(record), 0, 16);
  MarkRecordChanged(record);
}

}  // namespace qor
