// The record pass of a check, from the content level on: primary keys,
// record counts, each record's table ID, per-cell script IDs and the item
// addresses of variable-length cells; foreign keys at the foreign-key level.
#pragma once

#include "maintenance/indexcheck.h"

namespace qor {

class CDBVarLenField;

class CRecordCheck {
 public:
  explicit CRecordCheck(const CheckHost& host) : host_(host) {}

  // Every table in index order; nothing below the content level.
  bool CheckRecords(CDatabase* database);

  bool CheckPrimaryKey(CDBTable* table);
  // Reports every bad cell; never stops early.
  bool CheckForeignKey(CDBTable* table);
  bool CheckRecordCount(CDBTable* table);
  bool CheckCells(CDBTable* table);

  bool CheckCellScript(CDBRecord* record, CDBField* field);
  bool CheckVarFieldCell(CDBRecord* record, CDBVarLenField* field);

 private:
  const CheckHost& host_;
};

}  // namespace qor
