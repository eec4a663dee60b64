/*
 * Finds an embedded resource by scanning a table that ends at a null type; no match gives an empty
 * Resource.
 */
#include "res/resources.h"

namespace qor::res {

extern const ResourceEntry kResourceTable[];

Resource FindResource(std::u16string_view type, int id) {
  for (const ResourceEntry* e = kResourceTable; e->type; ++e) {
    if (e->id == id && type == e->type) return Resource{e->data, e->size};
  }
  return Resource{};
}

}  // namespace qor::res
