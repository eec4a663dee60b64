/*
 * Builds one line of text for a failed assertion, sends it to the error report log and stderr, and
 * returns it; breaking into the debugger is a separate call.
 */
#include "platform/basix/assertreport.h"

#include <cstdio>
#include <string>

#include "platform/os/text.h"
#include "platform/utilon/debugbreak.h"
#include "platform/utilon/errorreportlog.h"

std::u16string Assert::print_context(const char* expression, const char* source, int line) {
  std::string text = "Assertion failed: ";
  text += expression != nullptr ? expression : "";
  text += ", ";
  text += source != nullptr ? source : "";
  text += ", line ";
  text += std::to_string(line);
  std::u16string wide = os::Utf8ToUtf16Lossy(text);
  CErrorReportLog::GetInstance()->SetDBErrorIntoFile(nullptr, wide.c_str(), 0);
  // Converted back from wide, so stderr shows the text the log got.
  std::fprintf(stderr, "%s\n", os::Utf16ToUtf8Lossy(wide).c_str());
  return wide;
}

void Assert::debug() { BreakIfConfigured(); }
