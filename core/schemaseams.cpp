// Where the later parts of the library join the database object: the
// filter managers, the compiled scripts and the relationship engine. Until
// those parts exist a database holds no filter managers, compiles nothing
// and has no relationship engine, also with relationship support; every
// step that needs the engine is then skipped, as for a database constructed
// without relationship support. Tables are in tables.cpp.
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

// Filter managers: the list stays empty until the filter manager exists;
// the name index is made on first need.

int CDatabase::CanAddFilterManager(const WChar* name) {
  if (filterNameIndex_ == nullptr) filterNameIndex_ = new CDBNameIndex();
  return name != nullptr && filterNameIndex_->Find(name) >= 0 ? 1 : 0;
}

int CDatabase::FindFilterManager(const WChar* name) const {
  return filterNameIndex_ != nullptr && name != nullptr ? filterNameIndex_->Find(name) : -1;
}

CFilterManager* CDatabase::GetFilterManager(int index) const {
  if (index < 0 || index >= static_cast<int>(filterManagers_.size())) return nullptr;
  return filterManagers_[static_cast<size_t>(index)];
}

int CDatabase::CanSetFilterManagerName(const WChar* name) const {
  return FindFilterManager(name) >= 0 ? 1 : 0;
}

}  // namespace qor
