// Counts the calls of operator new in a test program that links
// vorn_newcount, which replaces the global operators. C buffers are not
// counted, so that the count also works under the sanitizers, which own
// malloc.
#pragma once

#include <cstdint>

namespace vorntest {

uint64_t NewCount();

}  // namespace vorntest
