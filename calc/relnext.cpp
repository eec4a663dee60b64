// The dependency search of one expansion: the cells that read the expanded
// vertex's field of a table through relation fields.
#include "calc/dependents.h"
#include "calc/relationship.h"
#include "core/relrebuildinfo.h"
#include "field/field.h"
#include "field/scriptexec.h"
#include "platform/utilon/fileaddresslist.h"
#include "table/record.h"
#include "table/table.h"
#include "vorn/vorndbmgr.h"

namespace qor {

namespace {

// Hands each dependent to the ordering, in the order found.
class NextVertexes final : public CDependentSink {
 public:
  explicit NextVertexes(CDBRelationship& engine) : engine_(engine) {}
  void Add(const FileAddress& address, int tableIndex, int fieldIndex, CDBFieldCalculator* calculator) override {
    engine_.AddNextVertex(address, tableIndex, fieldIndex, calculator);
  }

 private:
  CDBRelationship& engine_;
};

}  // namespace

// The scratch lists are at their remembered lengths when a search begins;
// the search reads and writes only past them and leaves them there.
void CDBRelationship::RAddNextVertex(CDBTable* table, DBRelGraphVertexHashItem* /*item*/,
                                     const DBRelGraphVertex& vertex, int /*rememberedLength0*/,
                                     int /*rememberedLength1*/, CDBRecord* held) {
  CDBField* field = table != nullptr ? table->GetField(vertex.fieldIndex) : nullptr;
  if (field == nullptr) return;
  CDBRelFieldHash* hash = fieldHash_ != nullptr ? fieldHash_ : database_->RelFieldHash();
  NextVertexes sink(*this);
  SearchDependents(hash, field, vertex.address, scratch_[0], scratch_[1], sink, held);
}

// The calculated cells whose relation filters may now select or drop the
// record: the rebuild infos watching the changed field name them.
void CDBRelationship::AddRebuildRelGraphVertexes(CDBField* field, CDBRecord* record) {
  CDBRelViewRebuildInfoHash* infos = database_->RelFilterRebuildInfoHash();
  if (infos == nullptr || field == nullptr || record == nullptr) return;
  for (CDBRelViewRebuildInfo* info = infos->First(field); info != nullptr; info = infos->Next(info)) {
    CFileAddressList affected;
    info->GetAffectedRecords(record, &affected);
    CDBFieldCalculator* calculator = info->Owner()->Owner();
    CDBField* target = calculator->Field();
    CDBTable* table = target->Table();
    // A per-cell calculator rebuilds only its own script's cells, unless
    // the field also has a field-wide script.
    const bool everyCell = !target->IsScriptField() || !target->GetFieldStru()->calculatorScript.IsNull();
    for (int i = 0; i < affected.GetCount(); ++i) {
      if (!everyCell) {
        RecordFreeGuard cell(table->CreateRecordMap(affected[i]));
        if (cell.get() == nullptr || target->GetScriptID(cell.get()) != calculator->ID()) continue;
      }
      AddRebuildGraphVertex(affected[i], table->Index(), target->Index());
    }
  }
}

}  // namespace qor
