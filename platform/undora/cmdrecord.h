// Helpers shared by the group record and the log file: CRC-32 and the
// splitting of a group record into its entries. Internal to the layer.
// Integers are loaded and stored with utilon::Load and utilon::Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace undora_detail {

// CRC-32 (IEEE, reflected), continued from crc (0 to start).
uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

// A group record is a run of entries {int32 type, int32 size, size bytes}.
inline constexpr size_t kEntryHeadSize = 8;

struct CommandEntry {
  int type = 0;
  int size = 0;
  size_t offset = 0;  // of the entry's bytes, from the record's start
};

// Splits a group record. False when a size is negative or an entry runs past
// the end; out then holds the entries before the fault.
bool SplitEntries(const unsigned char* data, size_t size, std::vector<CommandEntry>* out);

}  // namespace undora_detail
