/*
 * Opens the main file's atom first and the temporary file's second, then ends them in reverse
 * order exactly once; when both fail to end, the main file's error code is the one kept.
 */
#include "platform/pagestor/atomscope.h"

#include "platform/pagestor/filemanager.h"

AtomScope::AtomScope(CFileManager* main, CFileManager* temp)
    : main_(main), temp_(temp == main ? nullptr : temp) {
  if (main_ != nullptr && !main_->BeginAtom()) began_ = false;
  if (temp_ != nullptr && !temp_->BeginAtom()) began_ = false;
}

AtomScope::~AtomScope() { End(); }

bool AtomScope::End() {
  if (!open_) return result_;
  open_ = false;
  if (temp_ != nullptr && !temp_->EndAtom()) {
    result_ = false;
    error_ = temp_->GetLastError();
  }
  if (main_ != nullptr && !main_->EndAtom()) {
    result_ = false;
    error_ = main_->GetLastError();
  }
  return result_;
}
