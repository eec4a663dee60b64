// Where the later parts of the library join the database object: the
// compiled scripts and the relationship engine. Until those parts exist a
// database compiles nothing and has no relationship engine, also with
// relationship support; every step that needs the engine is then skipped,
// as for a database constructed without relationship support. Tables are in
// tables.cpp, filter managers in filtermanagers.cpp.
#include "vorn/vorndbmgr.h"

namespace qor {

bool CDatabase::CompileAllScripts(CCompilerErrorList* /*errors*/) {
  // No include units, macros, triggers or field scripts to compile.
  return true;
}

void CDatabase::MakeRelationship() {
  relationship_ = nullptr;
  rebuildInfoHash_ = nullptr;
  relFieldHash_ = nullptr;
}

void CDatabase::DeleteRelationship() {
  relationship_ = nullptr;
  rebuildInfoHash_ = nullptr;
  relFieldHash_ = nullptr;
}

bool CDatabase::RelIsCalculating() const { return false; }

void CDatabase::RelCalculate(bool /*stopOnError*/) {}

}  // namespace qor
