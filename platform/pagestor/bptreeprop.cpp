/*
 * Supplies the key property's defaults and the double and int64 orders, which run the same
 * comparison templates as the layouts they name, so virtual and inline compares agree.
 */
#include "platform/pagestor/bptreeprop.h"

CBPTreeProp::~CBPTreeProp() = default;

bool CBPTreeProp::CompareKeyEx(const void*, const void*, const void*) { return true; }

// Dispatches virtually, so overriding CompareKey alone also changes which keys count as
// duplicates.
bool CBPTreeProp::AreDuplicateKeys(const void* a, const void* b) { return CompareKey(a, b) == 0; }

CBPTreeProp_Double::~CBPTreeProp_Double() = default;

int CBPTreeProp_Double::KeySize() { return 8; }

int CBPTreeProp_Double::CompareKey(const void* a, const void* b) {
  // No table order is needed: this layout never reads it.
  return bptreekeys::Compare<BPTreeKeyLayout::kDouble>(nullptr, a, b);
}

CBPTreeProp_Int64::~CBPTreeProp_Int64() = default;

int CBPTreeProp_Int64::KeySize() { return 8; }

int CBPTreeProp_Int64::CompareKey(const void* a, const void* b) {
  return bptreekeys::Compare<BPTreeKeyLayout::kInt64>(nullptr, a, b);
}
