// The debugger break that follows logged internal errors and allocation
// failures, governed by configuration item 4 (CFG_DEBUG_BREAK): no break
// when it is 0; when its bit of value 2 is set, temporary-file errors do not
// break either.
#pragma once

// Whether BreakIfConfigured would break now.
bool DebugBreakWanted(bool tempFileError = false);

// Raises os::DebugBreak() when DebugBreakWanted(tempFileError).
void BreakIfConfigured(bool tempFileError = false);
