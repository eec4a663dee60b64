// The seam through which the database reaches its own checker. The checker
// lives in maintenance/, above the core; it installs these hooks when it is
// linked in (always in libvorn.so). Without them a database has no checker
// and DatabaseCheck answers false.
#pragma once

#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

namespace qor {

class CDatabase;
class CDBChecker;

struct DatabaseCheckerHooks {
  CDBChecker* (*make)() = nullptr;
  void (*destroy)(CDBChecker* checker) = nullptr;
  bool (*check)(CDBChecker* checker, CDatabase* database, EnCheckLevel level, bool flag) = nullptr;
};

VORN_API void InstallDatabaseCheckerHooks(const DatabaseCheckerHooks& hooks);

// A new checker for a database (null without the hooks).
CDBChecker* NewDatabaseChecker();
// CDBChecker::Check through the hooks; false without a checker.
bool RunDatabaseChecker(CDBChecker* checker, CDatabase* database, EnCheckLevel level, bool flag);

}  // namespace qor
