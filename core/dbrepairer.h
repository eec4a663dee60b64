// The repairer a host may attach to a database (CDatabase::SetRepair). This
// least form holds the one operation the database calls at the end of its
// initialisation; the repairs themselves come with the maintenance tools.
#pragma once

#include "vorn/vornexport.h"

namespace qor {

class CDatabase;

class VORN_API CDBRepairer {
 public:
  CDBRepairer() = default;
  virtual ~CDBRepairer() = default;
  CDBRepairer(const CDBRepairer&) = delete;
  CDBRepairer& operator=(const CDBRepairer&) = delete;

  // Checks every record of the database; the base finds nothing to repair.
  virtual bool RepairCheckAllRecords(CDatabase* database, bool flag);
};

}  // namespace qor
