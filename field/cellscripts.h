// The stored form of a per-cell script and the encodings of a cell's script
// ID. Cells with the same text share one item; the cell's 32-bit script slot
// names it by ID: -1 none, ID >= 0 up to date, -2 - ID out of date.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/utilon/fileaddress.h"
#include "vorn/vorndef.h"
#include "vorn/vornexport.h"

namespace qor {

// One per distinct text of a field's cells, in the main block, chained from
// FieldStru.firstScriptAddr in creation order (IDs ascending). Block items
// are only 4-byte aligned, as the table descriptors are.
#pragma pack(push, 4)
struct FieldScriptItemStru {
  int64_t scriptID;
  int64_t hash;      // CalcScriptHash of the text
  int64_t refCount;  // cells carrying the script
  FileAddress text;  // UTF-16 with terminator; a null expression keeps its "[]"
  FileAddress spare; // page -1 when written; freed with the item when set
  FileAddress next;  // page -1 ends the chain
};
#pragma pack(pop)
static_assert(sizeof(FieldScriptItemStru) == 48, "FieldScriptItemStru is stored: 48 bytes");
static_assert(offsetof(FieldScriptItemStru, hash) == 8);
static_assert(offsetof(FieldScriptItemStru, refCount) == 16);
static_assert(offsetof(FieldScriptItemStru, text) == 24);
static_assert(offsetof(FieldScriptItemStru, spare) == 32);
static_assert(offsetof(FieldScriptItemStru, next) == 40);

// Sum over the code units of (position + 1) x unit, each product taken with
// 32-bit wrap-around as a signed value, added into 64 bits, top bit cleared.
// The products are formed unsigned: the same bits without signed overflow.
VORN_API int64_t CalcScriptHash(const WChar* text);

// A clean ID (>= 0) in its out-of-date form; negative IDs unchanged.
constexpr int32_t CalcDirtyScriptID(int32_t id) { return id < 0 ? id : -id - 2; }
// An out-of-date ID (< -1) in its clean form; others unchanged.
constexpr int32_t CalcCleanScriptID(int32_t id) { return id < -1 ? -id - 2 : id; }

}  // namespace qor
