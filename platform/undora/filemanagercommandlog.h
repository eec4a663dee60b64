// Command logs kept inside a paged database file. This library keeps every
// command log in files beside the database (CFileCommandLog) and never
// creates one inside a paged file; an identifier of such a log can only come
// from a file written elsewhere. Clear lets the database forget it.
#pragma once

class CFileManager;

class CFileManagerCommandLog {
 public:
  CFileManagerCommandLog() = delete;

  // Discards the in-file log `logId` of the manager's file. No in-file log
  // structure of this library exists, so nothing in the file is touched and
  // the caller just drops the identifier (-1 names no log). False only for
  // a null manager.
  static bool Clear(CFileManager* manager, int logId);
};
