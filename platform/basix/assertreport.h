// The process's assertion reporter: print_context writes the failed
// expression with its source and line to the error report log and stderr;
// debug() then breaks into the debugger when configuration item 4 asks.
#pragma once

#include <string>

class Assert {
 public:
  // Narrow texts are UTF-8. Returns the line that was reported.
  static std::u16string print_context(const char* expression, const char* source, int line);
  static void debug();
};
