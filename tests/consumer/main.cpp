// A minimal host: links the installed library and calls it.
#include <cstdio>

#include "vorn/vorndef.h"

int main() {
  std::printf("vorn %s\n", qor::VersionText());
  return qor::VersionText()[0] ? 0 : 1;
}
