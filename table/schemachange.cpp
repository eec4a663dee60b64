#include "table/schemachange.h"

#include "platform/pagestor/filemanager.h"
#include "table/schemadatabase.h"

namespace qor {

SchemaChange::SchemaChange(const TableStorage& storage, Kind kind) {
  database_ = storage.database;
  main_ = database_ != nullptr ? database_->FileManager() : storage.fileManager;
  if (database_ != nullptr && database_->TempFileManager() != main_) {
    temp_ = database_->TempFileManager();
  }
  if (main_ != nullptr) main_->BeginAtom();
  if (temp_ != nullptr) temp_->BeginAtom();
  if (kind != kFull || database_ == nullptr) return;
  if (!database_->NeedCompileAll()) database_->SetNeedCompile();
  logWasEnabled_ = database_->LogEnabled();
  if (logWasEnabled_) database_->SetLogEnabled(false);
}

SchemaChange::~SchemaChange() {
  if (logWasEnabled_) database_->SetLogEnabled(true);
  if (temp_ != nullptr) temp_->EndAtom();
  if (main_ != nullptr) main_->EndAtom();
}

}  // namespace qor
