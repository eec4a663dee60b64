// Sample host: a short tour of the library.
#include <cstdio>

#include "platform/os/system.h"
#include "vorn/vorndef.h"

int main() {
  std::printf("vorn %s\n", qor::VersionText());
  std::printf("%s\n", os::Describe().c_str());
  return 0;
}
