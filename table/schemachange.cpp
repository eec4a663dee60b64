/*
 * Brackets a schema change in atoms on the main and temporary file managers. A full change on a
 * database also marks it for compiling and switches its log off until End. The destructor calls
 * End, so leaving the scope early still closes the atoms and restores the log.
 */
#include "table/schemachange.h"

#include "platform/pagestor/block.h"
#include "platform/pagestor/filemanager.h"
#include "table/schemadatabase.h"

namespace qor {

namespace {

// The database's manager wins; the storage's own serves only without a database.
CFileManager* MainOf(const TableStorage& s) {
  return s.database != nullptr ? s.database->FileManager() : s.fileManager;
}

CFileManager* TempOf(const TableStorage& s) {
  if (s.database != nullptr) return s.database->TempFileManager();
  return s.tempBlock != nullptr ? s.tempBlock->GetFileManager() : nullptr;
}

}  // namespace

TableAtomScope::TableAtomScope(const TableStorage& storage) : AtomScope(MainOf(storage), TempOf(storage)) {}

TableStorage DatabaseStorage(CSchemaDatabase* database) {
  TableStorage storage;
  storage.database = database;
  return storage;
}

SchemaChange::SchemaChange(CSchemaDatabase* database, Kind kind)
    : SchemaChange(DatabaseStorage(database), kind) {}

SchemaChange::SchemaChange(const TableStorage& storage, Kind kind) : atoms_(storage) {
  database_ = storage.database;
  if (kind != kFull || database_ == nullptr || !atoms_.Began()) return;
  if (!database_->NeedCompileAll()) database_->SetNeedCompile();
  logWasEnabled_ = database_->LogEnabled();
  if (logWasEnabled_) database_->SetLogEnabled(false);
}

SchemaChange::~SchemaChange() { End(); }

// Only the first call does the work; later ones, the destructor's included, return its result.
bool SchemaChange::End() {
  if (ended_) return result_;
  ended_ = true;
  if (logWasEnabled_) database_->SetLogEnabled(true);
  // Atoms that never began report failure without making the database refuse further changes.
  if (!atoms_.Began()) {
    atoms_.End();
    return result_ = false;
  }
  result_ = atoms_.End();
  if (!result_ && database_ != nullptr) {
    database_->Refuse(u"数据库结构修改未能写入文件，关闭并重新打开前拒绝一切修改！\n");
  }
  return result_;
}

}  // namespace qor
