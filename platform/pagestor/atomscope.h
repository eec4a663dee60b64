// One bracket of file atoms: the main file's, then a separate temporary
// file's, ended in reverse order. End() ends them and answers whether both
// committed (nested atoms only count); the destructor ends atoms that are
// still open, so an exception or an early return leaves none open. The
// normal path calls End() and checks it: a destructor cannot report a
// failed commit.
#pragma once

class CFileManager;

class AtomScope {
 public:
  // temp may be null or the main file itself (then only main's atom opens).
  explicit AtomScope(CFileManager* main, CFileManager* temp = nullptr);
  ~AtomScope();
  AtomScope(const AtomScope&) = delete;
  AtomScope& operator=(const AtomScope&) = delete;

  // Both atoms opened: false when a file refuses (see CFileManager::IsFailed).
  bool Began() const { return began_; }
  // Ends the atoms (once; later calls answer the first result).
  bool End();
  // The error code of the file whose atom failed, 0 when none did.
  int LastError() const { return error_; }

 private:
  CFileManager* main_;
  CFileManager* temp_;
  bool began_ = true;
  bool open_ = true;
  bool result_ = true;
  int error_ = 0;
};
