// The dependency search of one expansion: the cells that read the expanded
// vertex's field of a table through relation fields.
#include "calc/dependents.h"
#include "calc/relationship.h"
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
                                     int /*rememberedLength1*/) {
  CDBField* field = table != nullptr ? table->GetField(vertex.fieldIndex) : nullptr;
  if (field == nullptr) return;
  CDBRelFieldHash* hash = fieldHash_ != nullptr ? fieldHash_ : database_->RelFieldHash();
  NextVertexes sink(*this);
  SearchDependents(hash, field, vertex.address, scratch_[0], scratch_[1], sink);
}

}  // namespace qor
