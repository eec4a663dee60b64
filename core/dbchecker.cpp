#include "core/dbchecker.h"

#include <cstring>

#include "vorn/vorndbmgr.h"

namespace qor {

bool CDBChecker::Check(CDatabase* database, EnCheckLevel level, bool /*flag*/) {
  checkLevel = level;
  if (database == nullptr || !database->IsOpen()) return false;
  const char* version = database->VersionText();
  return version != nullptr && std::memcmp(version, kDBCurrentVersion, kDBVersionTextSize) == 0;
}

}  // namespace qor
