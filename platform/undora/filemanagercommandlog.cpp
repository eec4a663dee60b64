/*
 * Reduces the call to a null check on the manager.
 */
#include "platform/undora/filemanagercommandlog.h"

#include "platform/pagestor/filemanager.h"

bool CFileManagerCommandLog::Clear(CFileManager* manager, int logId) {
  (void)logId;
  return manager != nullptr;
}
