/*
 * Decides from a setting, asked for at each call, whether an error breaks into the debugger; value
 * 2 spares only temporary-file errors.
 */
#include "platform/utilon/debugbreak.h"

#include "platform/os/system.h"
#include "platform/utilon/cfgparam.h"

bool DebugBreakWanted(bool tempFileError) {
  uint64_t item = CCfgParamManager::GetCfgValue(CFG_DEBUG_BREAK);
  if (item == 0) return false;
  if (tempFileError && (item & 2) != 0) return false;
  return true;
}

void BreakIfConfigured(bool tempFileError) {
  if (DebugBreakWanted(tempFileError)) os::DebugBreak();
}
