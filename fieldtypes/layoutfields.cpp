/*
 * Tests and clears the 16-byte display cell: a zero leading int32 means null, so clearing zeroes
 * the whole cell.
 */
#include "fieldtypes/layoutfields.h"

#include <cstring>

#include "platform/utilon/bytes.h"
#include "table/record.h"

namespace qor {

bool CDBUnboundDisplayField::DirectGetNull(CDBRecord* record) {
  return utilon::Load<int32_t>(GetCellPtr(record)) == 0;
}

void CDBUnboundDisplayField::DirectSetNull(CDBRecord* record) {
  std::memset(GetCellPtr(record), 0, 16);
  MarkRecordChanged(record);
}

}  // namespace qor
