// The 32-bit MurmurHash3 of the x86 family: the block hash behind hash keys
// of combined indexes and the data signature. Blocks are read
// little-endian, so the result does not depend on alignment.
#pragma once

#include <cstdint>

#include "vorn/vornexport.h"

// *out = MurmurHash3_x86_32 of length bytes at data with the given seed. A
// length below 0 hashes nothing.
VORN_API void MurmurHashBlock(const void* data, int32_t length, uint32_t seed, uint32_t* out);
