// CRC-32 (the reflected 0xEDB88320 polynomial of zlib and PNG), as the
// paged-file journal and the command log seal their records. Stored
// checksums depend on it: the polynomial and the start value never change.
#pragma once

#include <cstddef>
#include <cstdint>

// crc continues an earlier result (0 to start).
uint32_t UtilonCrc32(const void* data, size_t size, uint32_t crc = 0);
