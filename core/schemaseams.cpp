// Where the relationship engine joins the database object: with
// relationship support the database makes it through the factory the
// engine's part installs; without a factory it has none, and every step that
// needs the engine is skipped as without relationship support. Tables are in
// tables.cpp, filter managers in filtermanagers.cpp.
#include <memory>

#include "core/relengine.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {
RelationshipEngineFactory g_engineFactory = nullptr;
thread_local CWaveDeferral* t_waveDeferral = nullptr;
}  // namespace

CWaveDeferral* CurrentWaveDeferral() { return t_waveDeferral; }
void SetCurrentWaveDeferral(CWaveDeferral* deferral) { t_waveDeferral = deferral; }

bool DeferOtherCellWrite(CDBField* field, CDBRecord* record, std::function<void(CDBRecord*)> write) {
  CWaveDeferral* deferral = t_waveDeferral;
  if (deferral == nullptr || field == nullptr || record == nullptr || record->Table() == nullptr) return false;
  if (deferral->IsOwnCell(record->Addr(), field->Index())) return false;
  CDBTable* table = record->Table();
  const FileAddress address = record->Addr();
  deferral->Defer([table, address, write = std::move(write)] {
    RecordFreeGuard again(table->CreateRecordMap(address));
    if (again.get() != nullptr) write(again.get());
  });
  return true;
}

RelationshipEngineFactory SetRelationshipEngineFactory(RelationshipEngineFactory factory) {
  RelationshipEngineFactory previous = g_engineFactory;
  g_engineFactory = factory;
  return previous;
}

RelationshipEngineFactory GetRelationshipEngineFactory() { return g_engineFactory; }

void CDatabase::MakeRelationship() {
  DeleteRelationship();
  if (!supportRelShip_) return;
  rebuildInfoHash_ = std::make_unique<CDBRelViewRebuildInfoHash>();
  // The database keeps the relation-field hash; the engine reads it.
  relFieldHash_ = std::make_unique<CDBRelFieldHash>();
  if (g_engineFactory == nullptr) return;
  engine_ = g_engineFactory(this);
  relationship_ = engine_->Self();
}

void CDatabase::DeleteRelationship() {
  delete engine_;
  engine_ = nullptr;
  relationship_ = nullptr;
  relFieldHash_.reset();
  rebuildInfoHash_.reset();
}

bool CDatabase::NeedDelaySetValue(const CDBField* field) const {
  return rebuildInfoHash_ != nullptr && rebuildInfoHash_->First(field) != nullptr;
}

bool CDatabase::RelIsCalculating() const { return engine_ != nullptr && engine_->IsCalculating(); }

void CDatabase::RelCalculate(bool stopOnError) {
  if (engine_ != nullptr) engine_->Calculate(stopOnError);
}

}  // namespace qor
