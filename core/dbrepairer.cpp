#include "core/dbrepairer.h"

namespace qor {

bool CDBRepairer::RepairCheckAllRecords(CDatabase* /*database*/, bool /*flag*/) { return true; }

}  // namespace qor
