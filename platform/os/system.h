// Process and machine facts, clocks, memory figures, GUIDs, native libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/status.h"

namespace os {

// Folder of the running executable (the host's), without a trailing separator.
std::u16string ExecutableDirectory();
// Overrides ExecutableDirectory() (tests, hosts that embed the library). Empty restores.
void SetExecutableDirectoryOverride(std::u16string dir);

unsigned ProcessorCount();
uint32_t CurrentProcessId();
uint64_t CurrentThreadId();
void SleepMs(uint32_t ms);
void YieldThread();

// Monotonic high-resolution clock.
uint64_t ClockTicks();
uint64_t ClockFrequency();  // ticks per second
// Wall-clock seconds since 1970 (time stamps stored in files).
int64_t WallTimeSeconds();

struct MemoryFigures {
  uint64_t workingSet = 0;      // resident bytes now
  uint64_t peakWorkingSet = 0;  // peak resident bytes
  uint64_t privateBytes = 0;    // committed private bytes
};
MemoryFigures ProcessMemory();

// Anonymous read-write memory of `bytes` (a power of two) at an address
// that is a multiple of it, which the kernel may back with huge pages;
// nullptr when there is none. Give it back with FreeAlignedMemory.
void* AllocAlignedMemory(size_t bytes);
void FreeAlignedMemory(void* memory, size_t bytes);

// 16 random bytes.
struct Guid {
  uint8_t bytes[16];
};
Guid NewGuid();
// "{XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX}": the FileGuid text, upper case hex
// except the third group, which the stored form keeps in lower case.
std::string GuidText(const Guid& g);

// Native libraries (LoadLibraryW / GetProcAddress / FreeLibrary).
void* LoadNativeLibrary(std::u16string_view path, std::string* error);
void* NativeSymbol(void* library, const char* name);
void FreeNativeLibrary(void* library);

// Raises SIGTRAP (the DebugBreak of the platform).
void DebugBreak();

// Self-description for the sample host: platform, processors, memory.
std::string Describe();

}  // namespace os
