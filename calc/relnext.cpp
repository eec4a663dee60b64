// The dependency search of one expansion: the cells that read the expanded
// vertex's field of a table through relation fields.
#include "calc/relationship.h"

namespace qor {

// Finds nothing until the relation fields are registered.
void CDBRelationship::RAddNextVertex(CDBTable* /*table*/, DBRelGraphVertexHashItem* /*item*/,
                                     const DBRelGraphVertex& /*vertex*/, int /*rememberedLength0*/,
                                     int /*rememberedLength1*/) {}

}  // namespace qor
