/*
 * Forwards making, running and destroying a checker to three function pointers, which stay null
 * until InstallDatabaseCheckerHooks stores them.
 */
#include "core/dbchecker.h"

#include <atomic>

#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

std::atomic<CDBChecker* (*)()> g_make{nullptr};
std::atomic<void (*)(CDBChecker*)> g_destroy{nullptr};
std::atomic<bool (*)(CDBChecker*, CDatabase*, EnCheckLevel, bool)> g_check{nullptr};

}  // namespace

void InstallDatabaseCheckerHooks(const DatabaseCheckerHooks& hooks) {
  g_make = hooks.make;
  g_destroy = hooks.destroy;
  g_check = hooks.check;
}

CDBChecker* NewDatabaseChecker() {
  auto make = g_make.load();
  return make ? make() : nullptr;
}

bool RunDatabaseChecker(CDBChecker* checker, CDatabase* database, EnCheckLevel level, bool flag) {
  // Loaded once into a local, so the null test and the call use the same pointer even if hooks are
  // installed meanwhile.
  auto check = g_check.load();
  return checker != nullptr && check != nullptr && check(checker, database, level, flag);
}

void CDBCheckerDelete::operator()(CDBChecker* checker) const {
  if (checker == nullptr) return;
  if (auto destroy = g_destroy.load()) destroy(checker);
}

}  // namespace qor
