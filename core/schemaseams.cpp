// Where the later parts of the library join the database object: the
// tables and filter managers, the compiled scripts and the relationship
// engine. Until those parts exist a database holds no tables, compiles
// nothing and has no relationship engine, also with relationship support;
// every step that needs the engine is then skipped, as for a database
// constructed without relationship support.
#include "platform/utilon/dbnameindex.h"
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

void CDatabase::LoadSchemaObjects() {
  // Filter managers and tables are read from their chains in page 0 here.
  tables_.clear();
  filterManagers_.clear();
}

void CDatabase::ReleaseSchemaObjects() {
  tables_.clear();
  filterManagers_.clear();
}

}  // namespace qor
