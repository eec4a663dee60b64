#include "platform/os/system.h"

#include <unistd.h>

namespace os {

std::string Describe() {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return "os layer: POSIX, " + std::to_string(cpus) + " processors";
}

}  // namespace os
