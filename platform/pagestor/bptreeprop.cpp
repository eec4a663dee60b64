#include "platform/pagestor/bptreeprop.h"

#include <cmath>
#include <cstring>

#include "platform/utilon/bytes.h"

CBPTreeProp::~CBPTreeProp() = default;

bool CBPTreeProp::CompareKeyEx(const void*, const void*, const void*) { return true; }

bool CBPTreeProp::AreDuplicateKeys(const void* a, const void* b) { return CompareKey(a, b) == 0; }

CBPTreeProp_Double::~CBPTreeProp_Double() = default;

int CBPTreeProp_Double::KeySize() { return 8; }

int CBPTreeProp_Double::CompareKey(const void* a, const void* b) {
  const double x = utilon::Load<double>(a);
  const double y = utilon::Load<double>(b);
  if (x < y) return -1;
  if (x > y) return 1;
  const bool nx = std::isnan(x);
  const bool ny = std::isnan(y);
  if (nx == ny) return 0;
  return nx ? -1 : 1;
}
