// Narrow debug texts of records and fields for a debugger or host that holds
// only object pointers, passed as 64-bit integers. Each text is a new array
// (array new) that the caller frees; null for a value that is not a field or
// record handle the library has handed out and still holds.
#pragma once

#include <cstdint>

#include "vorn/vornexport.h"

extern "C" {
VORN_API const char* RecordToString(int64_t record);
VORN_API const char* FieldToString(int64_t field);
// Low 32 bits the page, high 32 bits the offset; never null.
VORN_API const char* RecordAddrToString(int64_t address);
VORN_API const char* FieldRecordToString(int64_t field, int64_t record);
// Null also for a negative page or offset and an address that does not map.
VORN_API const char* FieldRecordAddrToString(int64_t field, int64_t address);
}
