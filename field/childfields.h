// Walking from a field to the fields of the same index in the tables
// derived directly from its table.
#pragma once

#include "field/field.h"
#include "table/table.h"

namespace qor {

template <typename Visit>
void ForEachChildField(CDBField* field, Visit&& visit) {
  for (CDBTable* t = field->Table()->FirstDerivativeTable(); t != nullptr; t = t->NextDerivetiveTable()) {
    if (field->Index() < t->FieldCount()) visit(t->GetField(field->Index()));
  }
}

}  // namespace qor
