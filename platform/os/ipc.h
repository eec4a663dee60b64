// Processes, named shared memory and named events (for the exchange with an
// external upgrade program).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/status.h"

namespace os {

class Process {
 public:
  virtual ~Process() = default;
  // Waits up to timeoutMs (UINT32_MAX = forever); true when it has ended.
  virtual bool Wait(uint32_t timeoutMs) = 0;
  virtual int ExitCode() = 0;
};
// Starts a program with arguments (no shell is involved).
Status StartProcess(std::u16string_view program, const std::vector<std::u16string>& args,
                    std::unique_ptr<Process>* out);

class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  virtual void* Data() = 0;
  virtual size_t Size() const = 0;
};
// Creates or opens a named mapping of size bytes.
Status OpenSharedMemory(std::u16string_view name, size_t size, bool create,
                        std::unique_ptr<SharedMemory>* out);

class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  // true when signalled within timeoutMs (UINT32_MAX = forever).
  virtual bool Wait(uint32_t timeoutMs) = 0;
};
// Manual-reset events shared between processes by name.
Status OpenNamedEvent(std::u16string_view name, bool create, bool initiallySet,
                      std::unique_ptr<NamedEvent>* out);

}  // namespace os
