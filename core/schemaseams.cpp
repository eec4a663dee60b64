// Where the later parts of the library join the database object: the
// relationship engine. Until it exists a database has no relationship
// engine, also with relationship support; every step that needs the engine is then skipped,
// as for a database constructed without relationship support. The
// rebuild-information hash is made with relationship support and stays
// empty until the engine's views fill it. Tables are in tables.cpp, filter
// managers in filtermanagers.cpp.
#include <memory>

#include "core/relengine.h"
#include "core/relrebuildinfo.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {
RelationshipEngineFactory g_engineFactory = nullptr;
}  // namespace

RelationshipEngineFactory SetRelationshipEngineFactory(RelationshipEngineFactory factory) {
  RelationshipEngineFactory previous = g_engineFactory;
  g_engineFactory = factory;
  return previous;
}

RelationshipEngineFactory GetRelationshipEngineFactory() { return g_engineFactory; }

void CDatabase::MakeRelationship() {
  relationship_ = nullptr;
  relFieldHash_ = nullptr;
  rebuildInfoHash_.reset();
  if (supportRelShip_) rebuildInfoHash_ = std::make_unique<CDBRelViewRebuildInfoHash>();
}

void CDatabase::DeleteRelationship() {
  relationship_ = nullptr;
  relFieldHash_ = nullptr;
  rebuildInfoHash_.reset();
}

bool CDatabase::NeedDelaySetValue(const CDBField* field) const {
  return rebuildInfoHash_ != nullptr && rebuildInfoHash_->First(field) != nullptr;
}

bool CDatabase::RelIsCalculating() const { return false; }

void CDatabase::RelCalculate(bool /*stopOnError*/) {}

}  // namespace qor
